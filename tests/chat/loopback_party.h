#pragma once
// Chat parties over real engines on this computer, for session tests in one process.

#include <memory>
#include <string>

#include "chat/chat_engine.h"
#include "chat/chat_session.h"
#include "net/config.h"
#include "recording_events.h"
#include "tests/support/free_port.h"

// A discovery port of this test process's own, so parallel test processes never find each
// other's places: a free UDP port the system picks.
inline uint16_t own_discovery_port() {
    static const uint16_t port = free_udp_port();
    return port;
}

inline std::unique_ptr<net::Engine> loopback_engine() {
    net::EngineConfig config = chat_engine_config();
    config.discovery_port = own_discovery_port();
    return net::make_engine(config);
}

// The "this computer" provider: the one that is not TCP/IP.
inline int local_provider(const std::vector<net::Provider>& providers) {
    for (std::size_t i = 0; i < providers.size(); ++i)
        if (providers[i].name.find("TCP") == std::string::npos) return static_cast<int>(i);
    return -1;
}

struct Party {
    explicit Party(std::string name) : name(std::move(name)) {}
    ~Party() { session.leave(); }

    // Creates a place and enters the chat; 0 or the end code.
    uint32_t create() {
        if (uint32_t c = session.set(false)) return c;
        if (int c = session.init_and_search(local_provider(session.providers())))
            return static_cast<uint32_t>(c);
        if (uint32_t c = session.create_place()) return c;
        return enter();
    }
    // Searches until a place shows up and joins the first; 0 or the end code.
    uint32_t join() {
        for (int attempt = 0; attempt < 20; ++attempt) {
            if (uint32_t c = session.set(attempt > 0)) return c;
            const int r = session.init_and_search(local_provider(session.providers()));
            if (r > 0) return static_cast<uint32_t>(r);
            if (r == 0 && !session.sessions().empty()) {
                if (uint32_t c = session.join_place(0)) return c;
                return enter();
            }
        }
        return 7;
    }
    uint32_t enter() {
        if (uint32_t c = session.create_player(name)) return c;
        if (uint32_t c = session.p_alllist()) return c;
        return session.start_receive(&events);
    }
    void say(const std::string& text, int32_t colour) {
        session.send_line(name + " >" + text, colour);
    }
    // Right after a join, a line can overtake the sender's announcement, and the receiver
    // drops it (as quillo does); so say it again until shown() holds.
    bool say_until(const std::string& text, int32_t colour, const std::function<bool()>& shown) {
        for (int attempt = 0; attempt < 40; ++attempt) {
            say(text, colour);
            if (eventually(shown, std::chrono::seconds(1))) return true;
        }
        return false;
    }

    std::string name;
    RecordingEvents events;  // outlives the session's receive thread
    ChatSession session{&loopback_engine};
};
