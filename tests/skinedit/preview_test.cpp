// The preview window, refreshed from the editor's model through "テスト".
#include <QCheckBox>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QWindow>
#include <QtTest/QTest>

#include "common/qt/byte_line_edit.h"
#include "common/qt/outline.h"
#include "common/qt/picture.h"
#include "common/skin_file.h"
#include "common/window_size.h"
#include "tests/support/editor_fixture.h"
#include "tests/support/recording_app.h"

namespace {

// Drives the editor's form and checks what its preview window then shows. Edits to fields or to
// the skin reach the preview when Button1Click runs, so tests change the form first, click, and
// then look at the widgets. The fixture has clicked once already, so each test starts with a
// laid-out preview. Mouse input is followed by drain() where the result depends on queued events.
class PreviewTest : public EditorTest {
  protected:
    // The pictures must be in place before the click, which throws PictureError for one it cannot
    // load. The input is emptied so that typed text stands alone in the sample line.
    void SetUp() override {
        EditorTest::SetUp();
        use_picture_dir();
        form->Button1Click();
        input()->clear();
    }
    QLabel* line(int k) {
        // The pointer from qPrintable lives only until the end of this full expression, so it must
        // not be kept in a variable.
        return get<QLabel>(qPrintable("Label" + QString::number(k)), preview.get());
    }
    Picture* image(int n) {
        return get<Picture>(qPrintable("Image" + QString::number(n)), preview.get());
    }
    ByteLineEdit* input() { return get<ByteLineEdit>("Edit1", preview.get()); }
    // One pixel near the corner stands for the whole picture, which is enough for test pictures
    // told apart by colour.
    static QRgb colour_of(const Picture* p) { return p->pixmap().toImage().pixel(2, 2); }
    void type_line(const QString& text) {
        QTest::keyClicks(input(), text);
        QTest::keyClick(input(), Qt::Key_Return);
    }
};

const QString kSample = "てすとです～♪ >";

// Pictures picked from a folder whose path CP932 cannot write ("café"): "テスト" shows them and
// "保存" writes their names; only the names in the skin need a CP932 form.
TEST_F(PreviewTest, PicturesFromAFolderOutsideCp932) {
    const QString cafe = tmp.filePath("café");
    write_default_pictures(cafe);
    // Dialog answers are queued before the click that uses them up.
    form->picture_answers.push_back(cafe + "/back.bmp");
    form->Button2Click();
    form->Button1Click();
    EXPECT_TRUE(preview->isVisible());
    EXPECT_FALSE(image(1)->pixmap().isNull());
    EXPECT_EQ(form->model_picture_dir(), cafe.toStdString());

    form->save_answers.push_back(cafe + "/saved.qsk");
    form->N8Click();
    K_Skin written;
    ASSERT_TRUE(skin_file_read((cafe + "/saved.qsk").toStdString(), written));
    // The skin holds the bare name, so the é of the folder never has to be written in CP932.
    EXPECT_EQ(written.cg_file, "back.bmp");
    EXPECT_EQ(form->open_dialog1(), cafe + "/saved.qsk");
}

}  // namespace

TEST_F(PreviewTest, LaysItselfOutFromTheModelAsTheChatWindowWould) {
    EXPECT_TRUE(preview->isVisible());
    EXPECT_EQ(preview->windowTitle(), "スキン作成中テスト");
    EXPECT_EQ(preview->frameGeometry().size(), QSize(486, 290));  // outer size
    Qt::WindowFlags flags = preview->windowFlags();
    // The flags are tested as one union, so a single one of them being set fails the check.
    EXPECT_FALSE(flags & (Qt::FramelessWindowHint | Qt::WindowCloseButtonHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint |
                          Qt::WindowSystemMenuHint));
    EXPECT_TRUE(preview->mask().isEmpty());
    EXPECT_EQ(image(1)->geometry(), QRect(0, 0, 486, 290));
    EXPECT_EQ(colour_of(image(1)), picture_colour(0).rgb());
    const QPoint buttons[] = {{3, 185}, {90, 220}, {175, 220}, {260, 220}, {345, 220}};
    for (int k = 0; k < 5; ++k) {
        // Image1 is the background, so button k, counted from 0, is image k + 2.
        EXPECT_EQ(image(k + 2)->pos(), buttons[k]);
        // Picture 0 is the background and each button has two, released first: button 2 has 1 + 2
        // * 2 = 5 released and 6 pressed.
        EXPECT_EQ(colour_of(image(k + 2)), picture_colour(1 + 2 * k).rgb()) << "released picture";
    }
    EXPECT_EQ(line(1)->pos(), QPoint(0, 168));
    EXPECT_EQ(line(10)->pos(), QPoint(0, 24));
    EXPECT_EQ(input()->geometry(), QRect(88, 192, 393, 20));
    EXPECT_EQ(input()->max_bytes(), 66);

    // Switched-off items: a hidden button, a hidden history line that keeps its text.
    QTest::mouseClick(get<QCheckBox>("B_C3"), Qt::LeftButton);
    QTest::mouseClick(get<QCheckBox>("msg_b2"), Qt::LeftButton);
    set_text("msg_x1", "40");
    form->Button1Click();
    EXPECT_TRUE(image(4)->isHidden());
    EXPECT_TRUE(line(2)->isHidden());
    EXPECT_EQ(line(2)->text(), "過去メッセージ2");
    EXPECT_EQ(line(1)->pos(), QPoint(40, 168));
}

TEST_F(PreviewTest, SampleLinesPushTheHistoryDown) {
    type_line("abc");
    EXPECT_EQ(line(1)->text(), kSample + "abc");
    EXPECT_EQ(line(1)->palette().color(QPalette::WindowText), QColor(Qt::black));
    EXPECT_EQ(line(2)->text(), "過去メッセージ１");
    EXPECT_EQ(input()->text(), "");

    QTest::keyClick(input(), Qt::Key_Return);  // an empty line adds nothing
    EXPECT_EQ(line(1)->text(), kSample + "abc");
    QTest::keyClicks(input(), "x");
    QTest::mouseClick(image(2), Qt::LeftButton);  // the send button
    drain();
    EXPECT_EQ(line(1)->text(), kSample + "x");

    for (int n = 1; n <= 11; ++n) type_line("n" + QString::number(n));
    EXPECT_EQ(line(1)->text(), kSample + "n11");
    EXPECT_EQ(line(10)->text(), kSample + "n2");

    // Colours come from the chat's table; an index outside it keeps the colour before.
    preview->msg_sup("red", 13);
    preview->msg_sup("out", 18);
    EXPECT_EQ(line(2)->palette().color(QPalette::WindowText), QColor(255, 0, 0));
    EXPECT_EQ(line(1)->palette().color(QPalette::WindowText), QColor(255, 0, 0));
    EXPECT_EQ(line(3)->palette().color(QPalette::WindowText), QColor(Qt::black));
}

TEST_F(PreviewTest, TheQuitButtonHidesItAndTestBringsItBackWithItsHistory) {
    type_line("kept");
    QTest::mouseClick(image(3), Qt::LeftButton);
    drain();
    EXPECT_TRUE(preview->isHidden());
    EXPECT_TRUE(RecordingApp::errors().empty());

    // The width is changed while the preview is hidden, so showing it again must also lay it out
    // anew, without losing the history.
    set_text("Form_sx", "400");
    QTest::mouseClick(get<QPushButton>("Button1"), Qt::LeftButton);
    drain();
    EXPECT_TRUE(preview->isVisible());
    EXPECT_EQ(preview->frameGeometry().width(), 400);
    EXPECT_EQ(line(1)->text(), kSample + "kept");
}

TEST_F(PreviewTest, ButtonsShowTheirPressedPictureReadAtEachPress) {
    Picture* colour = image(4);  // button 3, "文字カラー"
    // The right button shows the pressed picture as well; for button 3 that is picture 6, and
    // releasing brings back 5.
    QTest::mousePress(colour, Qt::RightButton);
    drain();
    EXPECT_EQ(colour_of(colour), picture_colour(6).rgb());
    QTest::mouseRelease(colour, Qt::RightButton);
    drain();
    EXPECT_EQ(colour_of(colour), picture_colour(5).rgb());

    // The pressed picture's file is replaced on disk with no new "テスト" click, so cyan can appear
    // only if the press itself reads the file.
    QImage changed(60, 24, QImage::Format_RGB32);
    changed.fill(Qt::cyan);
    ASSERT_TRUE(changed.save(pictures + "/カラー01.bmp", "BMP"));
    QTest::mousePress(colour, Qt::LeftButton);
    drain();
    EXPECT_EQ(colour_of(colour), QColor(Qt::cyan).rgb());
    QTest::mouseRelease(colour, Qt::LeftButton);
    drain();
    EXPECT_TRUE(RecordingApp::errors().empty());
}

TEST_F(PreviewTest, RegionModeCutsTheOutlineAndWindowModeBringsTheFrameBack) {
    // A reference to the form's own model, so the rows set here are what the next click uses.
    K_Skin& s = form->skin();
    s.rgn_tbl[0] = {0, 0, 0, 200, 100, 0, kOr};
    s.rgn_tbl[1] = {0, 50, 20, 150, 80, 1, kDiff};
    QTest::mouseClick(get<QRadioButton>("RadioButton2"), Qt::LeftButton);
    form->Button1Click();
    EXPECT_TRUE(preview->windowFlags() & Qt::FramelessWindowHint);
    // This compares with rgn() itself; the two points below check the shape independently. (10,
    // 10) lies only in the first row's area, while (100, 50) lies in both, so kDiff removes it.
    EXPECT_EQ(preview->mask(), rgn(s.rgn_tbl, QSize(486, 290)));
    EXPECT_TRUE(preview->mask().contains(QPoint(10, 10)));
    EXPECT_FALSE(preview->mask().contains(QPoint(100, 50)));  // the hole
    EXPECT_TRUE(preview->isVisible());

    QTest::mouseClick(get<QRadioButton>("RadioButton1"), Qt::LeftButton);
    form->Button1Click();
    EXPECT_FALSE(preview->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(preview->mask().isEmpty());
    EXPECT_TRUE(preview->isVisible());
}

// A skin may ask for any size: the preview never grows past the largest window, and its
// outline is cut for the window it has (a row this large once took hours).
TEST_F(PreviewTest, HugeSizesAreClampedToTheLargestWindow) {
    const QSize largest(kMaxWindowSide, kMaxWindowSide);
    set_text("Form_sx", "2147483647");
    set_text("Form_sy", "2147483647");
    // The outline row is as huge as the window asked for, yet the mask must come out as exactly
    // the clamped window.
    form->skin().rgn_tbl[0] = {0, 0, 0, INT32_MAX, INT32_MAX, 0, kOr};
    QTest::mouseClick(get<QRadioButton>("RadioButton2"), Qt::LeftButton);
    form->Button1Click();
    EXPECT_EQ(preview->geometry().size(), largest);  // no frame
    EXPECT_EQ(preview->mask(), QRegion(QRect(QPoint(0, 0), largest)));

    // A size far from the integer limit is clamped too, and in window mode the limit holds for the
    // window with its frame.
    set_text("Form_sx", "100000");
    set_text("Form_sy", "100000");
    QTest::mouseClick(get<QRadioButton>("RadioButton1"), Qt::LeftButton);
    form->Button1Click();
    EXPECT_EQ(preview->windowHandle()->frameGeometry().size(), largest);
}

TEST_F(PreviewTest, APictureThatCannotBeLoadedStopsTestBeforeTheWindowShows) {
    QTest::mouseClick(image(3), Qt::LeftButton);  // hidden by its quit button
    drain();
    set_text("B1_U", "missing.bmp");
    // Called directly rather than by a mouse click, so the exception reaches EXPECT_THROW without
    // passing through Qt's event delivery. As the preview was hidden beforehand, its staying
    // hidden shows that loading failed before the window was shown.
    EXPECT_THROW(form->Button1Click(), PictureError);
    EXPECT_TRUE(preview->isHidden());
}
