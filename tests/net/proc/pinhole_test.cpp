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
#include <filesystem>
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

// home (192.168.9.2 and 2001:db8:1::2) — router (LAN 192.168.9.1, 2001:db8:1::1; WAN
// 2001:db8:ff::1 and no IPv4) — outside (2001:db8:ff::2). The router forwards IPv6 only: what
// answers the home, and what its UPnP daemon's pinholes let in.
class Ipv6Home {
  public:
    Ipv6Home() : id_(std::to_string(getpid())), dir_("/tmp/q6" + id_ + "upnp") {
        if (geteuid() != 0) return;
        for (const char* m : {"h", "r", "o"}) {
            if (add_netns(ns(m)) != 0) return;
            made_.push_back(m);
        }
        auto in = [&](const char* m) { return "ip -n " + ns(m) + " "; };
        auto run = [&](const char* m, const std::string& c) {
            return sh("ip netns exec " + ns(m) + " " + c) == 0;
        };
        const std::string rules =
            "table inet filter {\n"
            "  chain forward { type filter hook forward priority 0; policy drop;\n"
            "    ct state established,related accept; iifname \"lan\" accept; jump miniupnpd; }\n"
            "  chain miniupnpd { }\n"
            "  chain prerouting { type nat hook prerouting priority -100;"
            " jump prerouting_miniupnpd; }\n"
            "  chain postrouting { type nat hook postrouting priority 100;"
            " jump postrouting_miniupnpd; }\n"
            "  chain prerouting_miniupnpd { }\n"
            "  chain postrouting_miniupnpd { }\n"
            "}\n";
        bool ok =
            sh("ip link add lan netns " + ns("r") + " type veth peer name eth0 netns " + ns("h")) ==
                0 &&
            sh("ip link add wan netns " + ns("r") + " type veth peer name eth0 netns " + ns("o")) ==
                0 &&
            sh(in("r") + "addr add 192.168.9.1/24 dev lan") == 0 &&
            sh(in("h") + "addr add 192.168.9.2/24 dev eth0") == 0 &&
            sh(in("r") + "addr add 2001:db8:1::1/64 dev lan nodad") == 0 &&
            sh(in("h") + "addr add " + std::string(kHome) + "/64 dev eth0 nodad") == 0 &&
            sh(in("r") + "addr add 2001:db8:ff::1/64 dev wan nodad") == 0 &&
            sh(in("o") + "addr add 2001:db8:ff::2/64 dev eth0 nodad") == 0;
        for (const char* m : {"h", "r", "o"}) {
            ok = ok && sh(in(m) + "link set lo up") == 0;
            for (const char* dev : {"lan", "wan", "eth0"}) sh(in(m) + "link set " + dev + " up");
        }
        ok = ok && sh(in("h") + "route add default via 192.168.9.1") == 0 &&
             sh(in("h") + "-6 route add default via 2001:db8:1::1") == 0 &&
             sh(in("o") + "-6 route add default via 2001:db8:ff::1") == 0 &&
             run("r", "sysctl -qw net.ipv6.conf.all.forwarding=1") &&
             sh("printf '%s' '" + rules + "' | ip netns exec " + ns("r") + " nft -f -") == 0 &&
             sh("mkdir -p " + dir_) == 0;
        if (!ok) return;
        std::string conf = dir_ + "/miniupnpd.conf";
        FILE* f = std::fopen(conf.c_str(), "w");
        if (!f) return;
        std::fprintf(f,
                     "ext_ifname=wan\nlistening_ip=lan\n"
                     "port=0\nenable_upnp=yes\nenable_natpmp=no\nsecure_mode=yes\n"
                     "uuid=3d3cec3a-8cf0-11e0-98ee-001a6b5d2f4e\nlease_file=%s/leases\n"
                     "allow 1024-65535 192.168.9.0/24 1024-65535\n"
                     "deny 0-65535 0.0.0.0/0 0-65535\n",
                     dir_.c_str());
        std::fclose(f);
        upnpd_ = std::make_unique<PeerProcess>(std::vector<std::string>{
            "ip", "netns", "exec", ns("r"), "sh", "-c",
            "exec /usr/sbin/miniupnpd -d -f " + conf + " -P " + dir_ + "/pid 2>" + dir_ + "/log"});
        ok_ = eventually([&] { return log().find("HTTP IPv6 address given") != std::string::npos; },
                         30s);
    }
    ~Ipv6Home() {
        upnpd_.reset();
        for (const auto& m : made_) sh("ip netns del " + ns(m.c_str()));
        sh("rm -rf " + dir_);
    }
    bool ok() const { return ok_; }
    std::string ns(const char* m) const { return "q6" + id_ + m; }
    std::string log() const { return output_of("cat " + dir_ + "/log 2>&1"); }

  private:
    std::string id_, dir_;
    std::vector<std::string> made_;
    std::unique_ptr<PeerProcess> upnpd_;
    bool ok_ = false;
};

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
    Ipv6Home net;
    if (!net.ok()) {
        EXPECT_FALSE(std::filesystem::exists("/usr/sbin/miniupnpd"))
            << "the namespaces or the router did not come up: " << net.log();
        GTEST_SKIP() << "miniupnpd is not installed here";
    }
    int listener = socket_in(net.ns("h"), SOCK_STREAM, kTcp);
    int datagrams = socket_in(net.ns("h"), SOCK_DGRAM, kUdp);
    ASSERT_GE(listener, 0);
    ASSERT_GE(datagrams, 0);
    Reach before = reach_home_from(net.ns("o"), datagrams);
    ASSERT_FALSE(before.tcp || before.udp) << "the router lets unasked traffic in";
    {
        InNamespace home(net.ns("h"));
        ASSERT_TRUE(home.ok());
        net::PortMapper mapper(kTcp, kUdp);
        ASSERT_TRUE(mapper.wait_first_try(30s));
        EXPECT_FALSE(mapper.mapping()) << "an IPv4 mapping on a router without IPv4";
        Reach open = reach_home_from(net.ns("o"), datagrams);
        EXPECT_TRUE(open.tcp) << net.log();
        EXPECT_TRUE(open.udp) << net.log();
    }
    // Leaving closes them again (a worker of its own does, a moment later).
    EXPECT_TRUE(eventually(
        [&] {
            Reach r = reach_home_from(net.ns("o"), datagrams);
            return !r.tcp && !r.udp;
        },
        10s))
        << net.log();
    close(listener);
    close(datagrams);
}

// A player outside finds the place by the host's IPv6 address and joins through the pinholes;
// every line reaches every player.
TEST(Pinholes, LetAPlayerOutsideFindAndJoinAPlaceByTheHostsIpv6Address) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    Ipv6Home net;
    if (!net.ok()) {
        EXPECT_FALSE(std::filesystem::exists("/usr/sbin/miniupnpd"))
            << "the namespaces or the router did not come up: " << net.log();
        GTEST_SKIP() << "miniupnpd is not installed here";
    }
    PeerSession s({"--provider", "tcp", "--host", kHome, "--search-ms", "3000"});
    TranscriptsOnFailure transcripts(s);
    ASSERT_FALSE(s.start("create", {"ip", "netns", "exec", net.ns("h")}).id.empty());
    // The place is there at once; the pinholes follow.
    ASSERT_TRUE(eventually([&] { return net.log().find("AddPinhole") != std::string::npos; }, 20s))
        << net.log();
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(s.add_member({"ip", "netns", "exec", net.ns("o")})) << net.log();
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
