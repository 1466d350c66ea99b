#pragma once
#include <chrono>
#include <cstdint>
#include <memory>

#include "clock.h"
#include "timings.h"

namespace net {

struct EngineConfig {
    // UDP port of session searches; tests give each process its own.
    uint16_t discovery_port = kDiscoveryPort;
    // Time source of keep-alive and migration; null means the steady clock.
    std::shared_ptr<Clock> clock;
    // Period of the real timer that drives the engine's tick; 0 turns the timer off (tests
    // then call PeerEngine::tick themselves).
    std::chrono::milliseconds tick_interval = kTickInterval;
    // false keeps the TCP/IP provider off the machine's network interfaces: a blank address
    // searches loopback only and hosts join no multicast group (tests on a shared machine).
    bool use_lan_interfaces = true;
    size_t max_frame_bytes = kMaxFrameBytes;
    size_t max_link_queue_bytes = kMaxLinkQueueBytes;
};

// The default configuration; the environment variable QUILLO_DISCOVERY_PORT, when it holds
// a port number, replaces the discovery port (so tests of whole programs can keep apart).
EngineConfig default_config();

}  // namespace net
