// quillo: one copy per user; the window does the rest and ends the process itself.
#include <unistd.h>

#include <cstring>
#include <exception>

#include "chat/chat_engine.h"
#include "chat/forms/tform1.h"
#include "chat/forms/trace.h"
#include "chat/settings_files.h"
#include "common/qt/app.h"
#include "common/qt/single_instance.h"
#include "common/skin_path.h"

namespace {

constexpr const char* kHelp =
    "A skinned peer-to-peer chat.\n"
    "\n"
    "  --in-settings-folder  start in the folder that keeps color.det and skin_l.det, so\n"
    "                        that name.det is kept there too (the menu entry does this):\n"
    "                        beside the programs when their folder is writable, otherwise\n"
    "                        $XDG_CONFIG_HOME/quillo (~/.config/quillo)\n"
    "\n"
    "Without it, name.det is read and written in the current folder.\n"
    "QUILLO_DISCOVERY_PORT names the UDP port of the search for chat places (24713);\n"
    "QUILLO_PORT the TCP port players listen on (the same number; the next free one when it\n"
    "is taken).";

}  // namespace

int main(int argc, char** argv) {
    if (auto end = command_line(argc, argv, "[--in-settings-folder]", kHelp)) return *end;
    for (int i = 1; i < argc; ++i) {
        // A folder that cannot be entered leaves us where we are; name.det then says so.
        if (std::strcmp(argv[i], "--in-settings-folder") == 0 &&
            chdir(settings_folder(exe_dir()).c_str()) != 0)
            perror("quillo: --in-settings-folder");
    }
    // Another copy runs: it comes to the front, and this one shows nothing.
    if (!acquire_single_instance("Quillo")) return 1;
    QuilloApp app(argc, argv);
    try {
        TForm1 form(make_chat_engine);
        form.show();
        raise_on_later_starts(&form);
        trace("ready", QString::number(static_cast<qulonglong>(form.winId())));
        app.exec();
    } catch (const std::exception& e) {
        QuilloApp::show_error(e.what());
    }
    return 0;
}
