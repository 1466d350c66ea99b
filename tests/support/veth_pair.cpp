/*
 * Builds two network namespaces joined by a veth pair by running ip commands, and removes them in
 * the destructor. ok_ becomes true only when the commands that set up the pair succeeded and the
 * addresses found on both ends suit the chosen family.
 */
#include "veth_pair.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "child_process.h"

VethPair::VethPair(const std::string& tag, Family family) {
    const bool ipv4 = family == Family::ipv4;
    const std::string id = std::to_string(getpid());
    ns_ = {tag + id + "a", tag + id + "b"};
    dev_ = {tag + "v" + id + "a", tag + "v" + id + "b"};
    if (add_netns(ns_[0]) != 0) return;
    // Counts the namespaces made so far, so the destructor deletes only those, even after an early
    // return.
    made_ = 1;
    if (add_netns(ns_[1]) != 0) return;
    made_ = 2;
    // IPv6 is turned off before the devices arrive, so that they get no link-local address;
    // no_ipv6() checks this at the end.
    for (int i = 0; ipv4 && i < 2; ++i)
        sh("ip netns exec " + ns_[i] +
           " sysctl -qw net.ipv6.conf.all.disable_ipv6=1"
           " net.ipv6.conf.default.disable_ipv6=1");
    // Pid 1234 gives 1234 % 250 = 234 as the third number of the subnet; the two ends take host
    // numbers 1 and 2.
    const std::string subnet = "10.231." + std::to_string(getpid() % 250) + ".";
    bool ok = sh("ip link add " + dev_[0] + " type veth peer name " + dev_[1]) == 0;
    for (int i = 0; ok && i < 2; ++i) {
        ok = sh("ip link set " + dev_[i] + " netns " + ns_[i]) == 0 &&
             sh("ip -n " + ns_[i] + " link set lo up") == 0 &&
             (!ipv4 || sh("ip -n " + ns_[i] + " addr add " + subnet + std::to_string(i + 1) +
                          "/24 brd + dev " + dev_[i]) == 0) &&
             sh("ip -n " + ns_[i] + " link set " + dev_[i] + " up") == 0;
    }
    ok_ = ok && (ipv4 ? no_ipv6() : link_local_ready());
}

VethPair::~VethPair() {
    for (int i = 0; i < made_; ++i) sh("ip netns del " + ns_[i]);  // takes the veth along
    sh("ip link del " + dev_[0]);                                  // in case it never moved
}

bool VethPair::holds(int i, pid_t pid) const {
    // Two paths name the same namespace when device and inode agree; a process that has gone fails
    // the second stat and gives false.
    struct stat ns = {};
    struct stat of_pid = {};
    return stat(("/run/netns/" + ns_[i]).c_str(), &ns) == 0 &&
           stat(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), &of_pid) == 0 &&
           ns.st_dev == of_pid.st_dev && ns.st_ino == of_pid.st_ino;
}

bool VethPair::no_ipv6() const {
    for (int i = 0; i < 2; ++i)
        if (output_of("ip -n " + ns_[i] + " -6 addr show dev " + dev_[i]).find("inet6") !=
            std::string::npos)
            return false;
    return true;
}

// IPv6 link-local addresses are usable once duplicate address detection is over.
bool VethPair::link_local_ready() const {
    // 200 tries with 50 ms between them allow about ten seconds, plus the time the commands take.
    for (int tries = 0; tries < 200; ++tries) {
        bool ready = true;
        for (int i = 0; i < 2; ++i) {
            const std::string a = output_of("ip -n " + ns_[i] + " -6 addr show dev " + dev_[i]);
            ready = ready && a.find("scope link") != std::string::npos &&
                    a.find("tentative") == std::string::npos;
        }
        if (ready) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}
