// The editor on a real X server. Screenshots are left in the build folder to look at.
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QProcess>
#include <QRadioButton>
#include <QScreen>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>

#include "common/qt/picture.h"
#include "editor_fixture.h"

namespace {

const QColor kBackdrop(255, 0, 255);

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
    for (const auto& [p, c] : want) {
        EXPECT_EQ(shot.pixelColor(p).name(), c.name()) << name << " at " << p.x() << "," << p.y();
    }
}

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

QImage picture(const char* skin, const char* name) {
    return QImage(QString(QUILLO_RUNTIME_DIR "/skin/%1/%2").arg(skin, name))
        .convertToFormat(QImage::Format_RGB32);
}

class EditorGui : public EditorTest {
protected:
    void SetUp() override {
        EditorTest::SetUp();
        form->move(kAt);
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
        preview->move(form->frameGeometry().topRight() + QPoint(9, 0));
    }
    // Away from the top-left corner, where other windows on a shared display tend to go.
    static constexpr QPoint kAt{40, 500};
};

}  // namespace

TEST_F(EditorGui, PagesAndPreviewAsTheUserSeesThem) {
    preview->Form2_Create();  // the shipped default skin beside the editor
    preview->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(preview.get()));
    const QRect both = form->frameGeometry().united(preview->frameGeometry());
    const QPoint in_preview = preview->mapToGlobal(QPoint(0, 0)) - both.topLeft();
    const QImage back = picture("def", "back.bmp");
    expect_shows(both,
                 {{in_preview + QPoint(470, 20), back.pixelColor(470, 20)},
                  {in_preview + QPoint(470, 280), back.pixelColor(470, 280)}},
                 "skinedit_page1");

    QTest::mouseClick(get<QRadioButton>("RadioButton2"), Qt::LeftButton);
    for (int page = 1; page < 4; ++page) {
        get<QTabWidget>("PageControl1")->setCurrentIndex(page);
        QTest::qWait(200);  // only for the screenshot to look at
        grab(both).save(QString(SHOT_DIR "/skinedit_page%1.png").arg(page + 1));
    }
}

TEST_F(EditorGui, RegionModePreviewIsCutToTheOutline) {
    form->open_answers.push_back(QUILLO_RUNTIME_DIR "/skin/round/round.qsk");
    form->Open1Click();
    const QRect area(form->frameGeometry().topRight() + QPoint(9, 0), QSize(560, 380));
    auto behind = backdrop(area);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(behind.get()));
    form->Button1Click();
    preview->raise();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(preview.get()));
    EXPECT_TRUE(preview->windowFlags() & Qt::FramelessWindowHint);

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
    ASSERT_TRUE(QTest::qWaitForWindowExposed(preview.get()));
    const QPoint start = preview->pos();
    auto* back = preview->findChild<Picture*>("Image1");
    QTest::mousePress(back, Qt::RightButton, {}, QPoint(100, 100));
    QTest::mouseMove(back, QPoint(130, 150));
    QTest::mouseRelease(back, Qt::RightButton, {}, QPoint(130, 150));
    EXPECT_TRUE(QTest::qWaitFor([&] { return preview->pos() == start + QPoint(30, 50); }, 10000))
        << preview->pos().x() << "," << preview->pos().y();

    const QPoint moved = preview->pos();
    auto* line = preview->findChild<QLabel*>("Label1");
    QTest::mousePress(line, Qt::LeftButton, {}, QPoint(5, 5));
    QTest::mouseMove(line, QPoint(60, 60));
    QTest::mouseRelease(line, Qt::LeftButton, {}, QPoint(60, 60));
    QTest::qWait(100);
    EXPECT_EQ(preview->pos(), moved);
}

// The program itself: both windows come up, and Ctrl+Q ends it at once with status 0.
TEST(EditorProcess, StartsWithBothWindowsAndCtrlQEndsIt) {
    QTemporaryDir run;
    QProcess editor;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", run.path());
    editor.setProcessEnvironment(env);
    editor.setWorkingDirectory(run.path());
    editor.start(EDITOR_PATH);
    ASSERT_TRUE(editor.waitForStarted());
    const QString pid = QString::number(editor.processId());

    auto window_of = [&](const QString& title) {
        QString id;
        (void)QTest::qWaitFor(
            [&] {
                QProcess search;
                search.start("xdotool", {"search", "--onlyvisible", "--pid", pid, "--name", title});
                search.waitForFinished();
                id = QString(search.readAllStandardOutput()).split('\n').value(0).trimmed();
                return !id.isEmpty();
            },
            20000);
        return id;
    };
    const QString main_window = window_of("^QuilloSkinCreate$");
    ASSERT_FALSE(main_window.isEmpty());
    ASSERT_FALSE(window_of("スキン作成中テスト").isEmpty());
    QProcess::execute("import", {"-window", "root", SHOT_DIR "/skinedit_process.png"});

    // Real key presses go to the focused window, so focus the editor's first; again while the
    // program has not ended, in case another window on a shared display took the focus.
    bool ended = false;
    for (int tries = 0; tries < 10 && !ended; ++tries) {
        QProcess::execute("xdotool", {"windowfocus", "--sync", main_window});
        QProcess::execute("xdotool", {"key", "ctrl+q"});
        ended = editor.waitForFinished(3000);
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(editor.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(editor.exitCode(), 0);
}
