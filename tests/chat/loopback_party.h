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

    // Creates a place and enters the chat; None or the end code.
    EndCode create() {
        if (const EndCode c = session.make_engine(); c != EndCode::None) return c;
        const int provider = local_provider(session.providers());
        if (const EndCode c = session.init_and_search(provider).end; c != EndCode::None) return c;
        if (const EndCode c = session.create_place(); c != EndCode::None) return c;
        return enter();
    }
    // Searches until a place shows up and joins the first; None or the end code.
    EndCode join() {
        for (int attempt = 0; attempt < 20; ++attempt) {
            const EndCode made = attempt > 0 ? session.remake_engine() : session.make_engine();
            if (made != EndCode::None) return made;
            const SearchResult r = session.init_and_search(local_provider(session.providers()));
            if (r.end != EndCode::None) return r.end;
            if (!r.failed && !session.sessions().empty()) {
                if (const EndCode c = session.join_place(0); c != EndCode::None) return c;
                return enter();
            }
        }
        return EndCode::PlaceJoin;
    }
    EndCode enter() {
        if (const EndCode c = session.create_player(name); c != EndCode::None) return c;
        if (const EndCode c = session.p_alllist(); c != EndCode::None) return c;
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
