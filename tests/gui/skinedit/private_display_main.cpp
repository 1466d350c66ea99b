// main() of the real-window tests: an X server of this test program alone (with the window
// manager QUILLO_TEST_WM names, none by default), so that no other test's windows, pointer or
// focus get in the way, and one recording application on it.
#include <gtest/gtest.h>

#include <QFont>
#include <cstdio>
#include <cstdlib>

#include "common/qt/app.h"
#include "tests/support/harness.h"
#include "tests/support/recording_app.h"

#ifndef QUILLO_TEST_WM
#define QUILLO_TEST_WM none
#endif

// The test program's X server, for tests that read what X says of their windows.
const harness::XServer* private_display = nullptr;

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    harness::XServer x(harness::XServer::Wm::QUILLO_TEST_WM);
    private_display = &x;
    if (x.display().empty()) {
        std::fprintf(stderr, "cannot start a private Xvfb\n");
        return 1;
    }
    setenv("DISPLAY", x.display().c_str(), 1);  // for this program and what it starts
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    int result = 0;
    {
        RecordingApp app(argc, argv);
        ui_font();
        result = RUN_ALL_TESTS();
    }
    return result;
}
