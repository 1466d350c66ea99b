/*
 * Runs the editor's tests under an application that turns an exception escaping an event handler
 * into a message in one shared list, which tests read through errors() after events have been
 * delivered.
 */
#include "recording_app.h"

#include <gtest/gtest.h>

#include <QFont>
#include <exception>

#include "common/qt/app.h"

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

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    RecordingApp app(argc, argv);
    ui_font();  // installs the font substitution the editor's application installs
    return RUN_ALL_TESTS();
}
