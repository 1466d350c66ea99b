#pragma once
// Machines for tests across network namespaces (root and `ip netns` needed; tests skip
// without them).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class PeerProcess;

// Polls f every 50 ms until it holds (true) or `within` has passed (false): for conditions that
// cost a command to check, such as a router's rules.
bool eventually(const std::function<bool()>& f, std::chrono::milliseconds within);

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
    // Machine i loses (or again gets) every packet that machine `from` sends it. Several
    // senders may be ignored at once.
    bool ignore(int i, int from, bool ignore);
    // Machine i loses (or again gets) the TCP data that machine `from` sends it, but not its
    // acknowledgements: what i sends `from` still gets through, while what `from` sends i waits
    // in TCP's retransmissions, as on a lossy path. Several senders may be stalled at once.
    bool stall(int i, int from, bool stalled);

  private:
    // Machine i drops what arrives and matches `match` (nftables) while `on`, in a table of
    // its own named `table`.
    bool drop_arriving(int i, const std::string& table, const std::string& match, bool on);
    std::string ns(int i) const;
    std::string port(int i) const;

    std::string id_;
    int machines_ = 0;
    int made_ = 0;  // namespaces made, the hub first
    bool ok_ = false;
};

// One machine with loopback only: a network namespace of its own with `lo` up, named after the
// pid and `tag`. Removed again however the test ends.
class LoopbackMachine {
  public:
    explicit LoopbackMachine(const std::string& tag);
    ~LoopbackMachine();
    LoopbackMachine(const LoopbackMachine&) = delete;
    LoopbackMachine& operator=(const LoopbackMachine&) = delete;

    bool ok() const { return ok_; }
    const std::string& ns() const { return ns_; }
    std::vector<std::string> exec_in() const { return {"ip", "netns", "exec", ns_}; }

  private:
    std::string ns_;
    bool made_ = false;
    bool ok_ = false;
};

// Two homes behind routers that masquerade (nftables) and the internet between them: a bridge
// with the routers' public sides and one machine of its own ("outside"). Home A (two machines
// on one LAN) has a router that maps ports on request (miniupnpd: UPnP-IGD and NAT-PMP/PCP);
// home B's does not. A router lets in only what answers its home, and what a mapping forwards;
// unsolicited input from the internet to the router itself is dropped too. Like miniupnpd's
// own rules, home A's router forwards a mapped port only to what comes from the internet: a
// machine at home that asks for the router's public address does not get back in (no
// hairpinning). Removed again however the test ends.
class Internet {
  public:
    enum Machine { home_a, home_b, outside, router_a, router_b, home_a2, kMachines };
    enum class Line {
        upnp,    // home A's router speaks UPnP-IGD and NAT-PMP/PCP over IPv4
        natpmp,  // NAT-PMP/PCP only
        // A line that shares its IPv4 address (MAP-E, DS-Lite): IPv4 goes out but nothing comes
        // in, and the router's UPnP daemon sees no IPv4 on its WAN side ("not connected"). Both
        // homes and the outside machine have IPv6, behind firewalls that drop what nobody
        // inside asked for; home A's opens pinholes on request (UPnP IGD v2).
        shared_ipv4,
    };
    struct Options {
        Line line = Line::upnp;
        // The external ports home A's router grants (a shared IPv4 line's router allows only
        // a range of its own).
        std::string ports = "1024-65535";
    };
    explicit Internet(bool upnp = true, const std::string& ports = "1024-65535")
        : Internet(Options{upnp ? Line::upnp : Line::natpmp, ports}) {}
    explicit Internet(const Options& options);
    ~Internet();
    Internet(const Internet&) = delete;
    Internet& operator=(const Internet&) = delete;

    bool ok() const { return ok_; }
    std::string ns(Machine m) const;
    std::vector<std::string> exec_in(Machine m) const;
    // The internet itself: the namespace of the bridge between the routers and outside.
    std::string internet_ns() const { return "qi" + id_ + "i"; }
    // The address the internet sees: a router's public side, or the outside machine.
    static std::string public_address(Machine m);
    // A machine's global IPv6 address (shared_ipv4 only).
    static std::string ipv6_address(Machine m);
    // The rules home A's router holds now, and what its UPnP daemon said.
    std::string router_a_ruleset() const;
    std::string router_a_log() const;
    // Home A's router forwards `port` ("tcp" or "udp") of its public side to home A's port
    // `to` (0: the same).
    bool router_a_forwards(const std::string& protocol, uint16_t port, uint16_t to = 0) const;
    // Home A's router starts afresh: its forwarding rules, connection tracking and leases gone.
    bool restart_router_a();

  private:
    bool start_router_a();

    Options options_;
    std::string id_;
    std::string dir_;  // the router's configuration and log
    std::vector<Machine> made_;
    std::unique_ptr<PeerProcess> upnpd_;
    bool ok_ = false;
};

// Whether a test on `net` must skip: true when it did not come up, which is a failure too where
// miniupnpd is installed (then the namespaces or the router should have come up).
bool missing_router(const Internet& net);

// Moves the calling thread into a network namespace for its lifetime; threads it starts
// meanwhile stay there (a new thread keeps its parent's namespace).
class InNamespace {
  public:
    explicit InNamespace(const std::string& ns);
    ~InNamespace();
    InNamespace(const InNamespace&) = delete;
    InNamespace& operator=(const InNamespace&) = delete;
    bool ok() const { return ok_; }

  private:
    int home_ = -1;
    bool ok_ = false;
};
