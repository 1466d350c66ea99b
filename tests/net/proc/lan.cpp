#include "lan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/peer_process.h"

bool eventually(const std::function<bool()>& f, std::chrono::milliseconds within) {
    for (auto end = std::chrono::steady_clock::now() + within; !f();) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Machine i is namespace "ql<pid>m<i>" at 10.232.0.<i+1>; the hub is machine -1.
std::string Lan::ns(int i) const { return "ql" + id_ + (i < 0 ? "h" : "m" + std::to_string(i)); }
// Both ends of a veth pair start out in the caller's namespace, so their names need the pid as
// well as the machine number. Linux allows 15 characters for an interface name; a seven-digit pid
// and machine 10 make 12.
std::string Lan::port(int i) const { return "ql" + id_ + "p" + std::to_string(i); }

Lan::Lan(int machines) : id_(std::to_string(getpid())), machines_(machines) {
    if (geteuid() != 0) return;
    std::string hub = ns(-1);
    if (add_netns(hub) != 0) return;
    made_ = 1;
    bool ok = sh("ip -n " + hub + " link add br0 type bridge") == 0 &&
              sh("ip -n " + hub + " link set br0 up") == 0;
    for (int i = 0; ok && i < machines; ++i) {
        std::string m = ns(i), dev = "ql" + id_ + "e" + std::to_string(i);
        ok = add_netns(m) == 0;
        if (!ok) break;
        // Counted before the machine is configured, so that the destructor also deletes it when a
        // later step fails. Machine 0 makes this 2: the hub and one machine.
        made_ = i + 2;
        ok = sh("ip netns exec " + m +
                " sysctl -qw net.ipv6.conf.all.disable_ipv6=1 "
                "net.ipv6.conf.default.disable_ipv6=1") == 0 &&
             sh("ip link add " + port(i) + " type veth peer name " + dev) == 0 &&
             sh("ip link set " + port(i) + " netns " + hub) == 0 &&
             sh("ip link set " + dev + " netns " + m) == 0 &&
             sh("ip -n " + hub + " link set " + port(i) + " master br0 up") == 0 &&
             sh("ip -n " + m + " link set lo up") == 0 &&
             sh("ip -n " + m + " addr add 10.232.0." + std::to_string(i + 1) + "/24 brd + dev " +
                dev) == 0 &&
             sh("ip -n " + m + " link set " + dev + " up") == 0;
    }
    ok_ = ok;
}

Lan::~Lan() {
    // made_ - 2 is the highest machine made and -1 is the hub. With only the hub made the loop
    // runs once; with nothing made it starts at -2 and does not run.
    for (int i = made_ - 2; i >= -1; --i) sh("ip netns del " + ns(i));  // takes the veths along
}

LoopbackMachine::LoopbackMachine(const std::string& tag)
    : ns_("qm" + std::to_string(getpid()) + tag) {
    if (geteuid() != 0) return;
    made_ = add_netns(ns_) == 0;
    ok_ = made_ && sh("ip -n " + ns_ + " link set lo up") == 0;
}

LoopbackMachine::~LoopbackMachine() {
    if (made_) sh("ip netns del " + ns_);
}

std::vector<std::string> Lan::exec_in(int i) const { return {"ip", "netns", "exec", ns(i)}; }

// Only the hub's end of the pair is switched; the machine's own interface keeps its address and
// settings, so bringing the port up again is enough to reconnect it.
bool Lan::cut(int i, bool off) {
    return sh("ip -n " + ns(-1) + " link set " + port(i) + (off ? " down" : " up")) == 0;
}

bool Lan::drop_arriving(int i, const std::string& table, const std::string& match, bool on) {
    std::string nft = "ip netns exec " + ns(i) + " nft ";
    // Deleting first makes a repeated call replace the old rule instead of adding to it. The
    // result is ignored because the table may not exist yet. Loss, connects and ignore have
    // separate tables and can be active together, but a second call with another `from` replaces
    // the first.
    sh(nft + "delete table inet " + table);
    if (!on) return true;
    return sh(nft + "add table inet " + table) == 0 &&
           sh(nft + "'add chain inet " + table + " in { type filter hook input priority 0; }'") ==
               0 &&
           sh(nft + "add rule inet " + table + " in " + match + " drop") == 0;
}

// The generator yields 0 to 99, so 30 percent drops the values 0 to 29. The quotes keep the shell
// from reading < as a redirection.
bool Lan::lose(int i, int percent) {
    return drop_arriving(i, "loss", "numgen random mod 100 '<' " + std::to_string(percent),
                         percent != 0);
}

// Matches packets with SYN as the only flag. The SYN-ACK that answers a connection machine i opens
// itself still gets in, and so does the traffic of connections already established.
bool Lan::ignore_connects(int i, int from, bool ignore) {
    return drop_arriving(i, "connects",
                         "ip saddr 10.232.0." + std::to_string(from + 1) + " tcp flags == syn",
                         ignore);
}

bool Lan::ignore(int i, int from, bool ignore) {
    return drop_arriving(i, "ignore" + std::to_string(from),
                         "ip saddr 10.232.0." + std::to_string(from + 1), ignore);
}

bool Lan::stall(int i, int from, bool stalled) {
    // Linux marks the last segment of every write with PSH, and never a bare acknowledgement.
    return drop_arriving(
        i, "stall" + std::to_string(from),
        "ip saddr 10.232.0." + std::to_string(from + 1) + " tcp flags '&' psh == psh", stalled);
}

// ---- the internet ----

namespace {

using Machine = Internet::Machine;

// Public addresses: routers and the outside machine on one internet segment.
const char* const kPublic[] = {"", "", "25.17.0.3", "25.17.0.1", "25.17.0.2", ""};
const char* const kSuffix[] = {"ha", "hb", "o", "ra", "rb", "hc"};
// IPv6 (shared_ipv4 only): the internet 2001:db8:ff::/64, home A 2001:db8:1::/64, home B
// 2001:db8:2::/64, each router ::1 on its LAN.
const char* const kIpv6[] = {"2001:db8:1::2",  "2001:db8:2::2",  "2001:db8:ff::3",
                             "2001:db8:ff::1", "2001:db8:ff::2", "2001:db8:1::3"};

// A home router: masquerades its LAN's IPv4 out of `v4_out`, forwards what answers it, and
// (with `upnp`) what the chains its UPnP daemon fills allow; drops what the internet sends the
// router itself unasked (but IPv6 neighbour discovery).
std::string router_rules(bool upnp, const std::string& v4_out) {
    // miniupnpd fills chains of its own in the inet table "filter" (nat ones too).
    std::string jump = upnp ? " jump miniupnpd;" : "";
    std::string rules =
        "table inet filter {\n"
        "  chain input { type filter hook input priority 0; policy accept;\n"
        "    iifname { \"wan\", \"v4\" } ct state established,related accept;\n"
        "    iifname { \"wan\", \"v4\" } meta l4proto ipv6-icmp accept;\n"
        "    iifname { \"wan\", \"v4\" } drop; }\n"
        "  chain forward { type filter hook forward priority 0; policy drop;\n"
        "    ct state established,related accept; iifname \"lan\" accept;"
        " meta l4proto ipv6-icmp accept;" +
        jump +
        " }\n"
        "  chain postrouting { type nat hook postrouting priority 100;" +
        (upnp ? std::string(" jump postrouting_miniupnpd;") : "") + " oifname \"" + v4_out +
        "\" meta nfproto ipv4 masquerade; }\n";
    if (upnp)
        rules +=
            "  chain prerouting { type nat hook prerouting priority -100;"
            " jump prerouting_miniupnpd; }\n"
            "  chain miniupnpd { }\n"
            "  chain prerouting_miniupnpd { }\n"
            "  chain postrouting_miniupnpd { }\n";
    return rules + "}\n";
}

}  // namespace

std::string Internet::ns(Machine m) const { return "qi" + id_ + kSuffix[m]; }
std::vector<std::string> Internet::exec_in(Machine m) const {
    return {"ip", "netns", "exec", ns(m)};
}
std::string Internet::public_address(Machine m) { return kPublic[m]; }
std::string Internet::ipv6_address(Machine m) { return kIpv6[m]; }

Internet::Internet(const Options& options)
    : options_(options), id_(std::to_string(getpid())), dir_("/tmp/qi" + id_ + "upnp") {
    if (geteuid() != 0) return;
    const bool v6 = options.line == Line::shared_ipv4;
    const std::string hub = "qi" + id_ + "i";
    if (add_netns(hub) != 0) return;
    auto in = [&](Machine m) { return "ip -n " + ns(m) + " "; };
    bool ok = sh("ip -n " + hub + " link add br0 type bridge") == 0 &&
              sh("ip -n " + hub + " link set br0 up") == 0;
    for (int i = 0; ok && i < kMachines; ++i) {
        ok = add_netns(ns(Machine(i))) == 0;
        if (ok) made_.push_back(Machine(i));
        ok = ok &&
             sh("ip netns exec " + ns(Machine(i)) +
                " sysctl -qw net.ipv6.conf.all.disable_ipv6=" + (v6 ? "0" : "1") +
                " net.ipv6.conf.default.disable_ipv6=" + (v6 ? "0" : "1")) == 0 &&
             sh(in(Machine(i)) + "link set lo up") == 0;
    }
    // A link from machine m's `dev` to the internet's bridge.
    auto plug = [&](Machine m, const std::string& dev, const std::string& tag) {
        std::string side = "qi" + id_ + tag + kSuffix[m];
        return sh("ip link add " + side + " netns " + hub + " type veth peer name " + dev +
                  " netns " + ns(m)) == 0 &&
               sh("ip -n " + hub + " link set " + side + " master br0 up") == 0 &&
               sh(in(m) + "link set " + dev + " up") == 0;
    };
    // The public sides on the internet's bridge. On a shared IPv4 line, home A's router has
    // IPv6 alone on its WAN side and sends IPv4 out of a link of its own, which lets nothing in.
    for (Machine m : {router_a, router_b, outside}) {
        const bool apart = v6 && m == router_a;
        ok = ok && plug(m, "wan", "w") && (!apart || plug(m, "v4", "v")) &&
             sh(in(m) + "addr add " + kPublic[m] + "/24 dev " + (apart ? "v4" : "wan")) == 0 &&
             (!v6 || sh(in(m) + "addr add " + kIpv6[m] + "/64 dev wan nodad") == 0);
    }
    // Each home on its router's LAN (a bridge), 192.168.1.0/24 and 192.168.2.0/24.
    for (auto [router, homes] : {std::pair{router_a, std::vector{home_a, home_a2}},
                                 std::pair{router_b, std::vector{home_b}}}) {
        const int n = router == router_a ? 1 : 2;
        std::string net = "192.168." + std::to_string(n) + ".";
        std::string net6 = "2001:db8:" + std::to_string(n) + "::";
        ok = ok && sh(in(router) + "link add lan type bridge") == 0 &&
             sh(in(router) + "link set lan up") == 0 &&
             sh(in(router) + "addr add " + net + "1/24 dev lan") == 0 &&
             (!v6 || sh(in(router) + "addr add " + net6 + "1/64 dev lan nodad") == 0) &&
             sh("ip netns exec " + ns(router) + " sysctl -qw net.ipv4.ip_forward=1" +
                (v6 ? " net.ipv6.conf.all.forwarding=1" : "")) == 0 &&
             sh("printf '%s' '" +
                router_rules(router == router_a, v6 && router == router_a ? "v4" : "wan") +
                "' | ip netns exec " + ns(router) + " nft -f -") == 0;
        for (Machine home : homes) {
            std::string port = "qi" + id_ + "l" + kSuffix[home];
            ok = ok &&
                 sh("ip link add " + port + " netns " + ns(router) +
                    " type veth peer name eth0 netns " + ns(home)) == 0 &&
                 sh(in(router) + "link set " + port + " master lan up") == 0 &&
                 sh(in(home) + "addr add " + net + (home == home_a2 ? "3" : "2") +
                    "/24 dev eth0") == 0 &&
                 sh(in(home) + "link set eth0 up") == 0 &&
                 sh(in(home) + "route add default via " + net + "1") == 0 &&
                 (!v6 || (sh(in(home) + "addr add " + kIpv6[home] + "/64 dev eth0 nodad") == 0 &&
                          sh(in(home) + "-6 route add default via " + net6 + "1") == 0));
        }
    }
    if (v6)
        ok = ok && sh(in(router_a) + "-6 route add 2001:db8:2::/64 via " + kIpv6[router_b]) == 0 &&
             sh(in(router_b) + "-6 route add 2001:db8:1::/64 via " + kIpv6[router_a]) == 0 &&
             sh(in(outside) + "-6 route add 2001:db8:1::/64 via " + kIpv6[router_a]) == 0 &&
             sh(in(outside) + "-6 route add 2001:db8:2::/64 via " + kIpv6[router_b]) == 0;
    if (!ok || sh("mkdir -p " + dir_) != 0) return;
    // Home A's router grants its LAN the unprivileged ports. Its pid file is its own: with the
    // shared one, a router of a test running beside this one would make it refuse to start.
    std::string conf = dir_ + "/miniupnpd.conf";
    FILE* f = std::fopen(conf.c_str(), "w");
    if (!f) return;
    std::fprintf(f,
                 "ext_ifname=wan\nlistening_ip=lan\nport=0\nenable_upnp=%s\n"
                 "enable_natpmp=%s\nsecure_mode=yes\n"
                 "uuid=3d3cec3a-8cf0-11e0-98ee-001a6b5d2f4c\n"
                 "lease_file=%s/leases\n"
                 "allow %s 192.168.1.0/24 1024-65535\n"
                 "deny 0-65535 0.0.0.0/0 0-65535\n",
                 options.line != Line::natpmp ? "yes" : "no", v6 ? "no" : "yes", dir_.c_str(),
                 options.ports.c_str());
    std::fclose(f);
    ok_ = start_router_a();
}

bool Internet::start_router_a() {
    std::string conf = dir_ + "/miniupnpd.conf";
    sh("rm -f " + dir_ + "/log");
    upnpd_ = std::make_unique<PeerProcess>(std::vector<std::string>{
        "ip", "netns", "exec", ns(router_a), "sh", "-c",
        "exec /usr/sbin/miniupnpd -d -f " + conf + " -P " + dir_ + "/pid 2>" + dir_ + "/log"});
    // Ready once it listens for NAT-PMP (after UPnP's HTTP and SSDP sockets), or without
    // NAT-PMP once it has its IPv6 HTTP address; a loaded machine may take its time.
    const char* ready =
        options_.line == Line::shared_ipv4 ? "HTTP IPv6 address given" : "Listening for NAT-PMP";
    for (int i = 0; i < 1200; ++i) {
        if (router_a_log().find(ready) != std::string::npos) return true;
        if (upnpd_->wait_exit(std::chrono::milliseconds(0))) return false;  // it gave up
        usleep(50000);
    }
    return false;
}

bool Internet::restart_router_a() {
    upnpd_.reset();
    for (const char* chain : {"miniupnpd", "prerouting_miniupnpd", "postrouting_miniupnpd"})
        sh("ip netns exec " + ns(router_a) + " nft flush chain inet filter " + chain);
    sh("ip netns exec " + ns(router_a) + " conntrack -F 2>/dev/null");
    sh("rm -f " + dir_ + "/leases");
    return start_router_a();
}

Internet::~Internet() {
    upnpd_.reset();  // killed before its namespace goes
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) sh("ip netns del " + ns(*it));
    // The hub is not in made_, so it is deleted by name.
    sh("ip netns del qi" + id_ + "i");
    sh("rm -rf " + dir_);
}

std::string Internet::router_a_ruleset() const {
    return output_of("ip netns exec " + ns(router_a) + " nft list ruleset 2>&1");
}

bool Internet::router_a_forwards(const std::string& protocol, uint16_t port, uint16_t to) const {
    // miniupnpd matches the protocol by its number in the IP header.
    std::string number = protocol == "tcp" ? "0x6" : "0x11";
    return router_a_ruleset().find(number + " th dport " + std::to_string(port) +
                                   " dnat ip to 192.168.1.2:" + std::to_string(to ? to : port)) !=
           std::string::npos;
}

std::string Internet::router_a_log() const { return output_of("cat " + dir_ + "/log 2>&1"); }

bool missing_router(const Internet& net) {
    if (net.ok()) return false;
    EXPECT_FALSE(std::filesystem::exists("/usr/sbin/miniupnpd"))
        << "the namespaces or the router did not come up: " << net.router_a_log();
    return true;
}

InNamespace::InNamespace(const std::string& ns) {
    // setns moves just the calling thread, so the object must be destroyed on the thread that made
    // it. This descriptor is the way back and stays open until then.
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = home_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
}

InNamespace::~InNamespace() {
    if (home_ < 0) return;
    if (ok_) ::setns(home_, CLONE_NEWNET);
    ::close(home_);
}
