#pragma once
// The session engine: a peer-to-peer session layer for the chat, on TCP and UDP sockets.
// It offers the operations the chat relies on, with DirectPlay-style results:
//   enum_connections, initialize_connection, enum_sessions, open, create_player,
//   enum_players, send, receive, destroy_player, close; the Engine's destructor releases it.
// No Qt in here. Thread rules: send may be called from any thread; receive from one thread
// (the chat's receive thread) while others send; everything else from the owning thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auto_reset_event.h"
#include "guid.h"
#include "results.h"

namespace net {

using Dpid = uint32_t;
constexpr Dpid DPID_SYSMSG = 0;      // sender of system messages
constexpr Dpid DPID_ALLPLAYERS = 0;  // receiver: every player but the sender

// Session flags.
constexpr uint32_t DPSESSION_MIGRATEHOST = 0x4;
constexpr uint32_t DPSESSION_KEEPALIVE = 0x40;
// open flags.
constexpr uint32_t DPOPEN_JOIN = 0x1;
constexpr uint32_t DPOPEN_CREATE = 0x2;
// enum_sessions flags and the session callback's flags.
constexpr uint32_t DPENUMSESSIONS_AVAILABLE = 0x1;
constexpr uint32_t DPESC_TIMEDOUT = 0x1;
// receive flags.
constexpr uint32_t DPRECEIVE_ALL = 0x1;

// System messages (sender DPID_SYSMSG): little-endian 32-bit values.
//   create player:  {3, player type 1, player id, current players}
//   destroy player: {5, player type 1, player id, 0}
//   host:           {0x101}
constexpr uint32_t DPSYS_CREATEPLAYERORGROUP = 3;
constexpr uint32_t DPSYS_DESTROYPLAYERORGROUP = 5;
constexpr uint32_t DPSYS_HOST = 0x101;

struct Provider {
    std::vector<uint8_t> connection;  // opaque; hand back to initialize_connection
    std::string name;                 // UTF-8, fit for a list shown to the user
};

struct SessionDesc {
    uint32_t flags = 0;
    Guid instance{};     // filled by the engine: which session this is
    Guid application{};  // sessions of other applications are never found
    uint32_t max_players = 0;
    uint32_t current_players = 0;
    std::string name;  // UTF-8
    // Where the engine found the session; filled by enum_sessions, used by open(JOIN).
    std::string host_address;
    uint16_t host_port = 0;
};

// Asked once per search on the TCP/IP provider: the host to search (name or address, IPv4 or
// IPv6, optional ":port" or "[v6]:port"); "" searches the LAN; nullopt cancels the search.
using AddressPrompt = std::function<std::optional<std::string>()>;

struct EngineConfig;  // timings, ports and clock; see config.h

class Engine {
  public:
    virtual ~Engine() = default;  // Release: leaves any session first

    virtual HResult enum_connections(const std::function<bool(const Provider&)>& cb) = 0;
    virtual HResult initialize_connection(const std::vector<uint8_t>& connection,
                                          uint32_t flags) = 0;
    virtual void set_address_prompt(AddressPrompt prompt) = 0;
    // Calls cb once per session found (desc non-null, flags 0), then once with
    // (nullptr, DPESC_TIMEDOUT) when the time-out runs out, unless cb returned false.
    // timeout_ms 0: the provider's default, which ends once the answers have stopped coming.
    virtual HResult enum_sessions(const SessionDesc& desc, uint32_t timeout_ms,
                                  const std::function<bool(const SessionDesc*, uint32_t)>& cb,
                                  uint32_t flags) = 0;
    virtual HResult open(const SessionDesc& desc, uint32_t flags) = 0;
    // event is set once for each message queued to the new player.
    virtual HResult create_player(Dpid* id, const std::string& name,
                                  std::shared_ptr<AutoResetEvent> event, const void* data,
                                  uint32_t size, uint32_t flags) = 0;
    virtual HResult enum_players(const std::function<bool(Dpid, const std::string&)>& cb,
                                 uint32_t flags) = 0;
    // DPERR_NOCONNECTION outside a session, and once the session is lost: when the others
    // have dropped this player (it was silent past the keep-alive time-out, for example a
    // stopped process), it hears every other player destroyed and is out of the session until
    // close(); receive, destroy_player and close still work, and it never becomes host.
    virtual HResult send(Dpid from, Dpid to, uint32_t flags, const void* data, uint32_t size) = 0;
    // Two-call pattern: with no buffer or a short one, DPERR_BUFFERTOOSMALL and *size the
    // exact size needed, the message stays queued; an empty queue gives DPERR_NOMESSAGES.
    virtual HResult receive(Dpid* from, Dpid* to, uint32_t flags, void* buf, uint32_t* size) = 0;
    virtual HResult destroy_player(Dpid id) = 0;
    virtual HResult close() = 0;
    // What friends elsewhere type into the host box to find this player's place: every address
    // it is reached at, as "address", "address:port" or "[v6address]:port", the router's public
    // one first once the router forwards a port; empty outside a session on the TCP/IP provider.
    virtual std::vector<std::string> host_box_addresses() const { return {}; }
};

// Creates an engine; nullptr when it cannot be created.
std::unique_ptr<Engine> make_engine(const EngineConfig& config);

}  // namespace net
