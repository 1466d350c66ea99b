// Outlines on real windows: a region-mode skin cuts the window on the X server, a window-mode
// skin after it brings the full rectangle back, and the shipped frameless skin shows through
// its porthole. Needs $DISPLAY; the screenshots are left in the build folder to look at.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <memory>

#include "common/cp932.h"
#include "common/k_skin.h"
#include "common/qt/outline.h"
#include "common/skin_file.h"
#include "common/skin_path.h"

namespace {

namespace fs = std::filesystem;

const QColor kBackdrop(255, 0, 255);
const QColor kWindow(0, 160, 0);

// A plain top-level window filled with one colour.
std::unique_ptr<QWidget> solid(QColor colour, QRect geometry) {
    auto w = std::make_unique<QWidget>();
    QPalette pal = w->palette();
    pal.setColor(QPalette::Window, colour);
    w->setPalette(pal);
    w->setAutoFillBackground(true);
    w->setGeometry(geometry);
    return w;
}

QImage grab(QRect area) {
    return QGuiApplication::primaryScreen()
        ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

// Grabs area until every point shows its colour, or gives up after a generous deadline; the
// last screenshot is saved as name.png beside the test. The windows are raised bottom first
// before each look, since tests running beside this one may open windows over them.
bool shows(QRect area, const std::vector<std::pair<QPoint, QColor>>& want, const char* name,
           const std::vector<QWidget*>& stack) {
    QImage shot;
    auto all_match = [&] {
        for (QWidget* w : stack) w->raise();
        QCoreApplication::processEvents();
        shot = grab(area);
        for (const auto& [p, c] : want)
            if (shot.pixelColor(p) != c) return false;
        return true;
    };
    const bool ok = QTest::qWaitFor(all_match, 20000);
    shot.save(QString(SHOT_DIR "/%1.png").arg(name));
    if (!ok)
        for (const auto& [p, c] : want)
            if (shot.pixelColor(p) != c)
                ADD_FAILURE() << name << ": " << p.x() << "," << p.y() << " is "
                              << shot.pixelColor(p).name().toStdString() << ", not "
                              << c.name().toStdString();
    return ok;
}

K_Skin holed_skin(QSize size) {
    K_Skin s = default_skin();
    s.win_mode = 0;
    s.size_x = size.width();
    s.size_y = size.height();
    s.rgn_tbl[0] = {0, 0, 0, 200, 100, 0, kOr};
    s.rgn_tbl[1] = {0, 50, 20, 150, 80, 1, kDiff};
    return s;
}

// In the bottom right corner, away from where other windows on a shared display tend to go.
const QPoint kAt(940, 780);

// Masks and screenshots need a real X server.
class OutlineWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(QGuiApplication::platformName(), "xcb")
            << "run with QT_QPA_PLATFORM=xcb and DISPLAY set (ctest does)";
    }

    // A 240 x 140 window 20 px inside a backdrop of another colour, both on screen.
    void show_window_over_backdrop() {
        backdrop = solid(kBackdrop, area);
        backdrop->setWindowFlags(Qt::FramelessWindowHint);
        backdrop->show();
        window = solid(kWindow, QRect(kAt + QPoint(20, 20), QSize(240, 140)));
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }

    const QRect area{kAt, QSize(320, 220)};
    std::unique_ptr<QWidget> backdrop;
    std::unique_ptr<QWidget> window;
};

TEST_F(OutlineWindow, RegionModeCutsTheWindowAndWindowModeRestoresIt) {
    show_window_over_backdrop();
    if (HasFatalFailure()) return;

    rgn_apply(*window, holed_skin(QSize(240, 140)));
    EXPECT_TRUE(window->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(window->isVisible());
    const QPoint o(20, 20);  // the window's corner in the grabbed area
    EXPECT_TRUE(shows(area,
                      {{o + QPoint(5, 5), kWindow},         // body
                       {o + QPoint(195, 95), kWindow},      // body, far corner
                       {o + QPoint(100, 50), kBackdrop},    // the hole
                       {o + QPoint(230, 50), kBackdrop},    // beyond the outline
                       {o + QPoint(100, 130), kBackdrop}},  // beyond the outline
                      "outline_region_mode", {backdrop.get(), window.get()}));

    // What the layout does for a framed skin, then the frame: the whole rectangle again.
    K_Skin framed = holed_skin(QSize(240, 140));
    framed.win_mode = 1;
    window->setWindowFlags(window->windowFlags() & ~Qt::FramelessWindowHint);
    window->show();
    rgn_apply(*window, framed);
    EXPECT_TRUE(window->mask().isEmpty());
    EXPECT_TRUE(shows(area,
                      {{o + QPoint(100, 50), kWindow},
                       {o + QPoint(230, 50), kWindow},
                       {o + QPoint(100, 130), kWindow},
                       {o + QPoint(245, 50), kBackdrop}},
                      "outline_window_mode", {backdrop.get(), window.get()}));
}

TEST_F(OutlineWindow, EmptyOutlineHidesTheWholeWindow) {
    show_window_over_backdrop();
    if (HasFatalFailure()) return;
    K_Skin empty = default_skin();  // every row hidden
    empty.win_mode = 0;
    empty.size_x = 240;
    empty.size_y = 140;
    rgn_apply(*window, empty);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(shows(area, {{QPoint(25, 25), kBackdrop}, {QPoint(150, 100), kBackdrop}},
                      "outline_empty", {backdrop.get(), window.get()}));
}

// A shipped skin laid out as the chat lays it out (background, buttons, a few history lines,
// input line), then given its frame, over a backdrop 20 px larger on every side.
struct SkinWindow {
    fs::path folder;
    K_Skin skin;
    QRect area;
    std::unique_ptr<QWidget> backdrop;
    QWidget window;
    QImage back;  // the background picture as drawn

    SkinWindow(const char* name, const char* file, QPoint at)
        : folder(fs::path(QUILLO_RUNTIME_DIR) / "skin" / name) {
        if (!skin_file_read((folder / file).string(), skin)) return;
        auto picture = [&](const std::string& n) {
            return QPixmap(QString::fromStdString(picture_file(folder.string(), n)));
        };
        area = QRect(at, QSize(skin.size_x + 40, skin.size_y + 40));
        backdrop = solid(kBackdrop, area);
        backdrop->setWindowFlags(Qt::FramelessWindowHint);
        backdrop->show();

        window.setFixedSize(skin.size_x, skin.size_y);
        window.move(area.topLeft() + QPoint(20, 20));
        auto* bg = new QLabel(&window);
        bg->setPixmap(picture(skin.cg_file));
        bg->move(skin.cg_px, skin.cg_py);
        bg->adjustSize();
        back = bg->pixmap().toImage().convertToFormat(QImage::Format_RGB32);
        for (int k = 0; k < kButtons; ++k) {
            auto* b = new QLabel(&window);
            b->setPixmap(picture(k == 2 ? skin.btn_down(k) : skin.btn_up(k)));  // one held
            b->move(skin.btn_pos[k].x, skin.btn_pos[k].y);
            b->adjustSize();
        }
        QFont font("IPAPGothic");
        font.setPixelSize(12);
        const char* lines[] = {"bob >このスキン、いいね", "alice >こんにちは",
                               "ようこそ！ quillo へ"};  // newest first
        for (int k = 0; k < kHistoryLines; ++k) {
            auto* l = new QLabel(k < 3 ? QString::fromUtf8(lines[k]) : QString(), &window);
            l->setFont(font);
            l->move(skin.msg_pos[k].x, skin.msg_pos[k].y);
            l->adjustSize();
        }
        auto* edit = new QLineEdit("こんばんは", &window);
        edit->setGeometry(skin.msgin_pos.x, skin.msgin_pos.y, 393, 20);
        window.setWindowFlags(skin.win_mode ? Qt::Window : Qt::Window | Qt::FramelessWindowHint);
        window.show();
    }

    // The colour the background picture has at p, in window coordinates.
    QColor drawn(QPoint p) const { return back.pixelColor(p - QPoint(skin.cg_px, skin.cg_py)); }
};

TEST_F(OutlineWindow, RoundSkinShowsThroughItsPorthole) {
    SkinWindow w("round", "round.qsk", QPoint(700, 620));
    ASSERT_FALSE(w.back.isNull());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w.window));
    rgn_apply(w.window, w.skin);
    const QPoint o(20, 20);
    const QPoint lens(60, 46), title(300, 60);
    EXPECT_TRUE(shows(w.area,
                      {{o + lens, w.drawn(lens)},
                       {o + QPoint(36, 46), kBackdrop},  // the porthole's hole
                       {o + QPoint(0, 0), kBackdrop},    // a rounded corner
                       {o + title, w.drawn(title)}},
                      "round_skin", {w.backdrop.get(), &w.window}));
}

TEST_F(OutlineWindow, DefaultSkinKeepsTheWholeRectangle) {
    SkinWindow w("def", "def.qsk", QPoint(740, 680));
    ASSERT_FALSE(w.back.isNull());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w.window));
    rgn_apply(w.window, w.skin);
    EXPECT_TRUE(w.window.mask().isEmpty());
    const QPoint o(20, 20);
    const QPoint corner(0, 0), far(w.skin.size_x - 1, w.skin.size_y - 1);
    EXPECT_TRUE(shows(w.area,
                      {{o + corner, w.drawn(corner)},
                       {o + far, w.drawn(far)},
                       {o + far + QPoint(2, 2), kBackdrop}},
                      "def_skin", {w.backdrop.get(), &w.window}));
}

}  // namespace
