// quillo, the editor's preview and addrpeek under a window manager (openbox), as users run
// them: a skin's size and addrpeek's size are outer sizes, frame included; a change of border
// style keeps the outer top-left corner; only the left button clicks a skin button; the shipped
// default skin shows everything it writes inside the frame; a change of border style never
// leaves the window unmapped.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QImage>
#include <algorithm>
#include <atomic>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "common/k_skin.h"
#include "common/skin_file.h"
#include "tests/support/child_process.h"
#include "tests/support/harness.h"
#include "tests/support/peer_process.h"

namespace fs = std::filesystem;
using namespace harness;

namespace {

std::string port() { return std::to_string(30000 + getpid() % 20000); }

// One of the programs on the test's X server, with a runtime folder of its own.
std::unique_ptr<ChildProcess> start_on(const XServer& x, const char* program,
                                       const fs::path& runtime) {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{program},
        ChildProcess::Options{.env = {"DISPLAY=" + x.display(),
                                      "XDG_RUNTIME_DIR=" + runtime.string(),
                                      "QT_QPA_PLATFORM=xcb"}});
}

std::string text(const Rect& r) {
    std::ostringstream out;
    out << r.x << "," << r.y << " " << r.w << "x" << r.h;
    return out.str();
}

// Waits until the window's outer rectangle is `want`; the last one seen when it never is.
Rect wait_outer(const XServer& x, unsigned long window, const Rect& want) {
    Rect seen;
    wait_until([&] {
        seen = outer_geometry(x, window);
        return seen.x == want.x && seen.y == want.y && seen.w == want.w && seen.h == want.h;
    });
    return seen;
}

TEST(WindowManager, SkinsTakeTheirOuterSizeAndKeepTheOuterCorner) {
    XServer x(XServer::Wm::openbox);
    const fs::path root = temp_folder("wm");
    Quillo q(x, root / "q", port());
    q.start();
    q.setup("alice");
    q.create();  // the default skin: window mode, 486 x 290 with the frame
    const K_Skin def = default_skin();
    const std::string shots = shot_dir(root).string();

    Rect outer = outer_geometry(x, q.window());
    outer = wait_outer(x, q.window(), {outer.x, outer.y, 486, 290});
    EXPECT_EQ(text(outer).substr(text(outer).find(' ')), " 486x290");
    const Rect client = geometry(x, q.window());
    EXPECT_LT(client.h, 290);  // really framed
    screenshot(x, shots + "/wm-default.png");

    // The rows the frame takes from the client area hold none of the skin's text: the
    // background's light pixels (its lettering) all lie above the client area's bottom.
    const QImage back(QString::fromStdString((q.prog() / "skin/def/back.bmp").string()));
    ASSERT_FALSE(back.isNull());
    int hidden_text = 0;
    for (int y = client.h; y < back.height(); ++y)
        for (int x0 = 0; x0 < back.width(); ++x0) {
            const QColor c = back.pixelColor(x0, y);
            hidden_text += c.red() > 0xc0 && c.green() > 0xc0 && c.blue() > 0xc0;
        }
    EXPECT_EQ(hidden_text, 0) << "light pixels below row " << client.h;

    // Right and middle clicks on the exit button press it but do not quit.
    for (int button : {3, 2}) q.click(def.btn_pos[1].x + 5, def.btn_pos[1].y + 5, button);
    q.say("still here");
    q.wait_line("line 0 #000000 alice >still here");
    EXPECT_TRUE(q.running());

    // To the frameless round skin: its window starts where the framed window's outside did.
    std::size_t from = q.trace().size();
    q.click(def.btn_pos[3].x + 5, def.btn_pos[3].y + 5);  // the skin button
    q.answer_skin_dialog((q.prog() / "skin/round/round.qsk").string(), from);
    q.wait_line("skin region 520x340", from);
    Rect round = wait_outer(x, q.window(), {outer.x, outer.y, 520, 340});
    EXPECT_EQ(text(round), text({outer.x, outer.y, 520, 340}));
    screenshot(x, shots + "/wm-round.png");

    // And back: framed again at once with the outer size of the skin and the same corner,
    // without the window being moved first.
    from = q.trace().size();
    K_Skin round_skin;
    ASSERT_TRUE(skin_file_read((q.prog() / "skin/round/round.qsk").string(), round_skin));
    q.click(round_skin.btn_pos[3].x + 5, round_skin.btn_pos[3].y + 5);
    q.answer_skin_dialog((q.prog() / "skin/def/def.qsk").string(), from);
    q.wait_line("skin window 486x290", from);
    Rect back_again = wait_outer(x, q.window(), outer);
    EXPECT_EQ(text(back_again), text(outer));
    EXPECT_EQ(text(geometry(x, q.window())), text(client));

    close_window(x, q.window());
    EXPECT_EQ(q.wait_exit(), 0);
    fs::remove_all(root);
}

// The input line takes the mouse as any edit does: a click places the caret, a drag selects;
// neither moves the window.
TEST(WindowManager, InputLineTakesTheMouse) {
    XServer x(XServer::Wm::openbox);
    const fs::path root = temp_folder("wm-caret");
    Quillo q(x, root / "q", port());
    q.start();
    q.setup("alice");
    q.create();
    K_Skin def;
    ASSERT_TRUE(skin_file_read((q.prog() / "skin/def/def.qsk").string(), def));
    const Point32 in = def.msgin_pos;  // the input line, 393 x 20

    xdo(x, "windowfocus " + std::to_string(q.window()));
    xdo(x, "type --delay 20 abcdef");
    xdo(x, "key Home");
    q.click(in.x + 300, in.y + 10);  // right of the text: the caret goes to its end
    xdo(x, "type X");
    xdo(x, "key Return");
    q.wait_line("line 0 #000000 alice >abcdefX");

    // Pressed at the line's left end and dragged past its text: all of it is selected, and
    // typing replaces it.
    xdo(x, "type --delay 20 'hello world'");
    const Rect before = geometry(x, q.window());
    auto at = [&](int dx) {
        return std::to_string(before.x + in.x + dx) + " " + std::to_string(before.y + in.y + 10);
    };
    xdo(x, "mousemove " + at(2) + " mousedown 1");
    for (int dx : {60, 150, 250, 320}) xdo(x, "mousemove " + at(dx));
    xdo(x, "mouseup 1");
    xdo(x, "type Z");
    xdo(x, "key Return");
    q.wait_line("line 0 #000000 alice >Z");
    EXPECT_EQ(text(geometry(x, q.window())), text(before));

    close_window(x, q.window());
    EXPECT_EQ(q.wait_exit(), 0);
    fs::remove_all(root);
}

// The window manager's close (Alt+F4 under openbox) while the search, the join or the player's
// creation waits for a host that is frozen, woken a second later: the program ends as soon as
// that call returns, with no skin dialog and no box, and exit code 0.
enum class Call { search, join, create_player };
class CloseWhileBusy : public ::testing::TestWithParam<Call> {};

TEST_P(CloseWhileBusy, EndsWhenTheCallReturns) {
    const Call call = GetParam();
    {
        XServer x(XServer::Wm::openbox);
        const fs::path root = temp_folder("wm-busy-close");
        PeerProcess host({CHATPEER_PATH, "--name", "host", "--provider", "local", "--create"},
                         {.env = {"QUILLO_DISCOVERY_PORT=" + port()}});
        ASSERT_TRUE(wait_chatpeer_start(host).starts_with("ready ")) << host.transcript();
        Quillo q(x, root / "q", port());
        q.start();

        auto frozen_close = [&](const std::function<void()>& begin) {
            host.signal(SIGSTOP);
            begin();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            xdo(x, "windowfocus " + std::to_string(q.window()) + " key alt+F4");
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            host.signal(SIGCONT);
        };
        if (call == Call::search) {
            // setup() presses Button1; the search then waits for the frozen host's answer.
            frozen_close([&] { q.setup("alice"); });
        } else {
            q.setup("alice");
            q.wait_line("sessions 1");
            if (call == Call::join) {
                frozen_close([&] {
                    q.click(56, 248);   // the host's place
                    q.click(223, 314);  // Button2: join
                });
            } else {
                q.click(56, 248);
                q.click(223, 314);
                const std::string dialog = q.wait_line("dialog ");
                // The player is created once the skin dialog is answered.
                frozen_close([&] { q.answer_skin_dialog(""); });
            }
        }
        EXPECT_EQ(q.wait_exit(), 0);
        const std::vector<std::string> trace = q.trace();
        const std::size_t dialogs = static_cast<std::size_t>(
            std::count_if(trace.begin(), trace.end(),
                          [](const std::string& l) { return l.starts_with("dialog "); }));
        EXPECT_EQ(dialogs, call == Call::create_player ? 1u : 0u);
        for (const std::string& line : trace) {
            EXPECT_FALSE(line.starts_with("box ")) << line;
            EXPECT_FALSE(line.starts_with("chat ")) << line;
        }
        EXPECT_EQ(trace.empty() ? "" : trace.back(), "exit 0");
        host.signal(SIGCONT);
        fs::remove_all(root);
    }
}

std::string call_name(const ::testing::TestParamInfo<Call>& info) {
    return info.param == Call::search ? "Search" : info.param == Call::join ? "Join" : "Player";
}
INSTANTIATE_TEST_SUITE_P(WindowManager, CloseWhileBusy,
                         ::testing::Values(Call::search, Call::join, Call::create_player),
                         call_name);

// At twice the scale the round skin's window is 1040 x 680 pixels: it opens inside the
// 1280 x 1024 screen, though the setup screen's corner it starts from is further right.
TEST(WindowManager, ChatWindowOpensInsideTheScreenAtTwiceTheScale) {
    XServer x(XServer::Wm::openbox);
    const fs::path root = temp_folder("wm-scale");
    Quillo q(x, root / "q", port());
    q.scale_by(2);
    q.start();
    q.setup("alice");
    q.create((q.prog() / "skin/round/round.qsk").string());
    Rect outer;
    EXPECT_TRUE(wait_until([&] {
        outer = outer_geometry(x, q.window());
        return outer.w == 1040 && outer.h == 680 && outer.x >= 0 && outer.y >= 0 &&
               outer.x + outer.w <= 1280 && outer.y + outer.h <= 1024;
    })) << text(outer);
    screenshot(x, shot_dir(root) / "wm-scale2.png");
    close_window(x, q.window());
    EXPECT_EQ(q.wait_exit(), 0);
    fs::remove_all(root);
}

TEST(WindowManager, AddrpeekIsOneHundredThirtySixByOneHundredFiveOutside) {
    XServer x(XServer::Wm::openbox);
    const fs::path root = temp_folder("wm-addrpeek");
    const auto addrpeek = start_on(x, ADDRPEEK_PATH, root);
    const std::string id =
        run(x, "timeout 60 xdotool search --sync --onlyvisible --name '^Wirelook$' | head -1");
    ASSERT_FALSE(id.empty());
    const unsigned long window = std::stoul(id);
    wait_viewable(x, std::to_string(window));
    const Rect outer = wait_outer(x, window, {472, 290, 136, 105});
    EXPECT_EQ(text(outer), "472,290 136x105");
    EXPECT_LT(geometry(x, window).h, 105);  // really framed
    addrpeek->kill_and_wait(SIGTERM);
    fs::remove_all(root);
}

// The editor's preview wears the default skin at start: 486 x 290 outside, frame included.
TEST(WindowManager, PreviewTakesTheSkinsOuterSize) {
    XServer x(XServer::Wm::openbox);
    const fs::path root = temp_folder("wm-preview");
    const auto editor = start_on(x, EDITOR_PATH, root);
    const std::string id = run(
        x,
        "timeout 60 xdotool search --sync --onlyvisible --name '^スキン作成中テスト$' | head -1");
    // Not found: say whether the editor still runs and which of its windows exist, mapped or not.
    ASSERT_FALSE(id.empty()) << "editor " << (editor->running() ? "running" : "gone")
                             << "; its windows:\n"
                             << run(x, "xwininfo -root -tree | grep -i -e skin -e スキン");
    const unsigned long window = std::stoul(id);
    Rect outer = outer_geometry(x, window);
    outer = wait_outer(x, window, {outer.x, outer.y, 486, 290});
    EXPECT_EQ(outer.w, 486);
    EXPECT_EQ(outer.h, 290);
    EXPECT_LT(geometry(x, window).h, 290);  // really framed
    editor->kill_and_wait(SIGTERM);
    fs::remove_all(root);
}

}  // namespace

// A window manager that answers late and in bursts (stopped and let go every few milliseconds)
// meets border changes of a shown window in every order against its own work; the window must
// be shown again after each pair of changes. Hiding and showing the window for the change left
// it unmapped for good in about one pair of 70.
TEST(WindowManager, BorderChangesNeverLeaveTheWindowUnmapped) {
    XServer x(XServer::Wm::openbox);
    ASSERT_GT(x.wm_pid(), 0);
    PeerProcess probe({BORDER_PROBE_PATH},
                      {.env = {"DISPLAY=" + x.display(), "QT_QPA_PLATFORM=xcb"}});
    const auto shown =
        probe.wait_line([](const std::string& l) { return l.starts_with("window "); });
    ASSERT_TRUE(shown) << probe.transcript();
    const std::string window = shown->substr(7);
    wait_viewable(x, window);

    std::atomic<bool> done{false};
    std::thread late_wm([&] {
        std::mt19937 rng(1);
        std::uniform_int_distribution<int> ms(1, 9);
        while (!done) {
            kill(x.wm_pid(), SIGSTOP);
            std::this_thread::sleep_for(std::chrono::milliseconds(ms(rng)));
            kill(x.wm_pid(), SIGCONT);
            std::this_thread::sleep_for(std::chrono::milliseconds(ms(rng)));
        }
    });
    std::mt19937 rng(2);
    std::uniform_int_distribution<int> between(0, 40);
    for (int pair = 0; pair < 200 && !::testing::Test::HasFailure(); ++pair) {
        for (const char* style : {"frameless", "framed"}) {
            probe.write_line("flip");
            EXPECT_TRUE(probe.wait_exact(std::string("border ") + style)) << probe.transcript();
            std::this_thread::sleep_for(std::chrono::milliseconds(between(rng)));
        }
        wait_viewable(x, window);
        if (::testing::Test::HasFailure()) ADD_FAILURE() << "after " << pair + 1 << " pairs";
    }
    done = true;
    late_wm.join();
    kill(x.wm_pid(), SIGCONT);
}
