#pragma once
// The programs' QApplication: an exception that escapes an event handler is shown in a modal
// error box with its message; that user action stops there and the program goes on.
#include <QApplication>
#include <QTranslator>
#include <optional>

// Held while QApplication starts: Qt's own messages wait, and a platform that cannot start
// (no display) ends the program with one line on stderr and exit code 2 instead of an abort.
class DisplayGuard {
  protected:
    DisplayGuard(const char* argv0);
    void started();
};

class QuilloApp : private DisplayGuard, public QApplication {
  public:
    QuilloApp(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
    // Shows the error box for an exception's message (UTF-8).
    static void show_error(const char* what);

  private:
    QTranslator qt_ja_;  // Qt's own dialogs and buttons in the UI's language
};

// --help and --version print to stdout and give the exit code; nullopt: start the window.
// usage lists the program's own options after its name (may be empty), help says what it is.
std::optional<int> command_line(int argc, char** argv, const char* usage, const char* help);

// The family every window uses, at 12 pixels; substituted by IPAPGothic here.
QFont ui_font();
