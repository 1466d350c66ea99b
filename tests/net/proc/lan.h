#pragma once
// Machines for tests across network namespaces (root and `ip netns` needed; tests skip
// without them).
#include <string>
#include <vector>

// One IPv4 LAN: each machine a network namespace of its own, plugged into a bridge in a hub
// namespace. A machine can be cut off (its bridge port goes down: what it sends is lost, as
// behind a pulled cable, and nothing reaches it) and can lose a share of what arrives
// (nftables). Removed again however the test ends; the names carry the pid so that runs side
// by side do not meet.
class Lan {
  public:
    explicit Lan(int machines);
    ~Lan();
    Lan(const Lan&) = delete;
    Lan& operator=(const Lan&) = delete;

    bool ok() const { return ok_; }
    // The prefix that runs a command on machine i.
    std::vector<std::string> exec_in(int i) const;
    bool cut(int i, bool off);
    // Drops `percent` of the packets that arrive at machine i; 0 ends the loss.
    bool lose(int i, int percent);
    // Machine i ignores (or again answers) TCP connections that machine `from` opens to it.
    bool ignore_connects(int i, int from, bool ignore);

  private:
    std::string ns(int i) const;
    std::string port(int i) const;

    std::string id_;
    int machines_ = 0;
    int made_ = 0;  // namespaces made, the hub first
    bool ok_ = false;
};
