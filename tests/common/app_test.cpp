/*
 * Checks which font ui_font asks for and which one Qt draws, and that show_error blocks in a modal
 * box until it is closed.
 */
#include "common/qt/app.h"

#include <gtest/gtest.h>

#include <QFontInfo>
#include <QMessageBox>
#include <QTimer>

TEST(QuilloApp, UiFontIsTheWindowsFamilyAt12PixelsDrawnWithIpaPGothic) {
    QFont font = ui_font();
    EXPECT_EQ(font.family(), "ＭＳ Ｐゴシック");
    EXPECT_EQ(font.pixelSize(), 12);
    // QFont keeps the family asked for; QFontInfo names the one matched on this system.
    EXPECT_EQ(QFontInfo(font).family(), "IPAPGothic");
}

TEST(QuilloApp, ErrorBoxShowsTheMessageModally) {
    QString shown;
    bool modal = false;
    // The box runs its own loop; look at it from there and close it.
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        shown = box->text();
        modal = box->isModal();
        box->accept();
    });
    QuilloApp::show_error("'abc' は数値ではありません");
    EXPECT_EQ(shown, "'abc' は数値ではありません");
    EXPECT_TRUE(modal);
}
