#include "common/qt/app.h"

#include <QFont>
#include <QMessageBox>
#include <exception>

namespace {

constexpr const char* kUiFamily = "ＭＳ Ｐゴシック";

// IPAPGothic has the metrics of the family the windows were laid out with.
void substitute_ui_family() {
    static const bool done = [] {
        QFont::insertSubstitution(QString::fromUtf8(kUiFamily), "IPAPGothic");
        return true;
    }();
    (void)done;
}

}  // namespace

QuilloApp::QuilloApp(int& argc, char** argv) : QApplication(argc, argv) { substitute_ui_family(); }

bool QuilloApp::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        show_error(e.what());
        return false;
    }
}

void QuilloApp::show_error(const char* what) {
    QMessageBox::critical(QApplication::activeWindow(), QApplication::applicationDisplayName(),
                          QString::fromUtf8(what));
}

QFont ui_font() {
    substitute_ui_family();
    QFont font(QString::fromUtf8(kUiFamily));
    font.setPixelSize(12);
    return font;
}
