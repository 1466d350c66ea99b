#pragma once
// What the engine's parts (admission and the mesh, keep-alive, the relay, the public operations)
// all read: the session, its players and the links to them. Owned by PeerEngine and guarded by
// its mutex: every member is read and written with that lock held.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "config.h"
#include "engine.h"
#include "link.h"
#include "roster.h"

namespace net {

// Counters for tests and diagnostics.
struct EngineStats {
    uint64_t malformed_frames = 0;   // undecodable or unknown frames
    uint64_t oversized_frames = 0;   // a length above the frame limit
    uint64_t unexpected_frames = 0;  // a frame this link may not send now
    uint64_t refused_hellos = 0;     // wrong session, wrong token, a player already linked
    uint64_t timeouts = 0;           // links silent past the keep-alive time-out
    uint64_t overflows = 0;          // a peer that did not read its queue
    uint64_t pings_received = 0;
    uint64_t dropped_messages = 0;  // the receive queue was full
    // Connections and joins turned away: too many from one address, too many joins from it
    // lately, a join that did not come to a player in time, room made at the descriptor limit.
    uint64_t refused_joins = 0;
    // Frames passed on for players with no link of their own: as host, and as sender.
    uint64_t relayed_frames = 0;
    // Frames not passed on: the receiver's link was too far behind, no host was linked, or
    // the frame was too large to wrap.
    uint64_t relay_drops = 0;
};

struct SessionState {
    SessionState(const EngineConfig& config, const Clock& clock) : config(config), clock(clock) {}

    // A frame from the host we hear, on the join link or the link bound to the host's player.
    bool from_host(const LinkPtr& link) const;
    // A frame this link may not send now: the link ends.
    void unexpected(const LinkPtr& link);

    const EngineConfig& config;
    const Clock& clock;
    bool open = false;
    bool is_host = false;
    // The others dropped our player: it keeps its inbox until close(), and nothing else.
    bool lost = false;
    SessionDesc session;
    Roster roster;
    PlayerId local_id = 0;
    PlayerId host_player = 0;
    LinkPtr host_link;  // a joiner's link to the host engine
    std::set<LinkPtr> links;
    std::vector<LinkPtr> leaving;  // links writing their leave frame
    std::map<PlayerId, LinkPtr> player_links;
    std::map<PlayerId, std::deque<Bytes>> pending;  // to players not linked yet
    std::map<PlayerId, size_t> pending_bytes;
    // A caller of open() or create_player() waits on `results` for the host's answer.
    bool waiting_join = false, waiting_player = false;
    std::optional<HResult> join_result, player_result;
    std::condition_variable results;
    EngineStats stats;
};

}  // namespace net
