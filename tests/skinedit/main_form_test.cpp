// The main window through its controls: defaults, the controls-to-model copy, switches,
// picture pickers, saving and opening.
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QtTest/QTest>
#include <map>
#include <set>

#include "common/cp932.h"
#include "common/skin_path.h"
#include "skinedit/core/editor_paths.h"
#include "tests/support/editor_fixture.h"
#include "tests/support/recording_app.h"

namespace {

// A file that cannot be opened reads as empty, just like an empty one, so a comparison needs a
// separate check that the expected file exists.
QByteArray file_bytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// What every named control shows: texts, ticks and combo texts, by control name.
std::map<QString, QString> snapshot(QWidget& form) {
    // Keyed by name, two snapshots can be compared whole with ==, which catches a change in a
    // control that a test did not think of.
    std::map<QString, QString> shown;
    for (QWidget* w : form.findChildren<QWidget*>()) {
        QString name = w->objectName();
        // Unnamed widgets and Qt's own helper widgets, whose names start with "qt_", are left out
        // because they are not the form's controls.
        if (name.isEmpty() || name.startsWith("qt_")) continue;
        if (auto* e = qobject_cast<QLineEdit*>(w)) shown[name] = e->text();
        // Plain push buttons are not checkable and have no state to record.
        if (auto* b = qobject_cast<QAbstractButton*>(w); b && b->isCheckable()) {
            shown[name] = b->isChecked() ? "ticked" : "clear";
        }
        if (auto* c = qobject_cast<QComboBox*>(w)) shown[name] = c->currentText();
    }
    return shown;
}

// isHidden() asks about the widget's own state, not whether its parents are on screen, so a
// control does not count as hidden merely because its tab page is out of view.
std::set<QString> hidden_controls(QWidget& form) {
    std::set<QString> hidden;
    for (QWidget* w : form.findChildren<QWidget*>()) {
        if (!w->objectName().isEmpty() && w->isHidden()) hidden.insert(w->objectName());
    }
    return hidden;
}

}  // namespace

TEST_F(EditorTest, StartsAndRestartsWithTheDefaultSkin) {
    const QString def = QString::fromStdString(exe_dir() + "/skin/def/def.qsk");
    // Checked twice, at the start and again after a reset, so the second pass must find the same
    // state whatever was edited between.
    auto expect_defaults = [&] {
        EXPECT_EQ(text("Edit1"), def);
        EXPECT_EQ(form->open_dialog1(), def);
        EXPECT_EQ(form->save_dialog1(), def);
        EXPECT_EQ(form->open_dialog2(), def);
        EXPECT_EQ(form->skin(), default_skin());
        EXPECT_EQ(form->model_picture_dir(), exe_dir() + "/skin/def");
        EXPECT_EQ(text("Form_sx"), "486");
        EXPECT_EQ(text("Form_sy"), "290");
        EXPECT_EQ(text("Form_CG"), "back.bmp");
        EXPECT_EQ(text("B1_U"), "送信.bmp");
        EXPECT_EQ(text("B1_D"), "送信01.bmp");
        EXPECT_EQ(text("B5_D"), "IP01.bmp");
        EXPECT_EQ(text("msg_y1"), "168");  // line 1, the newest, is the lowest
        EXPECT_EQ(text("msg_y10"), "24");
        for (int k = 1; k <= 10; ++k) {
            EXPECT_TRUE(get<QCheckBox>(qPrintable("msg_b" + QString::number(k)))->isChecked());
        }
        EXPECT_TRUE(get<QRadioButton>("RadioButton1")->isChecked());
        // The region controls are hidden because the default skin is in window mode.
        EXPECT_TRUE(get<QGroupBox>("GroupBox6")->isHidden());
        // Five lines over 5000 rows: the last start position is 5000 - 5 = 4995.
        EXPECT_EQ(get<QScrollBar>("ScrollBar1")->maximum(), 4995);
        for (int k = 1; k <= 5; ++k) {
            QString n = QString::number(k);
            EXPECT_EQ(get<QComboBox>(qPrintable("r_cgf" + n))->currentText(), "非表示");
            EXPECT_EQ(get<QComboBox>(qPrintable("r_m" + n))->currentText(), "四角形");
            EXPECT_EQ(get<QComboBox>(qPrintable("r_kei" + n))->currentText(), "OR");
            for (const char* c : {"Er_sx", "Er_sy", "Er_ex", "Er_ey"}) {
                EXPECT_EQ(text(qPrintable(c + n)), "0");
            }
        }
    };
    // The region controls do not exist until their page has been opened, and the checks on the
    // "r_" and "Er_" controls look them up by name.
    open_region_page();
    expect_defaults();
    EXPECT_EQ(form->windowTitle(), "QuilloSkinCreate");
    EXPECT_EQ(form->centralWidget()->size(), QSize(497, 401));

    // Edits everywhere, a skin saved in another folder, a scrolled region page.
    set_text("Form_sx", "300");
    QTest::mouseClick(get<QCheckBox>("B_C3"), Qt::LeftButton);
    // Row 21 is written in the model alone. At position 20 it is the second line, so after the
    // reset r_cgf2 must read "非表示" again.
    form->skin().rgn_tbl[21].hidden = 0;
    // Saving elsewhere moves the names held by the dialogs, which gives the reset something to put
    // back.
    form->save_answers.push_back(path("elsewhere"));
    form->N8Click();
    get<QScrollBar>("ScrollBar1")->setValue(20);

    // Triggering the action tests the menu's wiring as well as the handler, and drain() lets the
    // work finish before the controls are read.
    form->findChild<QAction*>("N1")->trigger();
    drain();
    expect_defaults();
    EXPECT_EQ(get<QScrollBar>("ScrollBar1")->value(), 20);  // the position survives
    // Row labels count from 1, so position 20 starts at "21".
    EXPECT_EQ(get<QLabel>("ban1")->text(), "21");
}

TEST_F(EditorTest, SavingTheDefaultsWritesTheShippedDefaultSkin) {
    const QString shipped = QUILLO_BIN_DIR "/skin/def/def.qsk";
    // Without this, a missing shipped file would read as empty and the comparison below would say
    // little.
    ASSERT_TRUE(QFile::exists(shipped)) << qPrintable(shipped);
    form->save_answers.push_back(path("mine"));
    form->N8Click();
    // value(0) gives an empty string if no dialog was opened, so the test fails with a message
    // instead of reading past the list.
    EXPECT_EQ(form->dialog_starts.value(0),
              QString::fromStdString(exe_dir() + "/skin/def/def.qsk"));
    // Compared byte for byte, so field order, line ends and encoding have to agree, not just the
    // values.
    EXPECT_EQ(file_bytes(path("mine.qsk")), file_bytes(shipped));
}

TEST_F(EditorTest, SaveNamesTheFileAndKeepsTheChosenNameInTheDialogs) {
    struct Case {
        const char* chosen;
        const char* written;
    } cases[] = {{"a", "a.qsk"}, {"a.QSK", "a.QSK.qsk"}, {"a.qsk", "a.qsk"}};
    for (const Case& c : cases) {
        // Taken before the save, because a successful save replaces the name that the dialog
        // starts on.
        const QString before = form->save_dialog1();
        form->save_answers.push_back(path(c.chosen));
        form->N8Click();
        EXPECT_EQ(form->dialog_starts.last(), before) << "opens on the name it last held";
        EXPECT_TRUE(QFile::exists(path(c.written))) << c.written;
        // The controls and dialogs keep what the user chose, even where the file on disk got an
        // added ".qsk".
        EXPECT_EQ(text("Edit1"), path(c.chosen));
        EXPECT_EQ(form->open_dialog1(), path(c.chosen));
        EXPECT_EQ(form->open_dialog2(), path(c.chosen));
        EXPECT_EQ(form->save_dialog1(), path(c.chosen));
    }
    // The first case already created a.qsk, so it is this check that shows the third case added no
    // second extension.
    EXPECT_FALSE(QFile::exists(path("a.qsk.qsk")));
    // The model holds the names as the file does; the picture directory is the skin's folder.
    EXPECT_EQ(form->skin().cg_file, "back.bmp");
    EXPECT_EQ(form->skin().btn_down(1), to_cp932("終了01.bmp").value());
    EXPECT_EQ(form->picture_dir(), tmp.path().toStdString());
}

TEST_F(EditorTest, SaveThenOpenShowsTheSameControls) {
    QTest::mouseClick(get<QRadioButton>("RadioButton2"), Qt::LeftButton);
    set_text("Form_sx", "500");
    // A negative position has to survive both the text conversion and the file.
    set_text("cg_x", "-3");
    QTest::mouseClick(get<QCheckBox>("B_C3"), Qt::LeftButton);
    set_text("B_X3", "11");
    QTest::mouseClick(get<QCheckBox>("msg_b10"), Qt::LeftButton);
    set_text("msg_y1", "170");
    set_text("msgin_x", "90");
    form->picture_answers.push_back(pictures + "/Skin.bmp");
    QTest::mouseClick(get<QPushButton>("B2U"), Qt::LeftButton);
    open_region_page();
    get<QScrollBar>("ScrollBar1")->setValue(20);
    set_text("Er_sx3", "15");
    get<QComboBox>("r_cgf3")->setCurrentIndex(0);
    // setCurrentIndex() does not emit activated(), which Qt keeps for a choice by the user, so the
    // test emits it to run the handler.
    emit get<QComboBox>("r_cgf3")->activated(0);
    const auto before = snapshot(*form);
    ASSERT_EQ(before.at("B2_U"), "Skin.bmp");

    form->save_answers.push_back(path("round"));
    form->N8Click();
    form->N1Click();
    // Proves that the reset really changed the controls. Otherwise the match after opening could
    // come from values that were never cleared.
    ASSERT_NE(snapshot(*form), before);
    form->open_answers.push_back(path("round.qsk"));
    form->Open1Click();

    auto after = snapshot(*form);
    // The path box is the one expected difference: it held the old path when the snapshot was
    // taken and now names the opened file. It is evened out here and checked by itself below.
    after["Edit1"] = before.at("Edit1");
    EXPECT_EQ(after, before);
    EXPECT_EQ(text("Edit1"), path("round.qsk"));
    EXPECT_EQ(form->save_dialog1(), path("round.qsk"));
    EXPECT_EQ(form->open_dialog2(), path("round.qsk"));
    // The saved skin is in region mode, so opening it must bring the region controls back into
    // view.
    EXPECT_FALSE(get<QGroupBox>("GroupBox6")->isHidden());
    EXPECT_EQ(form->skin().rgn_tbl[22].sx, 15);
    EXPECT_TRUE(form->warnings.isEmpty());
}

TEST_F(EditorTest, AFileThatCannotBeOpenedOrCreatedChangesNothing) {
    const K_Skin model = form->skin();
    // Both attempts below run before the one comparison, so neither may leave a trace in the
    // controls.
    const auto shown = snapshot(*form);
    const QString def = form->open_dialog1();

    form->open_answers.push_back(path("missing.qsk"));
    form->Open1Click();
    // The folder does not exist, so the file cannot be created even though the dialog returned a
    // name.
    form->save_answers.push_back(path("no/such/folder/x"));
    form->N8Click();

    EXPECT_EQ(form->warnings.size(), 2);
    EXPECT_TRUE(form->warnings.value(0).contains(path("missing.qsk")));
    EXPECT_EQ(snapshot(*form), shown);
    EXPECT_EQ(form->open_dialog1(), def);
    EXPECT_EQ(form->save_dialog1(), def);
    EXPECT_EQ(form->open_dialog2(), def);
    EXPECT_EQ(form->skin().size_x, model.size_x);
    EXPECT_EQ(form->skin().rgn_tbl, model.rgn_tbl);
}

TEST_F(EditorTest, APictureNameTheSkinCannotHoldIsRefusedAndNothingIsWritten) {
    // The name has a CP932 form but contains a space, and it is refused at a later point than the
    // name without a CP932 form below.
    set_text("Form_CG", "my back.bmp");
    form->save_answers.push_back(path("blank"));
    EXPECT_THROW(form->N8Click(), std::runtime_error);
    try {
        // The first attempt used up its dialog answer, so the second, made to read the message,
        // needs another.
        form->save_answers.push_back(path("blank"));
        form->N8Click();
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("背景画像"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(QFile::exists(path("blank.qsk")));
    // The path box and the open dialog still agree, as they did before the refused saves.
    EXPECT_EQ(text("Edit1"), form->open_dialog1());

    // A name without a CP932 form stops before the dialog.
    set_text("Form_CG", "back.bmp");
    set_text("B4_D", "😀.bmp");
    EXPECT_THROW(form->N8Click(), std::runtime_error);
    // Still the two dialogs from the attempts with "my back.bmp": the third attempt threw before
    // asking for a name.
    EXPECT_EQ(form->dialog_starts.size(), 2);
}

TEST_F(EditorTest, ABadNumberStopsTestAndSaveAtItsField) {
    // "テスト": RadioButton2 ticked without its handler, so only the copy can change the flag.
    get<QRadioButton>("RadioButton2")->setChecked(true);
    set_text("Form_sx", "abc");
    set_text("Form_sy", "300");
    // A real click sends the exception through the application's notify(), which records it.
    // Calling the handler directly would throw into the test instead.
    QTest::mouseClick(get<QPushButton>("Button1"), Qt::LeftButton);
    drain();
    ASSERT_EQ(RecordingApp::errors().size(), 1u);
    EXPECT_EQ(RecordingApp::errors()[0], "'abc' は数値ではありません");
    EXPECT_EQ(form->skin().win_mode, 0);  // before the bad field
    EXPECT_EQ(form->skin().size_y, 290);  // after it
    EXPECT_TRUE(preview->isHidden());

    // "保存": a bad number in an edit that its switch hides still stops it, before the dialog.
    set_text("Form_sx", "500");
    // Switching button 3 off hides its position edits but does not exempt their text from
    // conversion.
    QTest::mouseClick(get<QCheckBox>("B_C3"), Qt::LeftButton);
    set_text("B_X3", "zz");
    set_text("msg_x1", "7");
    form->findChild<QAction*>("N8")->trigger();
    drain();
    ASSERT_EQ(RecordingApp::errors().size(), 2u);
    EXPECT_EQ(RecordingApp::errors()[1], "'zz' は数値ではありません");
    EXPECT_TRUE(form->dialog_starts.isEmpty());
    // The width comes before the bad button position and is stored. The message position set to 7
    // comes after it and stays 0.
    EXPECT_EQ(form->skin().size_x, 500);
    EXPECT_EQ(form->skin().msg_pos[0].x, 0);
}

TEST_F(EditorTest, EveryPicturePathFollowsTheLastPickedPicture) {
    const QString other = tmp.filePath("other");
    form->picture_answers.push_back(other + "/foo.bmp");
    QTest::mouseClick(get<QPushButton>("B3D"), Qt::LeftButton);
    EXPECT_EQ(text("B3_D"), "foo.bmp");
    // No picture has been picked yet, so the picture dialog starts on the path of the skin.
    EXPECT_EQ(form->dialog_starts.last(), form->open_dialog1());

    form->picture_answers.push_back(QString());  // cancelled: nothing changes
    QTest::mouseClick(get<QPushButton>("B1U"), Qt::LeftButton);
    // The start name was recorded before the cancelled answer, so it shows that the earlier pick
    // had already moved the dialog.
    EXPECT_EQ(form->dialog_starts.last(), other + "/foo.bmp");
    EXPECT_EQ(text("B1_U"), "送信.bmp");
    EXPECT_EQ(form->open_dialog2(), other + "/foo.bmp");

    form->set_hen();
    EXPECT_EQ(form->model_picture_dir(), other.toStdString());
    // The model holds one picture directory for all names. The background was never picked again,
    // yet its bare name now belongs to the new folder too.
    EXPECT_EQ(form->skin().cg_file, "back.bmp");
    EXPECT_EQ(form->skin().btn_down(2), "foo.bmp");
}

TEST_F(EditorTest, SwitchesHideAndShowExactlyTheirRow) {
    // Maps a check box to its byte in the model. The number in the name counts from 1 and the
    // array from 0: "B_C3" gives btn_on[2] and "msg_b10" gives msg_on[9]. Returning a reference
    // lets the test write the flag as well as read it.
    auto flag_of = [&](const char* box) -> uint8_t& {
        K_Skin& s = form->skin();
        QString n(box);
        if (n == "CG_OUT") return s.cg_on;
        if (n.startsWith("B_C")) return s.btn_on[n.mid(3).toUInt() - 1];
        return s.msg_on[n.mid(5).toUInt() - 1];
    };
    const std::pair<const char*, std::set<QString>> cases[] = {
        {"CG_OUT", {"Form_CG", "Button2", "Label25", "Label27", "Label28", "cg_x", "cg_y"}},
        {"B_C3", {"B_X3", "B_Y3", "Label15", "Label16", "B3_U", "B3_D", "B3U", "B3D"}},
        {"msg_b10", {"msg_x10", "msg_y10"}},
    };
    const std::set<QString> at_start = hidden_controls(*form);
    const auto shown = snapshot(*form);
    for (const auto& [box, row] : cases) {
        QTest::mouseClick(get<QCheckBox>(box), Qt::LeftButton);
        std::set<QString> hidden = hidden_controls(*form);
        // Controls already hidden at the start are taken out, so what remains must be exactly the
        // row of this switch. One control too many or too few fails.
        for (const QString& n : at_start) hidden.erase(n);
        EXPECT_EQ(hidden, row) << box;
        EXPECT_EQ(flag_of(box), 0) << box << ": the model follows at once";

        QTest::mouseClick(get<QCheckBox>(box), Qt::LeftButton);
        EXPECT_EQ(hidden_controls(*form), at_start) << box;
        EXPECT_EQ(flag_of(box), 1) << box;

        flag_of(box) = 0;  // the same from the model
        // The click tested control to model. This tests the other direction, where set_form() must
        // hide the row and clear the tick from the flag alone.
        form->set_form();
        hidden = hidden_controls(*form);
        for (const QString& n : at_start) hidden.erase(n);
        EXPECT_EQ(hidden, row) << box;
        EXPECT_FALSE(get<QCheckBox>(box)->isChecked());
        // Turned on again so that the next switch starts from the same state and the final
        // snapshot can match.
        flag_of(box) = 1;
        form->set_form();
    }
    EXPECT_EQ(snapshot(*form), shown);
}
