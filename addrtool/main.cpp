// addrpeek: shows the address the dial-up link gave this computer.
#include <exception>

#include "addrtool/forms/tform1.h"
#include "addrtool/link_reader.h"
#include "common/qt/app.h"
#include "common/qt/single_instance.h"

int main(int argc, char** argv) {
    // A second copy ends before it opens anything.
    if (!acquire_single_instance("Ferrix")) return 1;

    QuilloApp app(argc, argv);
    try {
        TForm1 form(read_link_snapshot);
        form.show();
        app.exec();
    } catch (const std::exception& error) {
        QuilloApp::show_error(error.what());
    }
    return 0;
}
