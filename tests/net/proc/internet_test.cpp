// Sessions across the internet: homes behind routers that masquerade, one of which maps ports
// on request. Needs root and `ip netns`; skipped otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "lan.h"
#include "net/port_mapper.h"

namespace {

using namespace std::chrono_literals;

// The rule home A's router holds for a mapping of `port` to the host.
bool forwards(const Internet& net, const char* protocol, uint16_t port) {
    std::string rules = net.router_a_ruleset();
    // miniupnpd matches the protocol by its number in the IP header.
    std::string number = std::string(protocol) == "tcp" ? "0x6" : "0x11";
    return rules.find(number + " th dport " + std::to_string(port) +
                      " dnat ip to 192.168.1.2:" + std::to_string(port)) != std::string::npos;
}

TEST(PortMapper, MapsOnTheHomeRouterKeepsTheLeaseAndRemovesItAgain) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    constexpr uint16_t kTcp = 24714, kUdp = 24713;
    for (bool upnp : {true, false}) {
        SCOPED_TRACE(upnp ? "UPnP-IGD" : "NAT-PMP");
        Internet net(upnp);
        if (!net.ok()) GTEST_SKIP() << "network namespaces or miniupnpd are not available here";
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
            EXPECT_TRUE(forwards(net, "tcp", kTcp)) << net.router_a_ruleset();
            EXPECT_TRUE(forwards(net, "udp", kUdp)) << net.router_a_ruleset();
            std::this_thread::sleep_for(5s);  // past the lease: only a renewal keeps it
            EXPECT_TRUE(forwards(net, "tcp", kTcp)) << net.router_a_log();
            EXPECT_TRUE(mapper.mapping());
        }
        EXPECT_FALSE(forwards(net, "tcp", kTcp)) << "still mapped after the mapper went";
        EXPECT_FALSE(forwards(net, "udp", kUdp));
    }
}

TEST(PortMapper, GivesUpQuietlyBehindARouterThatMapsNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    Internet net;
    if (!net.ok()) GTEST_SKIP() << "network namespaces or miniupnpd are not available here";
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

}  // namespace
