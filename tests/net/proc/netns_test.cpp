// LAN discovery between two machines: two network namespaces joined by a veth pair, a host in
// one and a searching member in the other. Needs root and `ip netns`; skipped otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "lan.h"
#include "net_peer.h"
#include "peer_session.h"
#include "tests/support/child_process.h"
#include "tests/support/veth_pair.h"

namespace {

// Any port will do in a namespace of the test's own.
constexpr uint16_t kDiscoveryPortInTests = 24713;

void find_join_and_talk(bool ipv4) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    VethPair pair("qn", ipv4 ? VethPair::Family::ipv4 : VethPair::Family::ipv6_link_local);
    if (!pair.ok()) GTEST_SKIP() << "ip netns is not available here";

    // The TCP/IP provider with a blank host searches the LAN on the default discovery port.
    PeerSession s({"--provider", "tcp", "--host", ""});
    ASSERT_FALSE(s.start("create", pair.exec_in(0)).id.empty()) << "the host did not come up";
    auto& member = s.start("join", pair.exec_in(1));
    auto found = member.process->wait_for("found", "", kSetupDeadline);
    ASSERT_TRUE(found) << "the session was not found across the veth pair:\nhost:\n"
                       << s.peers[0].process->transcript() << "member:\n"
                       << member.process->transcript();
    std::printf("LAN search across namespaces (%s): found after %s ms\n",
                ipv4 ? "IPv4" : "IPv6 link-local only", found->rest.c_str());
    ASSERT_FALSE(member.id.empty()) << "the member did not join";
    ASSERT_TRUE(s.peers[0].process->wait_for("create", member.id, kSetupDeadline));

    s.peers[0].process->command("send hello over the wire");
    EXPECT_TRUE(
        member.process->wait_for("msg", s.peers[0].id + " hello over the wire", kSetupDeadline));
    member.process->command("send and back");
    EXPECT_TRUE(s.peers[0].process->wait_for("msg", member.id + " and back", kSetupDeadline));
    EXPECT_EQ(s.quit_all(), "");
}

// A machine with loopback only, where copies of the chat share the discovery port: a request
// to the machine's address reaches one copy, a member bound last, and every session on the
// machine must still answer.
TEST(LoopbackOnly, ANamedHostIsFoundWhicheverCopyGetsTheRequest) {
    LoopbackMachine machine("l");
    if (!machine.ok()) GTEST_SKIP() << "needs root and ip netns";
    const auto in_ns = machine.exec_in();
    const std::string port = std::to_string(kDiscoveryPortInTests);
    for (const std::string provider : {"tcp", "local"}) {
        PeerSession s({"--provider", provider, "--port", port}, in_ns);
        ASSERT_FALSE(s.start("create").id.empty()) << provider << ": the host did not come up";
        ASSERT_TRUE(s.add_member()) << provider << ": the member did not join";
        PeerSession named({"--provider", "tcp", "--port", port, "--host", "127.0.0.1:" + port,
                           "--search-ms", "2000"},
                          in_ns);
        auto& searcher = named.start("join");
        EXPECT_FALSE(searcher.id.empty())
            << provider << ": the session was not found by the machine's address:\n"
            << searcher.process->transcript();
        EXPECT_EQ(named.quit_all(), "");
        EXPECT_EQ(s.quit_all(), "");
    }
}

// A search as the chat runs it (netpeer "search") on machine `searcher`, for `host` ("" is the
// LAN): the addresses of the sessions it listed, once it has checked that the search ended,
// listed each session once and made its time-out call once and last.
std::multiset<std::string> search_from(const Lan& lan, int searcher, const std::string& host) {
    auto argv = lan.exec_in(searcher);
    argv.insert(argv.end(), {NETPEER_PATH, "--provider", "tcp", "--host", host, "search"});
    NetPeer p(argv);
    EXPECT_TRUE(p.wait_for("searched", "", kSetupDeadline)) << "the search did not end";
    EXPECT_EQ(p.wait_exit(kSetupDeadline), 0);
    std::multiset<std::string> addresses;
    std::set<std::string> instances;
    int time_outs = 0;
    for (const auto& l : p.lines([](const PeerLine&) { return true; })) {
        if (l.word == "session") {
            EXPECT_EQ(time_outs, 0) << "listed after the time-out call: " << l.rest;
            std::istringstream in(l.rest);
            std::string instance, address;
            in >> instance >> address;
            EXPECT_TRUE(instances.insert(instance).second) << "twice: " << l.rest;
            addresses.insert(address);
        } else if (l.word == "timedout") {
            ++time_outs;
        } else if (l.word == "searched") {
            EXPECT_EQ(time_outs, 1) << "the search returned before its time-out call";
        }
    }
    EXPECT_EQ(time_outs, 1);
    if (::testing::Test::HasFailure()) std::printf("%s", p.transcript().c_str());
    return addresses;
}

// The default time-out ends a search once the answers stop: it must still list every session
// that answers, from several machines and from two copies on one machine, whether the LAN or
// one named machine is searched.
TEST(LanDiscovery, ASearchListsEverySessionThatAnswersAndEnds) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    Lan lan(4);
    if (!lan.ok()) GTEST_SKIP() << "ip netns or bridges are not available here";
    std::vector<std::unique_ptr<PeerSession>> sessions;
    for (int machine : {0, 1, 2, 2}) {
        sessions.push_back(std::make_unique<PeerSession>(
            std::vector<std::string>{"--provider", "tcp", "--host", ""}, lan.exec_in(machine)));
        ASSERT_FALSE(sessions.back()->start("create").id.empty()) << "machine " << machine;
    }
    const struct {
        std::string host;
        std::multiset<std::string> listed;
    } cases[] = {
        {"", {"10.232.0.1", "10.232.0.2", "10.232.0.3", "10.232.0.3"}},
        {"10.232.0.3", {"10.232.0.3", "10.232.0.3"}},
        {"10.232.0.1", {"10.232.0.1"}},
        {"10.232.0.9", {}},  // nobody there: the search runs out
    };
    for (const auto& c : cases) EXPECT_EQ(search_from(lan, 3, c.host), c.listed) << c.host;
    for (auto& s : sessions) EXPECT_EQ(s->quit_all(), "");
}

TEST(LanDiscovery, FindsJoinsAndTalksAcrossNamespacesOverIpv4) { find_join_and_talk(true); }

TEST(LanDiscovery, FindsJoinsAndTalksOverIpv6LinkLocalOnly) { find_join_and_talk(false); }

}  // namespace
