// LAN discovery between two machines: two network namespaces joined by a veth pair, a host in
// one and a searching member in the other. Needs root and `ip netns`; skipped otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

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
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    const std::string ns = "qn" + std::to_string(getpid()) + "l";
    if (sh("ip netns add " + ns) != 0) GTEST_SKIP() << "ip netns is not available here";
    struct Cleanup {
        std::string ns;
        ~Cleanup() { sh("ip netns del " + ns); }
    } cleanup{ns};
    ASSERT_EQ(sh("ip -n " + ns + " link set lo up"), 0);
    const std::vector<std::string> in_ns = {"ip", "netns", "exec", ns};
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

TEST(LanDiscovery, FindsJoinsAndTalksAcrossNamespacesOverIpv4) { find_join_and_talk(true); }

TEST(LanDiscovery, FindsJoinsAndTalksOverIpv6LinkLocalOnly) { find_join_and_talk(false); }

}  // namespace
