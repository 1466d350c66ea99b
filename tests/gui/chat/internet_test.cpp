// quillo across the internet: a host at home A behind a router that maps ports on request, a
// member on the internet, and quillo itself at home B behind a router that maps nothing. quillo
// finds the place by home A's public address alone. Needs root and `ip netns`; skipped
// otherwise.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/timings.h"
#include "tests/net/proc/lan.h"
#include "tests/support/harness.h"
#include "tests/support/peer_process.h"

namespace fs = std::filesystem;
using namespace harness;
using namespace std::chrono_literals;

namespace {

std::unique_ptr<PeerProcess> chatpeer(const Internet& net, Internet::Machine where,
                                      std::vector<std::string> args) {
    std::vector<std::string> argv = net.exec_in(where);
    argv.insert(argv.end(), {"/usr/bin/env", CHATPEER_PATH, "--provider", "tcp"});
    argv.insert(argv.end(), args.begin(), args.end());
    auto peer = std::make_unique<PeerProcess>(argv);
    const std::string ready = wait_chatpeer_start(*peer);
    EXPECT_TRUE(ready.starts_with("ready ")) << ready << "\n" << peer->transcript();
    return peer;
}

TEST(InternetChat, QuilloAtHomeChatsWithAHostInAnotherHomeAndAPlayerOutside) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    Internet net;
    if (!net.ok()) GTEST_SKIP() << "no namespaces or no miniupnpd here: " << net.router_a_log();
    const std::string address = Internet::public_address(Internet::router_a);

    auto ann = chatpeer(net, Internet::home_a, {"--name", "ann", "--colour", "2", "--create"});
    ASSERT_TRUE(wait_until([&] {
        return net.router_a_forwards("tcp", net::kDiscoveryPort) &&
               net.router_a_forwards("udp", net::kDiscoveryPort);
    })) << net.router_a_ruleset();
    // The host says what to give friends: the router's public address first, then its LAN's.
    EXPECT_TRUE(ann->wait_exact("reach " + address + " 192.168.1.2")) << ann->transcript();
    auto otto = chatpeer(net, Internet::outside,
                         {"--name", "otto", "--colour", "6", "--host", address, "--join"});
    ASSERT_TRUE(otto->wait_exact(kPrefix + " 2/ 50"));

    XServer x;
    const fs::path root = temp_folder("internet");
    Quillo bob(x, root / "bob", std::to_string(net::kDiscoveryPort));
    bob.run_in(net.exec_in(Internet::home_b));
    std::ofstream(bob.prog() / "color.det") << "13\n";  // red
    bob.start();
    bob.setup("bob", Quillo::Provider::tcp, address);
    ASSERT_EQ(bob.wait_line("sessions "), "sessions 1") << "the place was not found by its address";
    bob.join();
    EXPECT_EQ(bob.wait_line(kPrefix), kPrefix + " 3/ 50");
    EXPECT_TRUE(ann->wait_exact(kPrefix + " 3/ 50　HOST"));
    EXPECT_TRUE(otto->wait_exact(kPrefix + " 3/ 50"));

    bob.say("hello from home B");
    EXPECT_TRUE(ann->wait_exact("line [13] bob >hello from home B"));
    EXPECT_TRUE(otto->wait_exact("line [13] bob >hello from home B"));
    ann->write_line("hello from home A");
    bob.wait_line("line 2 #0000ff ann >hello from home A");
    otto->write_line("hello from outside");
    bob.wait_line("line 6 #008000 otto >hello from outside");
    screenshot(x, shot_dir(root) / "chat-internet.png");

    // The host's home loses power: otto joined first and takes over, bob follows it.
    ann->signal(SIGKILL);
    EXPECT_TRUE(otto->wait_exact("host"));
    EXPECT_TRUE(wait_until([&] { return last_caption(bob) == kPrefix + " 2/ 50"; }))
        << last_caption(bob);
    bob.say("still here");
    EXPECT_TRUE(otto->wait_exact("line [13] bob >still here"));
    otto->write_line("me too");
    bob.wait_line("line 6 #008000 otto >me too");

    otto->close_stdin();
    EXPECT_EQ(otto->wait_exit(), 0);
    bob.wait_line(kPrefix + " 1/ 50　HOST");
    close_window(x, bob.window());
    EXPECT_EQ(bob.wait_exit(), 0);
    fs::remove_all(root);
}

}  // namespace
