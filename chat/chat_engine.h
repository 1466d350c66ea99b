#pragma once
// What the chat asks of the session engine: its application, the size of a chat place, and
// the discovery and listening ports, which the environment may move.
#include <cstdint>
#include <memory>

#include "net/config.h"
#include "net/engine.h"
#include "net/guid.h"

// The chat's application GUID: sessions of other applications are never found.
inline const net::Guid kQuilloApplication =
    *net::Guid::parse("{740AEEE2-6A2B-40BC-9DCB-B637D20ABFD9}");
// The most players one chat place holds.
constexpr uint32_t kQuilloMaxPlayers = 50;

// The engine's configuration for the chat: the environment variables QUILLO_DISCOVERY_PORT and
// QUILLO_PORT, when they hold a port number, replace the discovery port (so tests of whole
// programs can keep apart) and the port players listen on (by default the same number).
net::EngineConfig chat_engine_config();
// An engine so configured; nullptr when it cannot be created.
std::unique_ptr<net::Engine> make_chat_engine();
