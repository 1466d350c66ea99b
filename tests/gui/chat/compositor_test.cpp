// quillo under Wayland compositors nested in the test's Xvfb, the programs on their XWayland:
// GNOME's as Debian 12 runs it (mutter) and the reference one (weston). Started again and again
// from the setup screen into a chat with a shipped skin, the setup screen shows its whole
// client area, the chat window is drawn every time and a drag by its background moves it.
// Skipped where the compositor cannot start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QImage>
#include <QRegion>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/k_skin.h"
#include "common/qt/outline.h"
#include "common/skin_file.h"
#include "common/skin_path.h"
#include "common/window_size.h"
#include "tests/support/harness.h"

namespace fs = std::filesystem;
using namespace harness;

namespace {

int starts() {
    const char* n = std::getenv("QUILLO_COMPOSITOR_STARTS");  // fewer, to look into a failure
    return n ? std::atoi(n) : 30;
}

std::string port() { return std::to_string(30000 + getpid() % 20000); }

QImage screen(const XServer& x, const fs::path& png) {
    screenshot(x, png);
    return QImage(QString::fromStdString(png.string()));
}

// XWayland draws a window only while its window manager allows it, on the window or its frame.
bool commits_allowed(const XServer& x, unsigned long window) {
    std::string ids = std::to_string(window);
    const std::string tree = run(x, "xwininfo -children -id " + ids);
    const auto at = tree.find("Parent window id: ");
    if (at != std::string::npos && tree.find("(the root window)", at) > tree.find('\n', at))
        ids += " " + tree.substr(at + 18, tree.find(' ', at + 18) - at - 18);
    std::istringstream each(ids);
    for (std::string id; each >> id;)
        if (run(x, "xprop -id " + id + " _XWAYLAND_ALLOW_COMMITS").find("= 0") != std::string::npos)
            return false;
    return true;
}

// Points of the skin's background that nothing covers, inside its outline and the client area.
std::vector<QPoint> background_points(const K_Skin& skin, const QImage& back, QSize client) {
    QRegion covered;
    for (int k = 0; k < kButtons; ++k)
        if (skin.btn_on[k]) covered += QRect(skin.btn_pos[k].x, skin.btn_pos[k].y, 80, 40);
    for (int i = 0; i < kHistoryLines; ++i)
        covered += QRect(skin.msg_pos[i].x, skin.msg_pos[i].y, 520, 16);
    covered += QRect(skin.msgin_pos.x, skin.msgin_pos.y, 393, 20);
    const QRegion outline =
        skin.win_mode
            ? QRegion(QRect(QPoint(0, 0), client))
            : rgn(skin.rgn_tbl, QSize(window_side(skin.size_x), window_side(skin.size_y)));
    std::vector<QPoint> points;
    for (int y = 4; y < back.height(); y += 12)
        for (int x = 4; x < back.width(); x += 12) {
            const QPoint p(skin.cg_px + x, skin.cg_py + y);
            if (p.x() < client.width() && p.y() < client.height() && outline.contains(p) &&
                !covered.contains(p))
                points.push_back(p);
        }
    return points;
}

bool near(QColor a, QColor b) {
    return std::abs(a.red() - b.red()) < 24 && std::abs(a.green() - b.green()) < 24 &&
           std::abs(a.blue() - b.blue()) < 24;
}

struct Case {
    XServer::Wm wm;
    const char* name;  // the compositor's
    const char* skin;  // a shipped skin, under skin/
};

class Compositor : public ::testing::TestWithParam<Case> {};

TEST_P(Compositor, EveryStartIntoAChatIsDrawnAndMoves) {
    const Case c = GetParam();
    XServer x(c.wm);
    if (!x.started()) GTEST_SKIP() << c.name << " does not start nested in Xvfb here";
    const fs::path root = temp_folder(std::string(c.name) + "-" + fs::path(c.skin).stem().string());
    Quillo q(x, root / "q", port());
    const fs::path skin_file = q.prog() / "skin" / c.skin;
    K_Skin skin;
    ASSERT_TRUE(skin_file_read(skin_file.string(), skin));
    const QImage back(QString::fromStdString(
        picture_file((q.prog() / "skin" / c.skin).parent_path().string(), skin.cg_file)));
    ASSERT_FALSE(back.isNull());
    const fs::path shot = root / "screen.png";

    int setup_whole = 0, drawn = 0, moved = 0;
    for (int start = 0; start < starts(); ++start) {
        // The skin remembered, so that the skin dialog is only cancelled: nothing typed into it.
        std::ofstream(q.prog() / "skin_l.det") << skin_file.string();
        q.start();
        q.setup("alice");
        if (HasFailure()) break;
        // The setup screen's whole client area, inside XWayland's screen.
        const Rect setup = geometry(x, q.window());
        const Rect outer = outer_geometry(x, q.window());
        setup_whole += setup.w == 309 && setup.h == 365 && outer.x >= 0 && outer.y >= 0;
        q.create();
        if (HasFailure()) break;

        // Drawn: XWayland may commit it, and its background is on the screen, where the window is
        // now and at the size it has now (the compositor may still be placing it, and under load
        // the setup screen's size can still be read first).
        Rect client;
        std::vector<QPoint> points, grips;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool shown = false;
        while (!shown && std::chrono::steady_clock::now() < until) {
            client = geometry(x, q.window());
            points = background_points(skin, back, QSize(client.w, client.h));
            ASSERT_GT(points.size(), 20u);
            const QImage s = screen(x, shot);
            grips.clear();
            std::size_t matching = 0;
            for (const QPoint& p : points)
                if (near(s.pixelColor(client.x + p.x(), client.y + p.y()),
                         back.pixelColor(p - QPoint(skin.cg_px, skin.cg_py))))
                    ++matching, grips.push_back(p);
            shown = matching * 10 >= points.size() * 7;
            if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        // And XWayland may go on drawing it: mutter holds commits back for a moment while it
        // syncs a frame, so a zero read once is no fault, one that stays is.
        bool committing = false;
        while (shown && !committing &&
               std::chrono::steady_clock::now() < until + std::chrono::seconds(10)) {
            committing = commits_allowed(x, q.window());
            if (!committing) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        if (shown && !committing)
            std::fprintf(stderr, "start %d: drawn, but commits held back\n", start);
        shown = shown && committing;
        if (!shown)
            std::fprintf(stderr, "start %d: client %d,%d %dx%d, %zu of %zu points match\n", start,
                         client.x, client.y, client.w, client.h, grips.size(), points.size());
        if (!shown)
            fs::copy_file(shot, root / ("undrawn-" + std::to_string(start) + ".png"),
                          fs::copy_options::overwrite_existing);
        drawn += shown;

        if (shown) {
            // Held by the middle of the background, away from the outline's edge.
            const QPoint middle(client.w / 2, client.h / 2);
            const QPoint grip =
                *std::min_element(grips.begin(), grips.end(), [&](QPoint a, QPoint b) {
                    return (a - middle).manhattanLength() < (b - middle).manhattanLength();
                });
            // A drag by the background moves the window with the mouse, once it stays put.
            Rect from = geometry(x, q.window());
            wait_until([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                const Rect now = geometry(x, q.window());
                const bool settled = now.x == from.x && now.y == from.y;
                from = now;
                return settled;
            });
            auto at = [&](int dx, int dy) {
                return std::to_string(from.x + grip.x() + dx) + " " +
                       std::to_string(from.y + grip.y() + dy);
            };
            // The mouse of the seat the compositor reads: the Xvfb's, which its window shows
            // XWayland's screen in at 0,0. (A pointer moved inside XWayland alone is pulled back to
            // the seat's place at each step.)
            auto mouse = [&](const std::string& args) {
                output_of("DISPLAY=" + x.screen_display() + " xdotool " + args);
            };
            mouse("mousemove " + at(0, 0) + " sleep 0.2 mousedown 1 sleep 0.1");
            for (int step = 1; step <= 4; ++step)
                mouse("mousemove " + at(10 * step, 8 * step) + " sleep 0.1");
            mouse("mouseup 1");
            Rect now;
            const bool followed = wait_until([&] {
                now = geometry(x, q.window());
                return now.x == from.x + 40 && now.y == from.y + 32;
            });
            // And the screen shows it there: the window's own place may move while the
            // compositor still draws it where it was.
            Rect xscreen;  // XWayland's screen
            std::istringstream info(run(x, "xwininfo -root"));
            for (std::string line; std::getline(info, line);) {
                if (line.find("Width:") != std::string::npos)
                    xscreen.w = std::atoi(line.c_str() + line.find(':') + 1);
                if (line.find("Height:") != std::string::npos)
                    xscreen.h = std::atoi(line.c_str() + line.find(':') + 1);
            }
            bool seen = false;
            const auto seen_until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (followed && !seen && std::chrono::steady_clock::now() < seen_until) {
                const QImage s = screen(x, shot);
                std::size_t matching = 0, inside = 0;
                for (const QPoint& p : grips) {
                    const QPoint on(from.x + 40 + p.x(), from.y + 32 + p.y());
                    if (!QRect(0, 0, xscreen.w, xscreen.h).contains(on))
                        continue;  // off the screen
                    ++inside;
                    matching +=
                        near(s.pixelColor(on), back.pixelColor(p - QPoint(skin.cg_px, skin.cg_py)));
                }
                seen = inside > 0 && matching * 10 >= inside * 7;
                if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            if (!followed || !seen) {
                std::fprintf(stderr, "dragged from %d,%d by 40,32: at %d,%d, %s on the screen\n",
                             from.x, from.y, now.x, now.y,
                             seen ? "drawn there" : "not drawn there");
                fs::copy_file(shot, root / ("undragged-" + std::to_string(start) + ".png"),
                              fs::copy_options::overwrite_existing);
            }
            moved += followed && seen;
        }
        close_window(x, q.window());
        EXPECT_EQ(q.wait_exit(), 0);
    }
    EXPECT_EQ(setup_whole, starts()) << "setup screen whole";
    EXPECT_EQ(drawn, starts()) << "chat window drawn; undrawn screens in " << root;
    EXPECT_EQ(moved, drawn) << "drags that moved the window";
    std::printf("%s, %s: setup whole %d, drawn %d, moved %d of %d starts\n", c.name, c.skin,
                setup_whole, drawn, moved, starts());
    if (!HasFailure()) fs::remove_all(root);
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    return std::string(info.param.name) + "_" + fs::path(info.param.skin).stem().string();
}

INSTANTIATE_TEST_SUITE_P(ShippedSkins, Compositor,
                         ::testing::Values(Case{XServer::Wm::mutter, "mutter", "def/def.qsk"},
                                           Case{XServer::Wm::mutter, "mutter", "round/round.qsk"},
                                           Case{XServer::Wm::weston, "weston", "def/def.qsk"},
                                           Case{XServer::Wm::weston, "weston", "round/round.qsk"}),
                         case_name);

}  // namespace
