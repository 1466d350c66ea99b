// The editor on a real X server. Screenshots are left in the build folder to look at.
#include <unistd.h>

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>

#include "common/qt/picture.h"
#include "tests/support/child_process.h"
#include "tests/support/editor_fixture.h"
#include "tests/support/harness.h"
#include "tests/support/recording_app.h"

namespace {

// Drives the skin editor with mouse and key events on a real X screen and judges it by pixels
// grabbed back from there. Most cases share a fixture that shows the form first and then places
// the preview to its right; expect_shows polls grabs until given points have their colours.
// Magenta from a window behind the preview marks places where its outline lets the desktop
// through. One case rebuilds a shipped skin by typing and compares both the saved bytes and the
// picture in the chat program. The last case runs the editor as a separate process, reached
// through window searches and key presses.
const QColor kBackdrop(255, 0, 255);

// Reads from the root window (id 0), so the result is what the screen shows with overlaps and
// masks applied, not what a widget would paint. Area is in screen coordinates, and its top left
// corner becomes pixel (0, 0) of the result.
QImage grab(QRect area) {
    return QGuiApplication::primaryScreen()
        ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

// Grabs area until every point shows its colour, within a generous deadline; the last
// screenshot is saved as name.png beside the test.
void expect_shows(QRect area, const std::vector<std::pair<QPoint, QColor>>& want,
                  const char* name) {
    // Lives outside the lambda so that the last try is still there to be saved and reported.
    // qWaitFor handles events between tries, which lets pending paints reach the screen.
    QImage shot;
    auto all_match = [&] {
        shot = grab(area);
        for (const auto& [p, c] : want) {
            if (shot.pixelColor(p) != c) return false;
        }
        return true;
    };
    bool ok = QTest::qWaitFor(all_match, 20000);
    shot.save(QString(SHOT_DIR "/%1.png").arg(name));
    if (ok) return;
    // A non-fatal check for each point, so one run names all the wrong points of the last shot;
    // the calling test carries on afterwards.
    for (const auto& [p, c] : want) {
        EXPECT_EQ(shot.pixelColor(p).name(), c.name()) << name << " at " << p.x() << "," << p.y();
    }
}

// The caller owns the window and must keep it until the last grab, since destroying it takes the
// magenta away. It may come up above a preview that is already visible, so the callers raise the
// preview afterwards.
std::unique_ptr<QWidget> backdrop(QRect geometry) {
    auto w = std::make_unique<QWidget>(nullptr, Qt::FramelessWindowHint);
    QPalette pal = w->palette();
    pal.setColor(QPalette::Window, kBackdrop);
    w->setPalette(pal);
    w->setAutoFillBackground(true);
    w->setGeometry(geometry);
    w->show();
    return w;
}

// Has the same pixel format as grab(), so colours from the file and from the screen compare
// exactly.
QImage picture(const char* skin, const char* name) {
    return QImage(QString(QUILLO_RUNTIME_DIR "/skin/%1/%2").arg(skin, name))
        .convertToFormat(QImage::Format_RGB32);
}

class EditorGui : public EditorTest {
  protected:
    // The order matters: the frame's size is settled once the form is on screen, so the preview is
    // placed after the wait. topRight() is the last column inside the frame, so 9 px further
    // leaves 8 free columns: a frame 600 wide at x 40 ends at 639 and the preview starts at 648.
    // The preview is not shown here; each test does that.
    void SetUp() override {
        EditorTest::SetUp();
        form->move(kAt);
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get(), 20000));
        preview->move(form->frameGeometry().topRight() + QPoint(9, 0));
    }
    // Away from the top-left corner, where other windows on a shared display tend to go.
    static constexpr QPoint kAt{40, 500};
};

}  // namespace

TEST_F(EditorGui, PagesAndPreviewAsTheUserSeesThem) {
    preview->Form2_Create();  // the shipped default skin beside the editor
    preview->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(preview.get(), 20000));
    const QRect both = form->frameGeometry().united(preview->frameGeometry());
    // mapToGlobal gives the corner of the contents, below any title bar, and subtracting the
    // corner of the union turns it into shot coordinates. The probes then use the same numbers in
    // the window and in the picture, which holds while the picture sits at the window's origin.
    const QPoint in_preview = preview->mapToGlobal(QPoint(0, 0)) - both.topLeft();
    const QImage back = picture("def", "back.bmp");
    expect_shows(both,
                 {{in_preview + QPoint(470, 20), back.pixelColor(470, 20)},
                  {in_preview + QPoint(470, 280), back.pixelColor(470, 280)}},
                 "skinedit_page1");

    QTest::mouseClick(get<QRadioButton>("RadioButton2"), Qt::LeftButton);
    // Tab indexes start at 0 and file names at 1: index 1 is saved as skinedit_page2.png, after
    // page 1 was shot above. These shots are not checked.
    for (int page = 1; page < 4; ++page) {
        get<QTabWidget>("PageControl1")->setCurrentIndex(page);
        QTest::qWait(200);  // only for the screenshot to look at
        grab(both).save(QString(SHOT_DIR "/skinedit_page%1.png").arg(page + 1));
    }
}

TEST_F(EditorGui, RegionModePreviewIsCutToTheOutline) {
    // The answer has to be queued before the handler that asks for a file name runs.
    form->open_answers.push_back(QUILLO_RUNTIME_DIR "/skin/round/round.qsk");
    form->Open1Click();
    const QRect area(form->frameGeometry().topRight() + QPoint(9, 0), QSize(560, 380));
    auto behind = backdrop(area);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(behind.get(), 20000));
    form->Button1Click();
    preview->raise();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(preview.get(), 20000));
    EXPECT_TRUE(preview->windowFlags() & Qt::FramelessWindowHint);

    // pos() includes a window frame, so it equals the corner of the contents just because the
    // preview is frameless, as checked above.
    const QPoint o = preview->pos() - area.topLeft();
    const QImage back = picture("round", "back.bmp");
    expect_shows(area,
                 {{o + QPoint(260, 200), back.pixelColor(260, 200)},  // body
                  {o + QPoint(60, 4), back.pixelColor(60, 4)},        // porthole ring
                  {o + QPoint(60, 46), back.pixelColor(60, 46)},      // lens
                  {o + QPoint(38, 46), kBackdrop},                    // the hole
                  {o + QPoint(2, 2), kBackdrop},                      // beyond the corner
                  {o + QPoint(470, 299), kBackdrop}},                 // a vent
                 "skinedit_preview_round");
}

TEST_F(EditorGui, DraggingTheBackgroundMovesThePreviewAndALabelDoesNot) {
    use_picture_dir();
    form->Button1Click();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(preview.get(), 20000));
    const QPoint start = preview->pos();
    auto* back = preview->findChild<Picture*>("Image1");
    // From (100, 100) to (130, 150) is a drag of 30 right and 50 down, the offset expected below.
    // The window's new position arrives through events, hence the wait for it.
    QTest::mousePress(back, Qt::RightButton, {}, QPoint(100, 100));
    QTest::mouseMove(back, QPoint(130, 150));
    QTest::mouseRelease(back, Qt::RightButton, {}, QPoint(130, 150));
    EXPECT_TRUE(QTest::qWaitFor([&] { return preview->pos() == start + QPoint(30, 50); }, 20000))
        << preview->pos().x() << "," << preview->pos().y();

    const QPoint moved = preview->pos();
    auto* line = preview->findChild<QLabel*>("Label1");
    QTest::mousePress(line, Qt::LeftButton, {}, QPoint(5, 5));
    QTest::mouseMove(line, QPoint(60, 60));
    QTest::mouseRelease(line, Qt::LeftButton, {}, QPoint(60, 60));
    // No change is expected, so there is no condition to wait for; the pause gives an unwanted
    // move time to arrive before the position is compared.
    QTest::qWait(100);
    EXPECT_EQ(preview->pos(), moved);
}

// The shipped frameless skin made again from nothing, as a user would: every value typed or
// chosen in the pages, the pictures picked, the region rows entered line by line.
TEST_F(EditorGui, RebuildsTheShippedRoundSkinThroughItsControls) {
    const QString shipped = QUILLO_RUNTIME_DIR "/skin/round";
    const QString folder = tmp.filePath("round");
    QDir().mkpath(folder);
    // Copies the bitmaps but not round.qsk, so the skin file compared later can come from nowhere
    // but the editor's own save.
    for (const QString& f : QDir(shipped).entryList({"*.bmp"})) {
        ASSERT_TRUE(QFile::copy(shipped + "/" + f, folder + "/" + f));
    }
    // Selecting everything first makes the typed digits replace the old value instead of adding to
    // it.
    auto type_number = [&](const QString& edit, int value) {
        QLineEdit* e = get<QLineEdit>(qPrintable(edit));
        e->selectAll();
        QTest::keyClicks(e, QString::number(value));
    };
    // Works on editable combo boxes, since lineEdit() is null for others. Items such as 四角形 have
    // no plain keys for keyClicks to press, so type() enters them.
    auto choose = [&](const QString& box, const QString& item) {
        QLineEdit* e = get<QComboBox>(qPrintable(box))->lineEdit();
        e->selectAll();
        type(e, item);
    };

    form->N1Click();
    QTest::mouseClick(get<QRadioButton>("RadioButton2"), Qt::LeftButton);
    type_number("Form_sx", 520);
    type_number("Form_sy", 340);
    form->picture_answers.push_back(folder + "/back.bmp");
    QTest::mouseClick(get<QPushButton>("Button2"), Qt::LeftButton);
    const QPoint buttons[] = {{434, 252}, {85, 294}, {175, 294}, {265, 294}, {355, 294}};
    for (int k = 1; k <= 5; ++k) {
        type_number("B_X" + QString::number(k), buttons[k - 1].x());
        type_number("B_Y" + QString::number(k), buttons[k - 1].y());
    }
    for (int k = 1; k <= 10; ++k) {
        type_number("msg_x" + QString::number(k), 32);
        type_number("msg_y" + QString::number(k), 224 - 16 * (k - 1));
    }
    type_number("msgin_x", 32);
    type_number("msgin_y", 256);

    struct Row {
        int sx, sy, ex, ey;
        const char* shape;
        const char* mode;
    };
    // Rows apply in order, so swapping them can change the shape. Around (60, 46) the circle of
    // radius 46 is added, one of radius 28 cut out and one of radius 14 put back by XOR. Point
    // (38, 46) is 22 px from the centre, between 14 and 28, so it is in the hole; (60, 4) is 42 px
    // away, on the ring.
    const Row rows[] = {
        {40, 40, 480, 340, "四角形", "OR"},     {0, 80, 520, 300, "四角形", "OR"},
        {0, 40, 80, 120, "楕円形", "OR"},       {440, 40, 520, 120, "楕円形", "OR"},
        {0, 260, 80, 340, "楕円形", "OR"},      {440, 260, 520, 340, "楕円形", "OR"},
        {14, 0, 106, 92, "楕円形", "OR"},       {32, 18, 88, 74, "楕円形", "DIFF"},
        {46, 32, 74, 60, "楕円形", "XOR"},      {452, 297, 496, 301, "四角形", "DIFF"},
        {452, 306, 496, 310, "四角形", "DIFF"}, {452, 315, 496, 319, "四角形", "DIFF"},
    };
    open_region_page();
    auto* scroll = get<QScrollBar>("ScrollBar1");
    for (int r = 0; r < 12; ++r) {
        // The page shows five rows at a time, so the bar moves in steps of five: r = 7 scrolls to
        // 5 and uses the controls ending in 3, and r = 11 scrolls to 10 and uses those ending in
        // 2.
        scroll->setValue(r / 5 * 5);
        const QString n = QString::number(r % 5 + 1);
        const Row& row = rows[r];
        choose("r_cgf" + n, "表示");
        type_number("Er_sx" + n, row.sx);
        type_number("Er_sy" + n, row.sy);
        type_number("Er_ex" + n, row.ex);
        type_number("Er_ey" + n, row.ey);
        choose("r_m" + n, row.shape);
        choose("r_kei" + n, row.mode);
    }
    // Given without an extension; the file is expected as round.qsk below, so the editor has to
    // add it.
    form->save_answers.push_back(folder + "/round");
    form->findChild<QAction*>("N8")->trigger();
    drain();
    // The message is built just when the assertion fails, so errors()[0] is not reached with an
    // empty list.
    ASSERT_TRUE(RecordingApp::errors().empty()) << RecordingApp::errors()[0];

    QFile mine(folder + "/round.qsk"), theirs(shipped + "/round.qsk");
    ASSERT_TRUE(mine.open(QIODevice::ReadOnly));
    ASSERT_TRUE(theirs.open(QIODevice::ReadOnly));
    // Equal bytes also cover what was not typed: those fields must already hold the shipped values
    // after N1Click.
    EXPECT_EQ(mine.readAll(), theirs.readAll());

    const QRect area(form->frameGeometry().topRight() + QPoint(9, 0), QSize(560, 380));
    auto behind = backdrop(area);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(behind.get(), 20000));
    QTest::mouseClick(get<QPushButton>("Button1"), Qt::LeftButton);
    drain();
    preview->raise();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(preview.get(), 20000));
    const QPoint o = preview->pos() - area.topLeft();
    const QImage back = picture("round", "back.bmp");
    expect_shows(area,
                 {{o + QPoint(260, 200), back.pixelColor(260, 200)},
                  {o + QPoint(38, 46), kBackdrop},
                  {o + QPoint(2, 2), kBackdrop}},
                 "skinedit_rebuilt_round");
    // Taken after expect_shows has seen the preview painted, and while it is still on top.
    const QImage in_editor = grab(QRect(preview->pos(), QSize(520, 340)));

    // The same file worn by quillo, on its own X server: the same picture at the same places.
    harness::XServer x;
    // The last argument falls between 30000 and 49999 and follows the process id, so test programs
    // running side by side seldom share it: process 123456 gives 33456.
    harness::Quillo chat(x, tmp.filePath("quillo").toStdString(),
                         std::to_string(30000 + getpid() % 20000));
    chat.start();
    chat.setup("editor");
    chat.create((folder + "/round.qsk").toStdString());
    harness::Rect at = chat.chat_rect();
    ASSERT_EQ(QSize(at.w, at.h), QSize(520, 340));
    const QString shot = tmp.filePath("quillo.png");
    QImage in_chat;
    // None of these points lies in a hole, where the two screens would show different things
    // behind the window. (440, 258) is 6 px in from the corner of button 1 and (100, 302) is 15
    // and 8 px in from that of button 2, so button positions count too.
    const QPoint probes[] = {{470, 100}, {60, 4}, {60, 46}, {300, 332}, {440, 258}, {100, 302}};
    auto same_picture = [&] {
        harness::screenshot(x, shot.toStdString());
        in_chat = QImage(shot).copy(at.x, at.y, at.w, at.h).convertToFormat(QImage::Format_RGB32);
        for (QPoint p : probes) {
            if (in_chat.pixel(p) != in_editor.pixel(p)) return false;
        }
        return true;
    };
    const bool same = QTest::qWaitFor(same_picture, 20000);

    // Room for two 520 x 340 pictures side by side with a 10 px margin: 10 + 520 + 520 + 10 wide
    // and 10 + 340 + 10 high.
    QImage both(1060, 360, QImage::Format_RGB32);
    both.fill(Qt::white);
    QPainter painter(&both);
    painter.drawImage(10, 10, in_editor);
    painter.drawImage(530, 10, in_chat);
    painter.end();
    both.save(SHOT_DIR "/skinedit_preview_and_quillo.png");
    for (QPoint p : probes) {
        EXPECT_EQ(QColor(in_chat.pixel(p)).name(), QColor(in_editor.pixel(p)).name())
            << "at " << p.x() << "," << p.y() << (same ? "" : " (left side: editor)");
    }
}

// The program itself: both windows come up, and Ctrl+Q ends it at once with status 0; also
// from a folder whose path has characters that CP932 lacks ("café").
TEST(EditorProcess, StartsWithBothWindowsAndCtrlQEndsIt) {
    QTemporaryDir run;
    const QString cafe = run.path() + "/café/bin";
    QDir().mkpath(cafe);
    QFile::copy(EDITOR_PATH, cafe + "/QuilloSkinCreate");
    QFile::setPermissions(cafe + "/QuilloSkinCreate", QFile::ReadOwner | QFile::ExeOwner);
    run_command({"cp", "-r", QUILLO_RUNTIME_DIR "/skin", (cafe + "/skin").toStdString()});

    for (const QString& program : {QString(EDITOR_PATH), cafe + "/QuilloSkinCreate"}) {
        SCOPED_TRACE(program.toStdString());
        // The working folder is not the program's own and has no skin folder in it, so a path
        // relative to it would find no skins.
        ChildProcess editor({program.toStdString()},
                            {.env = {"XDG_RUNTIME_DIR=" + run.path().toStdString()},
                             .cwd = run.path().toStdString()});
        const std::string pid = std::to_string(editor.pid());

        // Returns the first window id that xdotool prints, or an empty string after 20 seconds,
        // which the callers assert on. The title is a regular expression: ^ and $ demand the whole
        // title, while the preview's pattern may match anywhere in it.
        auto window_of = [&](const std::string& title) {
            QString id;
            (void)QTest::qWaitFor(
                [&] {
                    const std::string found = run_command({"xdotool", "search", "--onlyvisible",
                                                           "--pid", pid, "--name", title})
                                                  .out;
                    for (const QString& line : QString::fromStdString(found).split('\n')) {
                        id = line.trimmed();
                        if (!id.isEmpty()) return true;
                    }
                    id.clear();
                    return false;
                },
                20000);
            return id.toStdString();
        };
        const std::string main_window = window_of("^QuilloSkinCreate$");
        ASSERT_FALSE(main_window.empty());
        ASSERT_FALSE(window_of("スキン作成中テスト").empty());
        run_command({"import", "-window", "root", SHOT_DIR "/skinedit_process.png"});

        // Real key presses go to the focused window, so focus the editor's first; again while
        // the program has not ended, in case another window on a shared display took the focus.
        std::optional<int> code;
        // Each try waits up to 3 seconds for the exit, so a program that ignores the keys fails
        // after about 30. Once a status is in, the loop ends and no keys are sent to a window that
        // is gone.
        for (int tries = 0; tries < 10 && !code; ++tries) {
            run_command({"xdotool", "windowfocus", "--sync", main_window});
            run_command({"xdotool", "key", "ctrl+q"});
            code = editor.wait_exit(std::chrono::seconds(3));
        }
        ASSERT_TRUE(code);
        EXPECT_EQ(*code, 0);  // a normal exit: a signal would give 128 and more
    }
}
