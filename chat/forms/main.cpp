// quillo: one copy per user; the window does the rest and ends the process itself.
#include <exception>

#include "chat/forms/tform1.h"
#include "chat/forms/trace.h"
#include "common/qt/app.h"
#include "common/qt/single_instance.h"

int main(int argc, char** argv) {
    if (!acquire_single_instance("Quillo")) return 1;  // another copy runs: show nothing
    QuilloApp app(argc, argv);
    try {
        TForm1 form([] { return net::make_engine(); });
        form.show();
        trace("ready", QString::number(static_cast<qulonglong>(form.winId())));
        app.exec();
    } catch (const std::exception& e) {
        QuilloApp::show_error(e.what());
    }
    return 0;
}
