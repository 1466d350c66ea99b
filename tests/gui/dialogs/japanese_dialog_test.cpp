// Qt's own dialogs speak the UI's language: a file dialog of our application on a real X
// server, its buttons and labels in Japanese, kept as a screenshot for people to look at.
#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <cstdlib>

#include "common/qt/app.h"
#include "tests/support/harness.h"

using namespace harness;

TEST(JapaneseDialogs, FileDialogButtonsAreJapanese) {
    XServer x;
    setenv("DISPLAY", x.display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    int argc = 1;
    char name[] = "quillo";
    char* argv[] = {name, nullptr};
    QuilloApp app(argc, argv);

    QFileDialog dialog(nullptr, QString(), QDir::tempPath(), "Rarezuスキン(*.qsk)");
    dialog.setOption(QFileDialog::DontUseNativeDialog);  // what a plain X desktop shows
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.show();
    wait_viewable(x, std::to_string(dialog.winId()));
    for (int i = 0; i < 20; ++i) app.processEvents();

    auto* box = dialog.findChild<QDialogButtonBox*>("buttonBox");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->button(QDialogButtonBox::Cancel)->text(), "キャンセル");
    EXPECT_EQ(box->button(QDialogButtonBox::Open)->text(), "開く(&O)");
    auto* look_in = dialog.findChild<QLabel*>("lookInLabel");
    ASSERT_NE(look_in, nullptr);
    EXPECT_NE(look_in->text(), "Look in:");
    screenshot(x, shot_dir(std::filesystem::current_path()) / "file-dialog-ja.png");
}
