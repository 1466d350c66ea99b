// Sessions across the internet: homes behind routers that masquerade, one of which maps ports
// on request. Needs root and `ip netns`; skipped otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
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

// ---- the homes people have: three players in each set-up ----

// What the host says its friends should type into the host box, best first: the last answer to
// "reach". Empty when its netpeer gives none (an older build's).
std::vector<std::string> host_gives(NetPeer& host) {
    auto said = [&] { return host.lines([](const PeerLine& l) { return l.word == "reach"; }); };
    const size_t before = said().size();
    host.command("reach");
    std::vector<std::string> out;
    if (!eventually([&] { return said().size() > before; }, 2s)) return out;
    std::istringstream words(said().back().rest);
    for (std::string w; words >> w;) out.push_back(w);
    return out;
}

// An address for friends elsewhere: a public IPv4 address (with the router's port) or a global
// IPv6 one, not the LAN's.
bool for_the_internet(const std::string& given) {
    return given.starts_with("25.") || given.starts_with("2001:") || given.starts_with("[2001:");
}

struct Setting {
    const char* name;
    Internet::Options net;
    // Who joins, in turn, by the address the host gives.
    std::vector<Internet::Machine> joiners;
    // Home A's router restarts once they have talked: a newcomer outside still finds the place.
    bool router_restarts = false;
};

std::ostream& operator<<(std::ostream& o, const Setting& s) { return o << s.name; }

class Homes : public ::testing::TestWithParam<Setting> {};

// The host at home A gives its friends the first address it names; every joiner types it, finds
// the place, joins, and every line reaches every player. When the host is killed, the oldest
// takes over and every line still reaches every player. Each step's time is printed for the
// table of set-ups ("setup <name> | <step> <ms>").
TEST_P(Homes, PlayersFindThePlaceByTheAddressTheHostGivesJoinAndOutliveTheHost) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    const Setting& setup = GetParam();
    Internet net(setup.net);
    if (missing_router(net)) GTEST_SKIP() << "miniupnpd is not installed here";
    const bool ipv6 = setup.net.line == Internet::Line::shared_ipv4;
    PeerSession s({"--provider", "tcp", "--search-ms", "3000"});
    TranscriptsOnFailure transcripts(s);
    auto report = [&](const std::string& step, double ms) {
        std::printf("setup %s | %s %.0f\n", setup.name, step.c_str(), ms);
    };
    auto ms_since = [](std::chrono::steady_clock::time_point t0) {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
            .count();
    };
    ASSERT_FALSE(s.start("create", net.exec_in(Internet::home_a)).id.empty());
    auto& host = *s.peers[0].process;
    // Once the router has answered, the host names an address the internet reaches. An older
    // netpeer names none: then what its README said to give, the router's public address (or,
    // on a shared IPv4 line, the host's IPv6 one), once the router holds a rule for it.
    std::string given;
    const auto t0 = std::chrono::steady_clock::now();
    eventually(
        [&] {
            auto gives = host_gives(host);
            if (gives.empty()) {
                given = ipv6 ? Internet::ipv6_address(Internet::home_a)
                             : Internet::public_address(Internet::router_a);
                return net.router_a_log().find(ipv6 ? "AddPinhole" : "192.168.1.2") !=
                           std::string::npos ||
                       net.router_a_ruleset().find("dnat ip to 192.168.1.2") != std::string::npos;
            }
            given = gives.front();
            // An IPv6 address is the host's own from the start; the router's firewall lets
            // friends in once it has opened the pinholes.
            return for_the_internet(given) &&
                   (!ipv6 || net.router_a_log().find("AddPinhole") != std::string::npos);
        },
        20s);
    report("given " + given, ms_since(t0));
    ASSERT_TRUE(for_the_internet(given)) << given;

    for (Internet::Machine m : setup.joiners) {
        const auto t = std::chrono::steady_clock::now();
        ASSERT_TRUE(s.add_member(net.exec_in(m), {"--host", given}))
            << "machine " << m << " did not join by " << given;
        report("joined " + std::to_string(m), ms_since(t));
    }
    every_line_reaches_every_player(s, "hello");

    if (setup.router_restarts) {
        ASSERT_TRUE(net.restart_router_a()) << net.router_a_log();
        const auto t = std::chrono::steady_clock::now();
        // Each try searches for 3 s and ends when nothing answers; the mapping is back within a
        // check of the host's.
        const bool joined = eventually(
            [&] {
                auto& p = s.start("join", net.exec_in(Internet::outside), {"--host", given});
                p.gone = p.id.empty();
                return !p.gone;
            },
            net::kPortMapCheck + 20s);
        ASSERT_TRUE(joined) << "a newcomer did not find the place after the router restarted";
        report("newcomer after the restart", ms_since(t));
        every_line_reaches_every_player(s, "restarted");
    }

    s.kill(0);
    const auto t = std::chrono::steady_clock::now();
    EXPECT_TRUE(s.peers[1].process->wait_for("host", "", kSetupDeadline));
    report("took over", ms_since(t));
    for (size_t i = 2; i < s.peers.size(); ++i) {
        if (s.peers[i].gone) continue;
        EXPECT_TRUE(s.peers[i].process->wait_for("destroy", s.peers[0].id, kSetupDeadline));
    }
    every_line_reaches_every_player(s, "after");
    EXPECT_EQ(s.quit_all(), "");
}

using Line = Internet::Line;
const Setting kHomes[] = {
    {"UPnP router, IPv4 only", {Line::upnp, "1024-65535"}, {Internet::outside, Internet::home_b}},
    {"NAT-PMP router", {Line::natpmp, "1024-65535"}, {Internet::outside, Internet::home_b}},
    {"shared IPv4 line, IPv6 pinholes",
     {Line::shared_ipv4, "1024-65535"},
     {Internet::outside, Internet::home_b}},
    {"router allowing only ports 24760-24859",
     {Line::upnp, "24760-24859"},
     {Internet::outside, Internet::home_b}},
    // The router forwards only what comes from the internet: a friend at home who types the
    // public address is not let back in.
    {"no hairpin, a friend at home types the public address",
     {Line::upnp, "1024-65535"},
     {Internet::outside, Internet::home_a2}},
    {"router restart", {Line::upnp, "1024-65535"}, {Internet::outside, Internet::home_b}, true},
};
INSTANTIATE_TEST_SUITE_P(SetUps, Homes, ::testing::ValuesIn(kHomes),
                         [](const auto& info) { return "row" + std::to_string(info.index); });

// Home B joins before the player outside, who cannot dial it: the pair talks through the host.
// When the host goes, the relayed pair must be taken over by the next host, which today's
// engine does not do (a relayed member never dials the new host); it waits for the session
// core, where the relay outlives its host and the older player dials the newer.
const Setting kRelayed[] = {
    {"relayed pair, home B joins first",
     {Line::upnp, "1024-65535"},
     {Internet::home_b, Internet::outside}},
};
INSTANTIATE_TEST_SUITE_P(DISABLED_WaitsForTheSessionCore, Homes, ::testing::ValuesIn(kRelayed),
                         [](const auto& info) { return "row" + std::to_string(info.index); });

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
