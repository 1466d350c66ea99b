#pragma once
// Two machines for tests across network namespaces: namespaces 0 and 1 joined by a veth pair
// that speaks either IPv4 (10.231.x.0/24, with a broadcast address as DHCP on a LAN gives it)
// or IPv6 link-local only, and nothing else. Root and `ip netns` are needed; ok() says whether
// the pair came up. Removed again however the test ends; the names carry the pid so that runs
// side by side do not meet.
#include <sys/types.h>

#include <array>
#include <string>
#include <vector>

class VethPair {
  public:
    enum class Family { ipv4, ipv6_link_local };
    // tag: a short name part of the test's own, so that two tests never share a name.
    VethPair(const std::string& tag, Family family);
    ~VethPair();
    VethPair(const VethPair&) = delete;
    VethPair& operator=(const VethPair&) = delete;

    bool ok() const { return ok_; }
    // The prefix that runs a command on machine i.
    std::vector<std::string> exec_in(int i) const { return {"ip", "netns", "exec", ns_[i]}; }
    // Whether the process runs on machine i.
    bool holds(int i, pid_t pid) const;

  private:
    bool no_ipv6() const;
    bool link_local_ready() const;

    std::array<std::string, 2> ns_, dev_;
    int made_ = 0;
    bool ok_ = false;
};
