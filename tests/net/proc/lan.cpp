#include "lan.h"

#include <unistd.h>

#include "tests/support/child_process.h"

// Machine i is namespace "ql<pid>m<i>" at 10.232.0.<i+1>; the hub is machine -1.
std::string Lan::ns(int i) const { return "ql" + id_ + (i < 0 ? "h" : "m" + std::to_string(i)); }
std::string Lan::port(int i) const { return "ql" + id_ + "p" + std::to_string(i); }

Lan::Lan(int machines) : id_(std::to_string(getpid())), machines_(machines) {
    if (geteuid() != 0) return;
    std::string hub = ns(-1);
    if (sh("ip netns add " + hub) != 0) return;
    made_ = 1;
    bool ok = sh("ip -n " + hub + " link add br0 type bridge") == 0 &&
              sh("ip -n " + hub + " link set br0 up") == 0;
    for (int i = 0; ok && i < machines; ++i) {
        std::string m = ns(i), dev = "ql" + id_ + "e" + std::to_string(i);
        ok = sh("ip netns add " + m) == 0;
        if (!ok) break;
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
    for (int i = made_ - 2; i >= -1; --i) sh("ip netns del " + ns(i));  // takes the veths along
}

std::vector<std::string> Lan::exec_in(int i) const { return {"ip", "netns", "exec", ns(i)}; }

bool Lan::cut(int i, bool off) {
    return sh("ip -n " + ns(-1) + " link set " + port(i) + (off ? " down" : " up")) == 0;
}

bool Lan::lose(int i, int percent) {
    std::string nft = "ip netns exec " + ns(i) + " nft ";
    sh(nft + "delete table inet loss");
    if (percent == 0) return true;
    return sh(nft + "add table inet loss") == 0 &&
           sh(nft + "'add chain inet loss in { type filter hook input priority 0; }'") == 0 &&
           sh(nft + "add rule inet loss in numgen random mod 100 '<' " + std::to_string(percent) +
              " drop") == 0;
}

bool Lan::ignore_connects(int i, int from, bool ignore) {
    std::string nft = "ip netns exec " + ns(i) + " nft ";
    sh(nft + "delete table inet connects");
    if (!ignore) return true;
    return sh(nft + "add table inet connects") == 0 &&
           sh(nft + "'add chain inet connects in { type filter hook input priority 0; }'") == 0 &&
           sh(nft + "add rule inet connects in ip saddr 10.232.0." + std::to_string(from + 1) +
              " tcp flags == syn drop") == 0;
}
