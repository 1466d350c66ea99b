// main() of the offscreen widget tests: one recording application for the whole run.
#include <gtest/gtest.h>

#include <QFont>
#include <cstdlib>

#include "common/qt/app.h"
#include "tests/support/recording_app.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);  // also when listed without the test's env
    RecordingApp app(argc, argv);
    ui_font();  // installs the font substitution the editor's application installs
    return RUN_ALL_TESTS();
}
