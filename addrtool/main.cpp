// addrpeek: shows the address the dial-up link gave this computer.
#include <exception>

#include "addrtool/forms/tform1.h"
#include "addrtool/link_reader.h"
#include "common/qt/app.h"
#include "common/qt/program_icon.h"
#include "common/qt/single_instance.h"

int main(int argc, char** argv) {
    if (auto end = command_line(argc, argv, "",
                                "Shows the IPv4 address of the active dial-up (point-to-point) "
                                "link, once a second."))
        return *end;
    // A second copy ends before it opens anything; the first comes to the front.
    if (!acquire_single_instance("Ferrix")) return 1;

    QuilloApp app(argc, argv);
    app.setWindowIcon(program_icon(ProgramIcon::address_tool));
    try {
        TForm1 form(read_link_snapshot);
        form.show();
        raise_on_later_starts(&form);
        app.exec();
    } catch (const std::exception& error) {
        QuilloApp::show_error(error.what());
    }
    return 0;
}
