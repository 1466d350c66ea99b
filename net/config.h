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
    // The most players a session this engine hosts may hold (a SessionDesc asking for more, or
    // for 0, gets this), and the burst of joins one address may make.
    uint32_t max_players = kMaxRosterEntries;
};

}  // namespace net
