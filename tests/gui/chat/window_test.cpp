// quillo as real processes on a private X server, over loopback: one copy per user, the
// setup screen's end, a fatal box, three copies chatting in one place, and both shipped
// skins on screen.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QImage>
#include <QRegion>
#include <algorithm>
#include <climits>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/k_skin.h"
#include "common/qt/outline.h"
#include "common/skin_file.h"
#include "common/window_size.h"
#include "tests/support/file_bytes.h"
#include "tests/support/harness.h"

namespace fs = std::filesystem;
using namespace harness;

namespace {

// A search port of this test process alone: other tests' places stay out of sight.
std::string port() { return std::to_string(30000 + getpid() % 20000); }

// How many X windows of its own the window holds: none, when it draws all its controls itself
// (a native child costs the X server's round trips whenever it moves or changes size).
int child_windows(const XServer& x, unsigned long window) {
    std::istringstream tree(run(x, "xwininfo -children -id " + std::to_string(window)));
    for (std::string line; std::getline(tree, line);)
        if (line.find(" child") != std::string::npos) return std::atoi(line.c_str());
    return -1;
}

// True when window a lies above window b (xwininfo lists the top-most first).
bool above(const XServer& x, unsigned long a, unsigned long b) {
    std::istringstream children(run(x, "xwininfo -root -children"));
    for (std::string line; std::getline(children, line);) {
        const std::size_t at = line.find("0x");
        if (at == std::string::npos || line.find_first_not_of(' ') != at) continue;
        const unsigned long id = std::stoul(line.substr(at), nullptr, 16);
        if (id == a) return true;
        if (id == b) return false;
    }
    return false;
}

TEST(Window, OneCopyPerUserASecondStartBringsTheFirstToTheFront) {
    XServer x;
    const fs::path root = temp_folder("single");
    Quillo first(x, root / "first", port());
    first.start();
    first.wait_ready();
    // Another program's window over it.
    const Rect g = geometry(x, first.window());
    ChildProcess cover({"xlogo", "-geometry",
                        std::to_string(g.w) + "x" + std::to_string(g.h) + "+" +
                            std::to_string(g.x) + "+" + std::to_string(g.y)},
                       {.env = {"DISPLAY=" + x.display()}, .err = ChildProcess::Stream::null()});
    unsigned long covering = 0;
    ASSERT_TRUE(wait_until([&] {
        const std::string id = run(x, "xdotool search --onlyvisible --class XLogo 2>/dev/null");
        if (!id.empty()) covering = std::stoul(id);
        return covering && above(x, covering, first.window());
    }));

    Quillo second(x, root / "second", port(), first.runtime());  // the same user
    second.start();
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_TRUE(second.trace().empty());  // nothing shown
    EXPECT_TRUE(first.running());
    EXPECT_TRUE(wait_until([&] { return above(x, first.window(), covering); }))
        << "the first copy stayed under the other window";

    // Closing the setup screen ends at once and still stores colour and skin.
    close_window(x, first.window());
    EXPECT_EQ(first.wait_exit(), 0);
    EXPECT_EQ(read_file(first.prog() / "color.det"), "0\n");
    EXPECT_TRUE(fs::exists(first.prog() / "skin_l.det"));
    EXPECT_EQ(read_file(first.prog() / "skin_l.det"), "");
    for (const auto& line : first.trace()) EXPECT_NE(line.rfind("box ", 0), 0u) << line;
    fs::remove_all(root);
}

TEST(Window, NameFileThatCannotBeWrittenEndsAfterItsBox) {
    XServer x;
    const fs::path root = temp_folder("namefail");
    Quillo q(x, root / "q", port());
    fs::create_directory(q.cwd() / "name.det");
    q.start();
    q.setup("bob");
    const std::string box = q.wait_line("box ");
    // The box's text as it always was, then which file and why.
    const std::string why = (q.cwd() / "name.det").string() + ": Is a directory";
    EXPECT_NE(box.find(" none 終了|nameの書き込みに\\n失敗しました\\n終了します|" + why),
              std::string::npos)
        << box;
    q.wait_line("quillo: " + why);  // and on standard error
    EXPECT_TRUE(q.running());       // waits for the box to be closed
    const std::string wid = box.substr(4, box.find(' ', 4) - 4);
    wait_viewable(x, wid);
    xdo(x, "windowfocus " + wid);
    xdo(x, "key Return");
    EXPECT_EQ(q.wait_exit(), 0);
    EXPECT_EQ(read_file(q.prog() / "color.det"), "0\n");
    fs::remove_all(root);
}

TEST(Window, ThreeCopiesChatInOnePlace) {
    XServer x;
    const fs::path root = temp_folder("three");
    Quillo alice(x, root / "alice", port()), bob(x, root / "bob", port()),
        carol(x, root / "carol", port());
    std::ofstream(bob.prog() / "color.det") << "13\n";   // red
    std::ofstream(carol.prog() / "color.det") << "6\n";  // green

    alice.start();
    alice.setup("alice");
    alice.create();
    EXPECT_EQ(alice.wait_line(kPrefix), kPrefix + " 1/ 50　HOST");
    EXPECT_EQ(count(alice.trace(), "line 0 #000000 alice　さん、いらっしゃい♪"), 1);
    // The default skin is a framed window of 486 x 290.
    EXPECT_EQ(alice.chat_rect().w, 486);
    EXPECT_EQ(alice.chat_rect().h, 290);
    const Rect shown = geometry(x, alice.window());
    EXPECT_EQ(shown.w, 486);
    EXPECT_EQ(shown.h, 290);

    bob.start();
    bob.setup("bob");
    bob.join();
    EXPECT_EQ(bob.wait_line(kPrefix), kPrefix + " 2/ 50");
    alice.wait_line(kPrefix + " 2/ 50　HOST");
    EXPECT_EQ(bob.wait_line("line "), "line 13 #ff0000 bob　さん、いらっしゃい♪");

    carol.start();
    carol.setup("carol");
    carol.join();
    EXPECT_EQ(carol.wait_line(kPrefix), kPrefix + " 3/ 50");
    alice.wait_line(kPrefix + " 3/ 50　HOST");
    bob.wait_line(kPrefix + " 3/ 50");
    EXPECT_EQ(last_caption(bob), kPrefix + " 3/ 50");
    // Only the newcomer is welcomed, and only in its own window.
    EXPECT_EQ(count(alice.trace(), "line 13 #ff0000 bob　さん、いらっしゃい♪"), 0);

    // Lines reach the others in the sender's colour, and the sender once.
    bob.say("from bob");
    alice.wait_line("line 13 #ff0000 bob >from bob");
    carol.wait_line("line 13 #ff0000 bob >from bob");
    carol.say("from carol");
    alice.wait_line("line 6 #008000 carol >from carol");
    bob.wait_line("line 6 #008000 carol >from carol");
    alice.say("hello");
    bob.wait_line("line 0 #000000 alice >hello");
    carol.wait_line("line 0 #000000 alice >hello");
    EXPECT_EQ(count(alice.trace(), "line 0 #000000 alice >hello"), 1);
    EXPECT_EQ(count(bob.trace(), "line 13 #ff0000 bob >from bob"), 1);
    EXPECT_EQ(count(carol.trace(), "line 6 #008000 carol >from carol"), 1);

    xdo(x, "windowraise " + std::to_string(bob.window()));
    screenshot(x, root / "screen.png");
    const Rect b = geometry(x, bob.window());
    QImage(QString::fromStdString((root / "screen.png").string()))
        .copy(b.x, b.y, b.w, b.h)
        .save(QString::fromStdString((shot_dir(root) / "chat-default.png").string()));

    // The host leaves by its exit button: both others count down, one of them is host.
    const Point32 exit_button = default_skin().btn_pos[1];
    alice.click(exit_button.x + 10, exit_button.y + 10);
    EXPECT_EQ(alice.wait_exit(), 0);
    EXPECT_TRUE(wait_until([&] {
        auto host = [](const Quillo& q) { return last_caption(q) == kPrefix + " 2/ 50　HOST"; };
        auto two = [](const Quillo& q) {
            return last_caption(q).rfind(kPrefix + " 2/ 50", 0) == 0;
        };
        return two(bob) && two(carol) && (host(bob) || host(carol));
    })) << last_caption(bob)
        << " / " << last_caption(carol);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a second host would show
    EXPECT_NE(last_caption(bob) == kPrefix + " 2/ 50　HOST",
              last_caption(carol) == kPrefix + " 2/ 50　HOST");
    fs::remove_all(root);
}

TEST(Window, ColourMenuOpensBesideItsButtonAndTheColourIsKept) {
    XServer x;
    const fs::path root = temp_folder("colour");
    Quillo q(x, root / "q", port());
    q.start();
    q.setup("alice");
    q.create();

    const K_Skin skin = default_skin();
    const QImage button(
        QString::fromStdString((q.prog() / "skin" / "def" / "カラー.bmp").string()));
    q.click(skin.btn_pos[2].x + 5, skin.btn_pos[2].y + 5);
    const std::string menu = q.wait_line("menu ");
    const std::string wid = menu.substr(5, menu.find(' ', 5) - 5);
    wait_viewable(x, wid);
    // No frame here: the menu's corner is the button's top-right corner.
    const Rect window = geometry(x, q.window()), at = geometry(x, std::stoul(wid));
    EXPECT_EQ(at.x, window.x + skin.btn_pos[2].x + button.width());
    EXPECT_EQ(at.y, window.y + skin.btn_pos[2].y);
    xdo(x, "windowfocus " + wid);
    xdo(x, "key Down Down Down Down Down Down Down Down Down Down Down Down Down Down Return");
    q.say("in red");
    q.wait_line("line 13 #ff0000 alice >in red");
    // The skin dialog, the menu and the lines leave the window without windows of its own.
    EXPECT_EQ(child_windows(x, q.window()), 0);

    close_window(x, q.window());
    EXPECT_EQ(q.wait_exit(), 0);
    EXPECT_EQ(read_file(q.prog() / "color.det"), "13\n");
    EXPECT_EQ(read_file(q.prog() / "skin_l.det"), (q.prog() / "skin/def/def.qsk").string());

    // The next run greets in the stored colour.
    Quillo again(x, root / "q", port());
    again.start();
    again.setup("alice");
    again.create();
    EXPECT_EQ(again.wait_line("line "), "line 13 #ff0000 alice　さん、いらっしゃい♪");
    close_window(x, again.window());
    EXPECT_EQ(again.wait_exit(), 0);
    fs::remove_all(root);
}

// A skin that asks for a region-mode window of 2^31 - 1 pixels a side once kept quillo in the
// outline builder for hours: the window is now the largest one, cut at once, and the chat goes
// on.
TEST(Window, AHugeRegionSkinOpensAtOnceAsTheLargestWindow) {
    XServer x;
    const fs::path root = temp_folder("huge");
    Quillo q(x, root / "q", port());
    const fs::path skin_file = q.prog() / "skin" / "def" / "huge.qsk";
    K_Skin skin;
    ASSERT_TRUE(skin_file_read((q.prog() / "skin" / "def" / "def.qsk").string(), skin));
    skin.win_mode = 0;
    skin.size_x = skin.size_y = INT32_MAX;
    skin.rgn_tbl[0] = {0, 0, 0, INT32_MAX, INT32_MAX, 0, kOr};
    ASSERT_EQ(skin_file_write(skin_file.string(), skin), SkinWrite::Ok);
    std::ofstream(q.prog() / "skin_l.det") << skin_file.string();

    q.start();
    q.setup("alice");
    q.create();
    EXPECT_NE(q.wait_line("skin ").find("skin region 2147483647x2147483647"), std::string::npos);
    const Rect at = geometry(x, q.window());
    EXPECT_EQ(at.w, kMaxWindowSide);
    EXPECT_EQ(at.h, kMaxWindowSide);
    q.say("still here");
    q.wait_line("line 0 #000000 alice >still here");
}

TEST(Window, RegionSkinIsCutToItsOutline) {
    XServer x;
    const fs::path root = temp_folder("region");
    Quillo round(x, root / "round", port()), plain(x, root / "plain", port());
    const fs::path skin_file = round.prog() / "skin" / "round" / "round.qsk";
    std::ofstream(round.prog() / "skin_l.det") << skin_file.string();
    std::ofstream(plain.prog() / "color.det") << "2\n";

    round.start();
    round.setup("alice");
    round.create();  // cancelling keeps the remembered skin
    EXPECT_NE(round.wait_line("skin ").find("skin region "), std::string::npos);
    plain.start();
    plain.setup("bob");
    plain.join();
    round.wait_line(kPrefix + " 2/ 50");
    plain.say("nice round window");
    round.wait_line("line 2 #0000ff bob >nice round window");
    round.say("thanks!");
    plain.wait_line("line 0 #000000 alice >thanks!");

    K_Skin skin;
    ASSERT_TRUE(skin_file_read(skin_file.string(), skin));
    const QRegion outline = rgn(skin.rgn_tbl, QSize(skin.size_x, skin.size_y));
    Rect at = geometry(x, round.window());
    EXPECT_EQ(at.w, skin.size_x);
    EXPECT_EQ(at.h, skin.size_y);
    ASSERT_FALSE(outline.isEmpty());
    ASSERT_NE(outline, QRegion(0, 0, skin.size_x, skin.size_y));  // really cut

    // Dragging the background with the right button moves the frameless window by exactly
    // the mouse's way.
    const QPoint grip(skin.size_x - 120, 50);  // the title band, clear of lines and buttons
    ASSERT_TRUE(outline.contains(grip));
    xdo(x, "windowraise " + std::to_string(round.window()));
    const std::string from =
        std::to_string(at.x + grip.x()) + " " + std::to_string(at.y + grip.y());
    const std::string to =
        std::to_string(at.x + grip.x() - 70) + " " + std::to_string(at.y + grip.y() + 40);
    xdo(x, "mousemove " + from + " mousedown 3 mousemove " + to + " mouseup 3");
    EXPECT_TRUE(wait_until([&] {
        const Rect moved = geometry(x, round.window());
        return moved.x == at.x - 70 && moved.y == at.y + 40;
    }));
    at = geometry(x, round.window());

    // Close the joiner's window out of the way, then look: outside the outline the black root
    // window shows, inside it the skin does.
    close_window(x, plain.window());
    EXPECT_EQ(plain.wait_exit(), 0);
    round.wait_line(kPrefix + " 1/ 50");
    screenshot(x, root / "screen.png");
    QImage screen(QString::fromStdString((root / "screen.png").string()));
    ASSERT_FALSE(screen.isNull());
    int inside = 0, inside_black = 0, outside = 0;
    for (int y = 0; y < skin.size_y; y += 5) {
        for (int x0 = 0; x0 < skin.size_x; x0 += 5) {
            const QRgb p = screen.pixel(at.x + x0, at.y + y) & 0xffffff;
            if (outline.contains(QPoint(x0, y))) {
                ++inside;
                if (p == 0) ++inside_black;
            } else {
                ++outside;
                EXPECT_EQ(p, 0u) << "outside the outline at " << x0 << "," << y;
            }
        }
    }
    EXPECT_GT(outside, 0);
    EXPECT_LT(inside_black * 20, inside);  // the skin's pictures are not black

    QImage window = screen.copy(at.x, at.y, at.w, at.h).convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < window.height(); ++y)
        for (int x0 = 0; x0 < window.width(); ++x0)
            if (!outline.contains(QPoint(x0, y))) window.setPixel(x0, y, 0);
    window.save(QString::fromStdString((shot_dir(root) / "chat-region.png").string()));
    fs::remove_all(root);
}

}  // namespace
