// main() of the real-window tests: an X server of this test program alone, so that no other
// test's windows, pointer or focus get in the way, and one recording application on it.
#include <gtest/gtest.h>

#include <QFont>
#include <cstdio>
#include <cstdlib>

#include "common/qt/app.h"
#include "tests/support/harness.h"
#include "tests/support/recording_app.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    harness::XServer x;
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
