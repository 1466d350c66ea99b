#pragma once
// Asks the home router to forward a host's ports to this machine: UPnP-IGD first, else
// NAT-PMP/PCP. Routers answer in seconds, and a LAN without one answers with silence, so all of
// it runs on a thread of the mapper's own and nobody waits for it: the session works on the
// LAN meanwhile, or for good when no router maps ports (the user can forward the port by hand).
// The mapping is renewed at half its lease and removed when the mapper goes.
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

class PortMapper {
  public:
    // Starts mapping TCP tcp_port and UDP udp_port of this machine at once.
    PortMapper(uint16_t tcp_port, uint16_t udp_port, std::chrono::seconds lease = kPortMapLease);
    // Removes the mapping; waits for an exchange with the router under way (bounded).
    ~PortMapper();
    PortMapper(const PortMapper&) = delete;
    PortMapper& operator=(const PortMapper&) = delete;

    // What the router forwards to us now; nullopt while none does.
    std::optional<PortMapping> mapping() const;
    // Waits until the first try has ended, mapped or not; true when it has.
    bool wait_first_try(std::chrono::milliseconds timeout) const;

  private:
    void run();
    bool stopping() const;

    const uint16_t tcp_port_, udp_port_;
    const std::chrono::seconds lease_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool stop_ = false;
    bool tried_ = false;
    std::optional<PortMapping> mapping_;
    std::thread thread_;
};

}  // namespace net
