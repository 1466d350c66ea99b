// quillo between two machines: two network namespaces joined by a veth pair. Machine A runs the
// quillo that opens the place; machine B runs a second quillo and the headless chatpeer, all
// over TCP/IP with a blank host, so they find each other by the LAN search. The windows reach
// this test's X server through its file socket, which the namespaces share. Needs root and
// `ip netns`; skipped otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/peer_process.h"
#include "tests/support/veth_pair.h"

namespace fs = std::filesystem;
using namespace harness;

namespace {

// The namespaces are this test's alone: any search port will do.
const std::string kPort = "47631";

TEST(NetnsChat, TwoQuillosAndAChatpeerOnTwoMachines) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    VethPair pair("qc", VethPair::Family::ipv4);
    if (!pair.ok()) GTEST_SKIP() << "ip netns is not available here";

    XServer x;
    const fs::path root = temp_folder("netns");
    Quillo alice(x, root / "alice", kPort), bob(x, root / "bob", kPort);
    alice.run_in(pair.exec_in(0));
    bob.run_in(pair.exec_in(1));
    std::ofstream(bob.prog() / "color.det") << "13\n";  // red

    alice.start();
    alice.setup("alice", Quillo::Provider::tcp);
    alice.create();
    EXPECT_EQ(alice.wait_line(kPrefix), kPrefix + " 1/ 50　HOST");
    EXPECT_TRUE(pair.holds(0, alice.pid()));

    // The joiner on the other machine finds the place by the LAN search alone.
    bob.start();
    bob.setup("bob", Quillo::Provider::tcp);
    ASSERT_EQ(bob.wait_line("sessions "), "sessions 1") << "the place was not found on the LAN";
    bob.join();
    EXPECT_EQ(bob.wait_line(kPrefix), kPrefix + " 2/ 50");
    EXPECT_TRUE(pair.holds(1, bob.pid()));
    alice.wait_line(kPrefix + " 2/ 50　HOST");

    std::vector<std::string> args = pair.exec_in(1);
    args.insert(args.end(), {"/usr/bin/env", CHATPEER_PATH, "--name", "carol", "--colour", "6",
                             "--provider", "tcp", "--host", "", "--join", "--tries", "20"});
    PeerProcess carol(args, {.env = {"QUILLO_DISCOVERY_PORT=" + kPort}});
    const std::string ready = wait_chatpeer_start(carol);
    ASSERT_TRUE(ready.starts_with("ready ")) << ready;
    EXPECT_TRUE(carol.wait_exact(kPrefix + " 3/ 50"));
    alice.wait_line(kPrefix + " 3/ 50　HOST");
    bob.wait_line(kPrefix + " 3/ 50");
    EXPECT_EQ(last_caption(alice), kPrefix + " 3/ 50　HOST");
    EXPECT_EQ(last_caption(bob), kPrefix + " 3/ 50");

    // Side by side, so that the screenshot shows both.
    xdo(x, "windowmove " + std::to_string(alice.window()) + " 40 300");
    xdo(x, "windowmove " + std::to_string(bob.window()) + " 560 300");

    // Each line reaches the others in its sender's colour across the pair and within B.
    alice.say("hello from A");
    bob.wait_line("line 0 #000000 alice >hello from A");
    EXPECT_TRUE(carol.wait_exact("line [0] alice >hello from A"));
    bob.say("hi from B");
    alice.wait_line("line 13 #ff0000 bob >hi from B");
    EXPECT_TRUE(carol.wait_exact("line [13] bob >hi from B"));
    carol.write_line("and carol");
    alice.wait_line("line 6 #008000 carol >and carol");
    bob.wait_line("line 6 #008000 carol >and carol");
    EXPECT_EQ(count(alice.trace(), "line 0 #000000 alice >hello from A"), 1);
    EXPECT_EQ(count(bob.trace(), "line 13 #ff0000 bob >hi from B"), 1);

    screenshot(x, shot_dir(root) / "chat-netns.png");

    // The host on A leaves: bob joined before carol, so bob becomes host, and only bob.
    close_window(x, alice.window());
    EXPECT_EQ(alice.wait_exit(), 0);
    EXPECT_TRUE(wait_until([&] { return last_caption(bob) == kPrefix + " 2/ 50　HOST"; }))
        << last_caption(bob);
    EXPECT_TRUE(carol.wait_exact(kPrefix + " 2/ 50"));
    bob.say("still here");
    EXPECT_TRUE(carol.wait_exact("line [13] bob >still here"));
    for (const auto& l : carol.lines()) EXPECT_NE(l, "host");

    carol.close_stdin();
    EXPECT_EQ(carol.wait_exit(), 0);
    bob.wait_line(kPrefix + " 1/ 50　HOST");
    close_window(x, bob.window());
    EXPECT_EQ(bob.wait_exit(), 0);
    fs::remove_all(root);
}

}  // namespace
