// QuilloSkinCreate: the skin editor and its preview window.
#include <exception>

#include "common/qt/app.h"
#include "common/qt/program_icon.h"
#include "skinedit/forms/main_form.h"
#include "skinedit/forms/preview_form.h"

int main(int argc, char** argv) {
    if (auto end = command_line(argc, argv, "",
                                "The skin editor of quillo: makes and opens .qsk skins, with a "
                                "preview."))
        return *end;
    QuilloApp app(argc, argv);
    app.setWindowIcon(program_icon(ProgramIcon::skin_editor));
    try {
        TForm1 form;
        Ttestskin preview(form.skin(), form.model_picture_dir());
        form.set_preview(&preview);
        form.show();
        preview.move(form.frameGeometry().right() + 9, form.frameGeometry().top());  // beside it
        try {
            preview.Form2_Create();
        } catch (const std::exception& e) {
            // Shown all the same, laid out up to the picture that failed.
            QuilloApp::show_error(e.what());
        }
        preview.show();
        return app.exec();
    } catch (const std::exception& e) {
        QuilloApp::show_error(e.what());
        return 0;
    }
}
