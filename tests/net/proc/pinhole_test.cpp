// IPv6 pinholes: a home behind a router whose firewall drops what nobody inside asked for, and
// whose IPv4 side is "not connected", as on a line that shares its IPv4 address (MAP-E,
// DS-Lite). Needs root, `ip netns` and miniupnpd; skipped otherwise (failed where miniupnpd is
// installed but does not come up).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "lan.h"
#include "net/port_mapper.h"
#include "peer_session.h"
#include "tests/support/child_process.h"
#include "tests/support/peer_process.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kHome = "2001:db8:1::2";
constexpr uint16_t kTcp = 24714, kUdp = 24713;

// Home A behind a router whose IPv4 side is "not connected" and whose firewall drops what
// nobody inside asked for; the outside machine on the internet.
Internet::Options shared_ipv4_line() { return {Internet::Line::shared_ipv4, "1024-65535"}; }

// A socket of `type` made in namespace `ns` (bound to [::]:port when port is not 0).
int socket_in(const std::string& ns, int type, uint16_t port) {
    InNamespace in(ns);
    int fd = socket(AF_INET6, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || port == 0) return fd;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
        (type == SOCK_STREAM && listen(fd, 4) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether TCP to the home's port, and a datagram to its UDP one, get in from outside.
struct Reach {
    bool tcp = false, udp = false;
};
Reach reach_home_from(const std::string& outside, int udp_socket) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    inet_pton(AF_INET6, kHome, &to.sin6_addr);
    Reach r;
    int c = socket_in(outside, SOCK_STREAM, 0);
    to.sin6_port = htons(kTcp);
    connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{c, POLLOUT, 0};
    int error = 0;
    socklen_t len = sizeof error;
    r.tcp = poll(&p, 1, 1000) == 1 && getsockopt(c, SOL_SOCKET, SO_ERROR, &error, &len) == 0 &&
            error == 0;
    close(c);
    int u = socket_in(outside, SOCK_DGRAM, 0);
    to.sin6_port = htons(kUdp);
    sendto(u, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(u);
    pollfd q{udp_socket, POLLIN, 0};
    char b[8];
    r.udp = poll(&q, 1, 1000) == 1 && recv(udp_socket, b, sizeof b, 0) == 1;
    return r;
}

TEST(Pinholes, OpenTheFirewallForOurPortWhileTheIpv4SideIsNotConnected) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    Internet net(shared_ipv4_line());
    if (missing_router(net)) GTEST_SKIP() << "miniupnpd is not installed here";
    int listener = socket_in(net.ns(Internet::home_a), SOCK_STREAM, kTcp);
    int datagrams = socket_in(net.ns(Internet::home_a), SOCK_DGRAM, kUdp);
    ASSERT_GE(listener, 0);
    ASSERT_GE(datagrams, 0);
    Reach before = reach_home_from(net.ns(Internet::outside), datagrams);
    ASSERT_FALSE(before.tcp || before.udp) << "the router lets unasked traffic in";
    {
        InNamespace home(net.ns(Internet::home_a));
        ASSERT_TRUE(home.ok());
        net::PortMapper mapper(kTcp, kUdp);
        ASSERT_TRUE(mapper.wait_first_try(30s));
        EXPECT_FALSE(mapper.mapping()) << "an IPv4 mapping on a router without IPv4";
        Reach open = reach_home_from(net.ns(Internet::outside), datagrams);
        EXPECT_TRUE(open.tcp) << net.router_a_log();
        EXPECT_TRUE(open.udp) << net.router_a_log();
    }
    // Leaving closes them again (a worker of its own does, a moment later).
    EXPECT_TRUE(eventually(
        [&] {
            Reach r = reach_home_from(net.ns(Internet::outside), datagrams);
            return !r.tcp && !r.udp;
        },
        10s))
        << net.router_a_log();
    close(listener);
    close(datagrams);
}

// A player outside finds the place by the host's IPv6 address and joins through the pinholes;
// every line reaches every player.
TEST(Pinholes, LetAPlayerOutsideFindAndJoinAPlaceByTheHostsIpv6Address) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    Internet net(shared_ipv4_line());
    if (missing_router(net)) GTEST_SKIP() << "miniupnpd is not installed here";
    PeerSession s({"--provider", "tcp", "--host", kHome, "--search-ms", "3000"});
    TranscriptsOnFailure transcripts(s);
    ASSERT_FALSE(s.start("create", {"ip", "netns", "exec", net.ns(Internet::home_a)}).id.empty());
    // The place is there at once; the pinholes follow.
    ASSERT_TRUE(
        eventually([&] { return net.router_a_log().find("AddPinhole") != std::string::npos; }, 20s))
        << net.router_a_log();
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(s.add_member({"ip", "netns", "exec", net.ns(Internet::outside)}))
        << net.router_a_log();
    std::printf(
        "joined from outside in %.0f ms\n",
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    for (size_t from = 0; from < 2; ++from) {
        std::string text = "line from " + std::to_string(from);
        s.peers[from].process->command("send " + text);
        EXPECT_TRUE(s.peers[1 - from].process->wait_for("msg", s.peers[from].id + " " + text,
                                                        kSetupDeadline))
            << text;
    }
    EXPECT_EQ(s.quit_all(), "");
}

}  // namespace
