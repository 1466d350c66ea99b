#include "chat_engine.h"

#include <cstdlib>

net::EngineConfig chat_engine_config() {
    net::EngineConfig c;
    c.max_players = kQuilloMaxPlayers;
    if (const char* p = std::getenv("QUILLO_DISCOVERY_PORT")) {
        char* end = nullptr;
        long v = std::strtol(p, &end, 10);
        if (end != p && *end == '\0' && v > 0 && v < 65536)
            c.discovery_port = static_cast<uint16_t>(v);
    }
    return c;
}

std::unique_ptr<net::Engine> make_chat_engine() { return net::make_engine(chat_engine_config()); }
