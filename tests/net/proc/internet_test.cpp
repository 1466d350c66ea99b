// Sessions across the internet: homes behind routers that masquerade, one of which maps ports
// on request. Needs root and `ip netns`; skipped otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "capture.h"
#include "lan.h"
#include "net/port_mapper.h"
#include "net/timings.h"
#include "peer_session.h"
#include "tests/support/child_process.h"

namespace {

using namespace std::chrono_literals;

// Where miniupnpd is installed the namespaces and the router must come up (a failure);
// elsewhere the test is skipped.
bool missing_router(const Internet& net) {
    if (net.ok()) return false;
    EXPECT_FALSE(std::filesystem::exists("/usr/sbin/miniupnpd"))
        << "the namespaces or the router did not come up: " << net.router_a_log();
    return true;
}

TEST(PortMapper, MapsOnTheHomeRouterKeepsTheLeaseAndRemovesItAgain) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    constexpr uint16_t kTcp = 24714, kUdp = 24713;
    for (bool upnp : {true, false}) {
        SCOPED_TRACE(upnp ? "UPnP-IGD" : "NAT-PMP");
        Internet net(upnp);
        if (missing_router(net)) GTEST_SKIP() << "miniupnpd is not installed here";
        {
            InNamespace home(net.ns(Internet::home_a));
            ASSERT_TRUE(home.ok());
            // A short lease, renewed at half of it.
            net::PortMapper mapper(kTcp, kUdp, 3s);
            ASSERT_TRUE(mapper.wait_first_try(10s));
            auto m = mapper.mapping();
            ASSERT_TRUE(m) << net.router_a_log();
            EXPECT_EQ(m->external.to_string(), Internet::public_address(Internet::router_a));
            EXPECT_EQ(m->tcp_port, kTcp);
            EXPECT_EQ(m->udp_port, kUdp);
            EXPECT_TRUE(net.router_a_forwards("tcp", kTcp)) << net.router_a_ruleset();
            EXPECT_TRUE(net.router_a_forwards("udp", kUdp)) << net.router_a_ruleset();
            std::this_thread::sleep_for(5s);  // past the lease: only a renewal keeps it
            EXPECT_TRUE(net.router_a_forwards("tcp", kTcp)) << net.router_a_log();
            EXPECT_TRUE(mapper.mapping());
        }
        // The removal is left to a worker of its own, which nobody waits for.
        EXPECT_TRUE(eventually(
            [&] {
                return !net.router_a_forwards("tcp", kTcp) && !net.router_a_forwards("udp", kUdp);
            },
            5s))
            << "still mapped after the mapper went: " << net.router_a_ruleset();
    }
}

// A router that grants only a range of its own ports (as a shared IPv4 line's does): the mapper
// takes a port it grants, over either protocol, and says which. (Over NAT-PMP, miniupnpd looks
// for an allowed port upward from the one asked, a few hundred a second, and again for every
// repeat of the request that arrives meanwhile: the range begins 46 ports above ours.)
TEST(PortMapper, TakesThePortThatARouterRefusingOursGrants) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    constexpr uint16_t kTcp = 24714, kUdp = 24713, kFirst = 24760, kLast = 24859;
    for (bool upnp : {true, false}) {
        SCOPED_TRACE(upnp ? "UPnP-IGD" : "NAT-PMP");
        Internet net(upnp, std::to_string(kFirst) + "-" + std::to_string(kLast));
        if (missing_router(net)) GTEST_SKIP() << "miniupnpd is not installed here";
        InNamespace home(net.ns(Internet::home_a));
        ASSERT_TRUE(home.ok());
        net::PortMapper mapper(kTcp, kUdp);
        ASSERT_TRUE(mapper.wait_first_try(20s));
        auto m = mapper.mapping();
        ASSERT_TRUE(m) << net.router_a_log();
        for (uint16_t port : {m->tcp_port, m->udp_port}) {
            EXPECT_GE(port, kFirst);
            EXPECT_LE(port, kLast);
        }
        EXPECT_TRUE(net.router_a_forwards("tcp", m->tcp_port, kTcp)) << net.router_a_ruleset();
        EXPECT_TRUE(net.router_a_forwards("udp", m->udp_port, kUdp)) << net.router_a_ruleset();
    }
}

TEST(PortMapper, GivesUpQuietlyBehindARouterThatMapsNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    Internet net;
    if (missing_router(net)) GTEST_SKIP() << "miniupnpd is not installed here";
    InNamespace home(net.ns(Internet::home_b));
    ASSERT_TRUE(home.ok());
    auto start = std::chrono::steady_clock::now();
    {
        net::PortMapper mapper(24714, 24713);
        ASSERT_TRUE(mapper.wait_first_try(10s));
        EXPECT_FALSE(mapper.mapping());
    }
    // Both protocols asked, each within its bound, and leaving does not wait for a retry.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Every player maps its port, a member as well as the host; a router that restarts and forgets
// every mapping has it back within a minute; leaving removes it.
TEST(Internet, AMemberMapsItsPortKeepsItAcrossARouterRestartAndRemovesItOnLeaving) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    Internet net;
    if (missing_router(net)) GTEST_SKIP() << "miniupnpd is not installed here";
    PeerSession s({"--provider", "tcp", "--host", Internet::public_address(Internet::outside),
                   "--search-ms", "3000"});
    TranscriptsOnFailure transcripts(s);
    ASSERT_FALSE(s.start("create", net.exec_in(Internet::outside)).id.empty());
    ASSERT_TRUE(s.add_member(net.exec_in(Internet::home_a)));
    auto forwarded = [&] {
        return net.router_a_forwards("tcp", net::kDiscoveryPort) &&
               net.router_a_forwards("udp", net::kDiscoveryPort);
    };
    ASSERT_TRUE(eventually(forwarded, 15s)) << net.router_a_ruleset();

    ASSERT_TRUE(net.restart_router_a()) << net.router_a_log();
    ASSERT_FALSE(net.router_a_forwards("tcp", net::kDiscoveryPort)) << net.router_a_ruleset();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually(forwarded, net::kPortMapCheck + 15s)) << net.router_a_ruleset();
    std::printf("mapped again %.1f s after the router restarted\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());

    EXPECT_EQ(s.quit_all(), "");
    EXPECT_TRUE(eventually([&] { return !net.router_a_forwards("tcp", net::kDiscoveryPort); }, 5s))
        << "still mapped after the member left: " << net.router_a_ruleset();
}

// Every peer still there hears a line from each of the others.
void every_line_reaches_every_player(PeerSession& s, const std::string& round) {
    for (size_t from = 0; from < s.peers.size(); ++from) {
        if (s.peers[from].gone) continue;
        std::string text = round + " from " + std::to_string(from);
        s.peers[from].process->command("send " + text);
        for (size_t to = 0; to < s.peers.size(); ++to) {
            if (to == from || s.peers[to].gone) continue;
            EXPECT_TRUE(
                s.peers[to].process->wait_for("msg", s.peers[from].id + " " + text, kSetupDeadline))
                << "peer " << to << " missed: " << text;
        }
    }
}

// Nothing that players say, nor the session's name, crosses the wire in clear; the search
// requests do (their magic is the check that the capture saw the session's traffic at all).
void nothing_in_clear(PacketCapture& wire, const std::vector<std::string>& said) {
    wire.stop();
    EXPECT_TRUE(wire.contains("QLDS")) << wire.frames() << " frames captured";
    EXPECT_GT(wire.frames(), 50u);
    EXPECT_FALSE(wire.contains("Quillo:Ver1.2"));
    for (const auto& text : said) EXPECT_FALSE(wire.contains(text)) << text;
}

std::vector<std::string> lines_said(const PeerSession& s, const std::vector<std::string>& rounds) {
    std::vector<std::string> said;
    for (const auto& round : rounds)
        for (size_t from = 0; from < s.peers.size(); ++from)
            said.push_back(round + " from " + std::to_string(from));
    return said;
}

// A host at home A (whose router maps ports), a member on the internet and a member at home B
// (whose router maps nothing): both members find the session by home A's public address, and
// everyone hears everyone. When the host goes, the oldest member takes over. A capture on the
// internet finds none of it in clear.
TEST(Internet, PlayersInTwoHomesAndOutsideChatThroughOnePortAndOutliveTheHost) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    Internet net;
    if (missing_router(net)) GTEST_SKIP() << "miniupnpd is not installed here";
    PacketCapture wire(net.internet_ns(), "");
    ASSERT_TRUE(wire.ok());
    const std::string address = Internet::public_address(Internet::router_a);
    PeerSession s({"--provider", "tcp", "--host", address, "--search-ms", "3000"});
    TranscriptsOnFailure transcripts(s);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_FALSE(s.start("create", net.exec_in(Internet::home_a)).id.empty());
    // The place is there before the router has been asked, and the mapping follows.
    std::printf(
        "place created in %.0f ms\n",
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    bool mapped = false;
    for (int i = 0; i < 200 && !mapped; ++i) {
        mapped = net.router_a_forwards("tcp", net::kDiscoveryPort) &&
                 net.router_a_forwards("udp", net::kDiscoveryPort);
        if (!mapped) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(mapped) << net.router_a_ruleset();

    // The member outside joins first: it is the oldest member, and reachable by the one after.
    ASSERT_TRUE(s.add_member(net.exec_in(Internet::outside))) << "outside did not join";
    ASSERT_TRUE(s.add_member(net.exec_in(Internet::home_b))) << "home B did not join";
    every_line_reaches_every_player(s, "hello");

    s.kill(0);
    EXPECT_TRUE(s.peers[1].process->wait_for("host", "", kSetupDeadline));
    EXPECT_TRUE(s.peers[2].process->wait_for("destroy", s.peers[0].id, kSetupDeadline));
    every_line_reaches_every_player(s, "after");
    EXPECT_EQ(s.quit_all(), "");
    nothing_in_clear(wire, lines_said(s, {"hello", "after"}));
}

// The same on one machine's loopback, where every copy of the chat shares the port.
TEST(OnTheWire, NoChatLineCrossesLoopbackInClear) {
    LoopbackMachine machine("w");
    if (!machine.ok()) GTEST_SKIP() << "needs root and ip netns";
    PacketCapture wire(machine.ns(), "lo");
    ASSERT_TRUE(wire.ok());
    PeerSession s({"--provider", "tcp", "--port", std::to_string(net::kDiscoveryPort)},
                  machine.exec_in());
    TranscriptsOnFailure transcripts(s);
    ASSERT_FALSE(s.start("create").id.empty());
    ASSERT_TRUE(s.add_member());
    ASSERT_TRUE(s.add_member());
    every_line_reaches_every_player(s, "a line on loopback");
    EXPECT_EQ(s.quit_all(), "");
    nothing_in_clear(wire, lines_said(s, {"a line on loopback"}));
}

}  // namespace
