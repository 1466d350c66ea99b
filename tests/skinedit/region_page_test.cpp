// The region page: five lines over 5000 rows, written straight into the model.
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QtTest/QTest>

#include "tests/support/editor_fixture.h"
#include "tests/support/recording_app.h"

namespace {

// Row r holds values that tell it apart from its neighbours.
RegionRow distinct_row(int r) { return {r % 2, r, -r, r + 1, r + 2, (r / 2) % 2, r % 5}; }

// Helpers for reading lines against rows. The page is not opened here, so a test can also look at
// the time before it exists.
class RegionRowsTest : public EditorTest {
  protected:
    QComboBox* combo(const char* stem, int line) {
        return get<QComboBox>(qPrintable(stem + QString::number(line)));
    }
    QLineEdit* box(const char* stem, int line) {
        return get<QLineEdit>(qPrintable(stem + QString::number(line)));
    }
    // A reference into the live model: writing through it changes the table but does not refresh
    // the lines on screen.
    RegionRow& row(int r) { return form->skin().rgn_tbl[static_cast<std::size_t>(r)]; }
    // The five lines show the rows that position p stands for, as the model holds them.
    void expect_rows_from(int p) {
        // List order matches the stored numbers, so hidden 1 reads "非表示" and mode 3 reads "OR".
        // value() gives an empty text for a number outside the list.
        static const QStringList hidden = {"表示", "非表示"}, shapes = {"四角形", "楕円形"},
                                 modes = {"AND", "COPY", "DIFF", "OR", "XOR"};
        for (int k = 1; k <= 5; ++k) {
            const RegionRow& r = row(p + k - 1);
            SCOPED_TRACE("position " + std::to_string(p) + " line " + std::to_string(k));
            EXPECT_EQ(get<QLabel>(qPrintable("ban" + QString::number(k)))->text(),
                      QString::number(p + k));
            EXPECT_EQ(combo("r_cgf", k)->currentText(), hidden.value(r.hidden));
            EXPECT_EQ(box("Er_sx", k)->text(), QString::number(r.sx));
            EXPECT_EQ(box("Er_sy", k)->text(), QString::number(r.sy));
            EXPECT_EQ(box("Er_ex", k)->text(), QString::number(r.ex));
            EXPECT_EQ(box("Er_ey", k)->text(), QString::number(r.ey));
            EXPECT_EQ(combo("r_m", k)->currentText(), shapes.value(r.shape));
            EXPECT_EQ(combo("r_kei", k)->currentText(), modes.value(r.mode));
        }
    }
};

class RegionPageTest : public RegionRowsTest {
  protected:
    void SetUp() override {
        RegionRowsTest::SetUp();
        // Opening the page creates the scroll bar that is looked up below. RadioButton2 then turns
        // on region mode, which shows the page's controls.
        open_region_page();
        QTest::mouseClick(get<QRadioButton>("RadioButton2"), Qt::LeftButton);
        scroll = get<QScrollBar>("ScrollBar1");
    }

    QScrollBar* scroll = nullptr;
};

}  // namespace

TEST_F(RegionPageTest, EachPositionShowsItsFiveRows) {
    for (int r = 0; r < kRegionRows; ++r) row(r) = distinct_row(r);
    // Begins away from 0 because a scroll bar already at 0 reports no change when set to 0, so
    // nothing would be refilled.
    for (int p : {20, 0, 4995}) {
        scroll->setValue(p);
        expect_rows_from(p);
    }
    scroll->setValue(6000);
    EXPECT_EQ(scroll->value(), 4995);  // row 4999 is the last any line reaches
    scroll->setValue(0);
    // One page is ten rows, twice the number of lines shown.
    scroll->triggerAction(QAbstractSlider::SliderPageStepAdd);
    expect_rows_from(10);
    // Filling the lines sets texts and choices in controls that write to the model when edited.
    // Scrolling must not send any of that back.
    for (int r = 0; r < kRegionRows; ++r) EXPECT_EQ(row(r), distinct_row(r)) << "row " << r;

    // A value with no item in its list shows no selection, and the row keeps it.
    row(10).mode = 7;
    row(11).shape = -1;
    scroll->setValue(9);
    scroll->setValue(10);
    EXPECT_EQ(combo("r_kei", 1)->currentIndex(), -1);
    EXPECT_EQ(combo("r_kei", 1)->currentText(), "");
    EXPECT_EQ(combo("r_m", 2)->currentText(), "");
    EXPECT_EQ(row(10).mode, 7);
    EXPECT_EQ(row(11).shape, -1);
}

TEST_F(RegionPageTest, AChoiceIsStoredInTheRowOfItsLine) {
    scroll->setValue(20);
    // A copy of the whole table, so the comparisons below also catch a write to a wrong row.
    auto expected = form->skin().rgn_tbl;

    QComboBox* mode = combo("r_kei", 3);
    mode->setCurrentIndex(4);
    // The handler listens to activated(), which setCurrentIndex() does not emit.
    emit mode->activated(4);  // "XOR" picked from the list
    expected[22].mode = 4;
    EXPECT_EQ(form->skin().rgn_tbl, expected);

    // Typed into the box: the row takes the item the text names, -1 while it names none.
    QComboBox* shown = combo("r_cgf", 5);
    // With the old text selected, the first typed character replaces it instead of being added.
    shown->lineEdit()->selectAll();
    type(shown->lineEdit(), "表");
    // "表" alone is not an item, so the row holds -1 for a moment. The second character completes
    // "表示", item 0.
    EXPECT_EQ(row(24).hidden, -1);
    type(shown->lineEdit(), "示");
    expected[24].hidden = 0;
    EXPECT_EQ(form->skin().rgn_tbl, expected);
}

TEST_F(RegionPageTest, EveryKeystrokeInACoordinateIsStored) {
    QLineEdit* ex = box("Er_ex", 1);
    ex->selectAll();
    // The stored value follows the text as it grows: "1", "12", "120".
    for (auto [key, value] : {std::pair{'1', 1}, {'2', 12}, {'0', 120}}) {
        QTest::keyClick(ex, key);
        EXPECT_EQ(row(0).ex, value);
    }
    drain();
    EXPECT_TRUE(RecordingApp::errors().empty());
}

TEST_F(RegionPageTest, ATextThatIsNoNumberKeepsTheRowAndShowsTheError) {
    row(1).sy = 33;
    // Brings the 33 from the model into the edit. Without it the box would still show the old
    // value.
    form->rgn_set();
    QLineEdit* sy = box("Er_sy", 2);
    sy->selectAll();
    // The text is selected, so one Delete empties the box, which is already a failed conversion.
    QTest::keyClick(sy, Qt::Key_Delete);
    EXPECT_EQ(sy->text(), "");
    EXPECT_EQ(row(1).sy, 33);
    QTest::keyClick(sy, '-');
    EXPECT_EQ(row(1).sy, 33);
    drain();
    // Two failed keystrokes give two messages, in the order typed.
    EXPECT_EQ(RecordingApp::errors(),
              (std::vector<std::string>{"'' は数値ではありません", "'-' は数値ではありません"}));
    QTest::keyClick(sy, '4');  // editing goes on
    // The "-" that was refused stayed in the box, so adding "4" gives "-4".
    EXPECT_EQ(row(1).sy, -4);
}

TEST_F(RegionPageTest, AllRowButtonsAndTheFrameChoice) {
    for (int r = 0; r < kRegionRows; ++r) row(r) = distinct_row(r);
    const auto filled = form->skin().rgn_tbl;
    scroll->setValue(100);

    QTest::mouseClick(get<QPushButton>("Button3"), Qt::LeftButton);  // ＡＬＬ非表示
    for (int r = 0; r < kRegionRows; ++r) {
        RegionRow expected = filled[static_cast<std::size_t>(r)];
        // Hiding all rows touches this one field; coordinates, shape and mode must stay.
        expected.hidden = 1;
        ASSERT_EQ(row(r), expected) << "row " << r;
    }
    EXPECT_EQ(combo("r_cgf", 1)->currentText(), "非表示");
    combo("r_cgf", 1)->setCurrentIndex(0);
    emit combo("r_cgf", 1)->activated(0);  // "表示" brings the row back with its values
    // These are the values of distinct_row(100): 100 / 2 is even, so the shape is 0, and 100 % 5
    // gives mode 0.
    EXPECT_EQ(row(100), (RegionRow{0, 100, -100, 101, 102, 0, 0}));

    // Window mode hides the page's controls and keeps the table.
    QTest::mouseClick(get<QRadioButton>("RadioButton1"), Qt::LeftButton);
    EXPECT_TRUE(get<QGroupBox>("GroupBox6")->isHidden());
    EXPECT_EQ(form->skin().win_mode, 1);
    QTest::mouseClick(get<QRadioButton>("RadioButton2"), Qt::LeftButton);
    EXPECT_FALSE(get<QGroupBox>("GroupBox6")->isHidden());
    EXPECT_EQ(form->skin().win_mode, 0);
    EXPECT_EQ(row(100).sx, 100);

    QTest::mouseClick(get<QPushButton>("Button4"), Qt::LeftButton);  // ＡＬＬクリアー
    for (int r = 0; r < kRegionRows; ++r) {
        // A cleared row is not all zeros: it is hidden (1) and its mode is OR (3).
        ASSERT_EQ(row(r), (RegionRow{1, 0, 0, 0, 0, 0, 3})) << "row " << r;
    }
    // A position not shown before, which tells whether lines far from the current ones display the
    // cleared values.
    scroll->setValue(3210);
    for (int k = 1; k <= 5; ++k) {
        EXPECT_EQ(combo("r_cgf", k)->currentText(), "非表示");
        EXPECT_EQ(box("Er_ey", k)->text(), "0");
        EXPECT_EQ(combo("r_m", k)->currentText(), "四角形");
        EXPECT_EQ(combo("r_kei", k)->currentText(), "OR");
    }
}

// The page is made when its tab is first shown; until then the model alone holds the table.
TEST_F(RegionRowsTest, TheFirstShowingShowsTheSkinAsItIsThen) {
    EXPECT_EQ(form->findChild<QComboBox*>(), nullptr) << "no drop-down list at start";
    form->open_answers.push_back(QUILLO_BIN_DIR "/skin/round/round.qsk");
    form->Open1Click();
    ASSERT_EQ(form->skin().win_mode, 0);
    // Switching modes while the page does not exist must work and leave the skin in region mode.
    QTest::mouseClick(get<QRadioButton>("RadioButton1"), Qt::LeftButton);
    QTest::mouseClick(get<QRadioButton>("RadioButton2"), Qt::LeftButton);
    // Copied just before the page is made: building and filling it must not write anything to the
    // model.
    const K_Skin model = form->skin();

    open_region_page();
    expect_rows_from(0);
    EXPECT_FALSE(get<QGroupBox>("GroupBox6")->isHidden());
    EXPECT_EQ(get<QScrollBar>("ScrollBar1")->maximum(), 4995);
    EXPECT_EQ(form->skin(), model);

    // Tab goes through the lines as it always did: after the message page, before "テスト".
    QStringList order;
    // Follows Qt's focus chain from the last edit of the message page up to the path box. Widgets
    // that Tab skips, and those that hand focus to another, are left out.
    for (QWidget* w = get<QWidget>("msgin_y"); w->objectName() != "Edit1";
         w = w->nextInFocusChain()) {
        if ((w->focusPolicy() & Qt::TabFocus) && !w->focusProxy()) order << w->objectName();
    }
    QStringList expected = {"msgin_y"};
    // Seven controls on each of five lines, left to right and then down, make 35 stops between
    // "msgin_y" and "Button1".
    for (int k = 1; k <= 5; ++k) {
        for (const char* stem : {"r_cgf", "Er_sx", "Er_sy", "Er_ex", "Er_ey", "r_m", "r_kei"}) {
            expected << stem + QString::number(k);
        }
    }
    expected << "Button1";
    EXPECT_EQ(order, expected);
}

TEST_F(RegionRowsTest, ASkinSavedWithThePageNeverShownIsTheSkinOpened) {
    const QString shipped = QUILLO_BIN_DIR "/skin/round/round.qsk";
    form->open_answers.push_back(shipped);
    form->Open1Click();
    form->save_answers.push_back(path("copy"));
    form->N8Click();
    QFile in(shipped), out(path("copy.qsk"));
    ASSERT_TRUE(in.open(QIODevice::ReadOnly) && out.open(QIODevice::ReadOnly));
    // The table passed from file to model to file without any control showing it, and not one byte
    // may differ.
    EXPECT_EQ(out.readAll(), in.readAll());
    // Neither opening nor saving may create the page as a side effect.
    EXPECT_EQ(form->findChild<QGroupBox*>("GroupBox6"), nullptr);
}
