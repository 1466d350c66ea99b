#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "clock.h"
#include "timings.h"

namespace net {

struct EngineConfig {
    // UDP port of session searches; tests give each process its own.
    uint16_t discovery_port = kDiscoveryPort;
    // TCP port a player listens on for links (the next free one when it is taken): nullopt
    // takes the discovery port's number, so that one firewall rule covers both; 0 any port.
    std::optional<uint16_t> listen_port;
    // Time source of keep-alive and migration; null means the steady clock.
    std::shared_ptr<Clock> clock;
    // The longest the real timer that drives the engine's tick sleeps while there are links
    // (it runs sooner when something falls due); 0 turns the timer off (tests then call
    // PeerEngine::tick themselves).
    std::chrono::milliseconds tick_interval = kTickInterval;
    // false keeps the TCP/IP provider off the machine's network interfaces: a blank address
    // searches loopback only, hosts join no multicast group and ask no router to forward
    // their port (tests on a shared machine).
    bool use_lan_interfaces = true;
    size_t max_frame_bytes = kMaxFrameBytes;
    size_t max_link_queue_bytes = kMaxLinkQueueBytes;
    // The most players a session this engine hosts may hold (a SessionDesc asking for more, or
    // for 0, gets this), and the burst of joins one address may make.
    uint32_t max_players = kMaxRosterEntries;
    // Called (on the I/O thread, with the engine's lock held) with a line on each decision about
    // who is in the session and why: test processes print it beside their transcript. Null says
    // nothing.
    std::function<void(const std::string&)> trace;
};

}  // namespace net
