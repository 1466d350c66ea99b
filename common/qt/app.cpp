#include "common/qt/app.h"

#include <unistd.h>

#include <QFont>
#include <QLibraryInfo>
#include <QMessageBox>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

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

const char* program_name = "quillo";
QtMessageHandler previous_handler = nullptr;
std::vector<std::pair<QtMsgType, QString>> held_messages;

const char* base_name(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

void hold_message(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type != QtFatalMsg) {
        held_messages.emplace_back(type, text);
        return;
    }
    // The platform could not start: Qt's text is about reinstalling, which never helps here.
    const char* display = std::getenv("DISPLAY");
    if (display && *display)
        std::fprintf(stderr, "%s: cannot open a window on the display \"%s\"\n", program_name,
                     display);
    else
        std::fprintf(stderr, "%s: no display to open a window on (DISPLAY is not set)\n",
                     program_name);
    _exit(2);
}

}  // namespace

DisplayGuard::DisplayGuard(const char* argv0) {
    program_name = base_name(argv0);
    // Skins place, move and shape their windows, which Wayland leaves to the compositor:
    // unless the user names a platform, windows go through X (XWayland on a Wayland desktop).
    setenv("QT_QPA_PLATFORM", "xcb", 0);
    previous_handler = qInstallMessageHandler(hold_message);
}

void DisplayGuard::started() {
    qInstallMessageHandler(previous_handler);
    for (const auto& [type, text] : std::exchange(held_messages, {}))
        qt_message_output(type, QMessageLogContext(), text);
}

QuilloApp::QuilloApp(int& argc, char** argv)
    : DisplayGuard(argc > 0 ? argv[0] : "quillo"), QApplication(argc, argv) {
    started();
    // A window's id asked of a dialog or menu (the trace names them) would otherwise make every
    // other child of its parent a native X window of its own, and each change of a label's
    // size a synchronous round trip to the X server.
    setAttribute(Qt::AA_DontCreateNativeWidgetSiblings);
    // Menus, tool tips and Qt's own dialogs in the windows' family too: one font to load.
    setFont(ui_font());
    if (qt_ja_.load(QStringLiteral("qtbase_ja"),
                    QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        installTranslator(&qt_ja_);
}

std::optional<int> command_line(int argc, char** argv, const char* usage, const char* help) {
    const char* name = base_name(argc > 0 ? argv[0] : "quillo");
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%s %s\n", name, QUILLO_VERSION);
            return 0;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf("Usage: %s [--help] [--version]%s%s\n%s\n", name, *usage ? " " : "", usage,
                        help);
            return 0;
        }
    }
    return std::nullopt;
}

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
