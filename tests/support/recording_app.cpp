/*
 * Passes events on to QApplication and turns a std::exception that escapes a handler into a
 * recorded message and a false result.
 */
#include "recording_app.h"

#include <exception>

bool RecordingApp::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        errors().push_back(e.what());
        return false;
    }
}

std::vector<std::string>& RecordingApp::errors() {
    static std::vector<std::string> list;
    return list;
}
