#pragma once
// The programs' QApplication: an exception that escapes an event handler is shown in a modal
// error box with its message; that user action stops there and the program goes on.
#include <QApplication>

class QuilloApp : public QApplication {
public:
    QuilloApp(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
    // Shows the error box for an exception's message (UTF-8).
    static void show_error(const char* what);
};

// The family every window uses, at 12 pixels; substituted by IPAPGothic here.
QFont ui_font();
