#pragma once
// Asks the home router to forward a player's ports to this machine: UPnP-IGD first, else
// NAT-PMP/PCP; and, where this machine has a global IPv6 address, to open its IPv6 firewall to
// them (UPnP pinholes), whatever the router's IPv4 side. Routers answer in seconds, and a LAN
// without one answers with silence, so all of it runs on a thread of the mapper's own and nobody
// waits for it: the session works on the LAN meanwhile, or for good when no router maps ports (the
// user can forward the port by hand).
//
// An IPv4 mapping is asked of the default gateway only, over either protocol, and what it says
// is hostile until checked: a UPnP description that sends our calls to another host is refused,
// and an external address that is not a public one is not taken. Pinholes, which are never
// advertised, are asked of an IGD on our own link, under the same rule for its control URL. Every
// exchange with the router runs in a worker process of its own, forked for that exchange, with a
// ceiling on its memory and a deadline after which it is killed; the libraries' complaints go
// nowhere. So no router, however large, slow or strange its answers, costs this process memory or
// holds it: going away kills the exchange under way, and the mapping is removed by a last worker
// that nobody waits for.
//
// The mapping is checked (and its lease renewed) every kPortMapCheck; one found gone is asked
// for again at once.
#include <asio/ip/address_v4.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "timings.h"

namespace net {

struct PortMapping {
    asio::ip::address_v4 external;  // the router's public address
    uint16_t tcp_port = 0;          // external ports, forwarded to ours
    uint16_t udp_port = 0;
};

// A public IPv4 address: one the internet routes to (no private, shared, loopback, link-local,
// documentation, multicast or reserved one).
bool is_public(const asio::ip::address_v4& address);

class PortMapper {
  public:
    // Starts mapping TCP tcp_port and UDP udp_port of this machine at once.
    PortMapper(uint16_t tcp_port, uint16_t udp_port, std::chrono::seconds lease = kPortMapLease);
    // Stops at once: kills an exchange under way and leaves the removal to a worker of its own.
    ~PortMapper();
    PortMapper(const PortMapper&) = delete;
    PortMapper& operator=(const PortMapper&) = delete;

    // What the router forwards to us now; nullopt while none does.
    std::optional<PortMapping> mapping() const;
    // Waits until the first try has ended, mapped or not; true when it has.
    bool wait_first_try(std::chrono::milliseconds timeout) const;

  private:
    void run();
    // Sleeps up to `d`; false when the mapper stops meanwhile.
    bool sleep(std::chrono::milliseconds d) const;

    const uint16_t tcp_port_, udp_port_;
    const std::chrono::seconds lease_;
    int wake_[2] = {-1, -1};  // a pipe: written once when the mapper stops
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool tried_ = false;
    std::optional<PortMapping> mapping_;
    std::thread thread_;
};

}  // namespace net
