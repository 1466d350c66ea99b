#pragma once
// Players with no link of their own (both behind routers, say) talk through the host: data
// and heartbeats go to the host in a relay frame and on to the receiver in a relayed frame
// that names the sender, which the host takes from the link the relay came on. Everything a
// player says to such a player goes that way from the first word, so its order holds; a new
// host takes over passing it on. Direct links are tried first, and kept where they work.
#include <map>
#include <optional>
#include <set>
#include <span>

#include "session_calls.h"
#include "session_state.h"

namespace net {

class KeepAlive;

class Relay {
  public:
    Relay(SessionState& s, SessionCalls& engine, KeepAlive& keep_alive);

    void route_through_host(PlayerId id);
    void relay_to(PlayerId id, FrameType inner, std::span<const uint8_t> payload);
    void on_relay(const LinkPtr& link, RelayMsg&& m);
    void on_relayed(const LinkPtr& link, Frame&& frame);
    void relay_heartbeats(Clock::TimePoint now, bool view_changed);

    bool through_host(PlayerId id) const { return relayed_.count(id) != 0; }
    const std::set<PlayerId>& players() const { return relayed_; }
    // When a player we reach through the host was last heard that way.
    std::optional<Clock::TimePoint> last_heard(PlayerId id) const;
    // The next heartbeat or silence after `now` (TimePoint::max() when none).
    Clock::TimePoint next_due(Clock::TimePoint now) const;
    void forget(PlayerId id);
    void clear();  // nobody through the host any more

  private:
    SessionState& s_;
    SessionCalls& engine_;
    KeepAlive& keep_alive_;
    // Players reached through the host, and when each was last heard that way.
    std::set<PlayerId> relayed_;
    std::map<PlayerId, Clock::TimePoint> relay_heard_;
    Clock::TimePoint relay_pinged_{};
};

}  // namespace net
