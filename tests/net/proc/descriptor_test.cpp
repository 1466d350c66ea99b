// A host at its descriptor limit, flooded with connections from many addresses that connect
// again as soon as they are dropped: it makes keys for few of them, and a real player still
// gets in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "floods.h"
#include "net/timings.h"
#include "peer_session.h"

namespace {

using std::chrono::milliseconds;

TEST(DescriptorLimit, TheHostWaitsInsteadOfSpinningAndARealPlayerGetsIn) {
    const uint16_t discovery = free_udp_port();
    PeerSession s({"--provider", "local", "--port", std::to_string(discovery)});
    // The usual limit, which a flood from 300 addresses reaches.
    auto& host = s.start("create", {"prlimit", "--nofile=1024:1024"});
    ASSERT_FALSE(host.id.empty()) << host.process->transcript();
    const uint16_t port = session_port(discovery);
    ASSERT_NE(port, 0);

    // Far more connections than the host has descriptors, from 300 addresses, none above the
    // most one address may hold.
    ConnectionFlood flood(port, loopback_sources(0x7F000101, 300),
                          int(net::kMaxUnadmittedPerAddress));
    std::this_thread::sleep_for(milliseconds(1500));
    const double cpu0 = cpu_seconds(host.process->pid());
    const auto t0 = std::chrono::steady_clock::now();
    const uint64_t reconnects0 = flood.connects(), keyed0 = flood.keyed();
    std::this_thread::sleep_for(milliseconds(2000));
    const double busy =
        (cpu_seconds(host.process->pid()) - cpu0) /
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const uint64_t keyed = flood.keyed() - keyed0;
    std::printf(
        "host at its descriptor limit: %.1f%% of a core, %llu reconnects, %llu keyed in 2 s\n",
        busy * 100, static_cast<unsigned long long>(flood.connects() - reconnects0),
        static_cast<unsigned long long>(keyed));
    // No spinning: a connection the host drops is made again at once, so the flood connects
    // as often as the host accepts.
    EXPECT_LE(flood.connects() - reconnects0, 2 * net::kMaxAcceptsPerSecond + net::kAcceptBurst +
                                                  300 * net::kMaxUnadmittedPerAddress);
    // Keys for a few of them, shared out, rather than for every connection it can take (what
    // that costs a core is measured in bench/stranger_bench).
    EXPECT_LE(double(keyed), most_allowed(300, 2 * net::kMaxRosterEntries, net::kConnectionInterval,
                                          double(net::kMaxHandshakesPerSecond), 2.0));

    // add_member may move the peers: the host is reached through the list again.
    ASSERT_TRUE(s.add_member()) << "host:\n"
                                << s.peers[0].process->transcript() << "member:\n"
                                << s.peers.back().process->transcript();
    EXPECT_EQ(s.quit_all(), "");
}

}  // namespace
