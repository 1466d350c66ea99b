/*
 * Turns the chat's player limit and two optional environment variables into an engine
 * configuration and makes an engine from it.
 */
#include "chat_engine.h"

#include <cstdlib>
#include <optional>

namespace {

std::optional<uint16_t> port_from_env(const char* name) {
    const char* p = std::getenv(name);
    if (!p) return std::nullopt;
    char* end = nullptr;
    long v = std::strtol(p, &end, 10);
    // Accepts only a complete number from 1 to 65535: "24713x", "0" and an empty value all leave
    // the engine's default port.
    if (end == p || *end != '\0' || v <= 0 || v >= 65536) return std::nullopt;
    return static_cast<uint16_t>(v);
}

}  // namespace

net::EngineConfig chat_engine_config() {
    net::EngineConfig c;
    c.max_players = kQuilloMaxPlayers;
    if (auto port = port_from_env("QUILLO_DISCOVERY_PORT")) c.discovery_port = *port;
    if (auto port = port_from_env("QUILLO_PORT")) c.listen_port = *port;
    return c;
}

std::unique_ptr<net::Engine> make_chat_engine() { return net::make_engine(chat_engine_config()); }
