#include "relay.h"

#include "frame_bytes.h"
#include "keep_alive.h"

namespace net {

Relay::Relay(SessionState& s, SessionCalls& engine, KeepAlive& keep_alive)
    : s_(s), engine_(engine), keep_alive_(keep_alive) {}

// We could not link to this player (nor it to us, or it would have): what we say to it goes
// through the host from now on, in order, and a first heartbeat that way tells it to do the same.
void Relay::route_through_host(PlayerId id) {
    if (s_.is_host || s_.local_id == 0 || id == s_.host_player || !s_.roster.contains(id) ||
        s_.player_links.count(id) || !relayed_.insert(id).second)
        return;
    keep_alive_.grant_grace(id);  // until it is heard through the host
    relay_to(id, FrameType::ping, encode(PingMsg{keep_alive_.view(), {}}));
    auto it = s_.pending.find(id);
    if (it == s_.pending.end()) return;
    auto frames = std::move(it->second);
    s_.pending.erase(it);
    s_.pending_bytes.erase(id);
    for (const auto& f : frames) engine_.send_to(id, f);
}

void Relay::relay_to(PlayerId id, FrameType inner, std::span<const uint8_t> payload) {
    auto host = s_.player_links.find(s_.host_player);
    // Only data and heartbeats go this way; while no host is linked (it is being replaced)
    // there is no way through.
    bool passable = inner == FrameType::data || inner == FrameType::ping;
    auto body = encode(RelayMsg{id, inner, {payload.begin(), payload.end()}});
    if (!passable || s_.is_host || host == s_.player_links.end() ||
        body.size() + 1 > s_.config.max_frame_bytes) {
        ++s_.stats.relay_drops;
        return;
    }
    ++s_.stats.relayed_frames;
    host->second->send(frame_of(FrameType::relay, std::move(body)));
}

// As host: a player asks us to pass a frame on. The sender is the player bound to the link it
// came on, whatever it may claim, and the frame was checked as a direct one would be.
void Relay::on_relay(const LinkPtr& link, RelayMsg&& m) {
    if (link->player == 0 || link->player == m.peer) return s_.unexpected(link);
    // A member that saw the old host go before we did: we are host in a moment.
    if (!s_.is_host || m.peer == s_.local_id) {
        ++s_.stats.relay_drops;
        return;
    }
    auto to = s_.player_links.find(m.peer);
    if (to == s_.player_links.end()) return;  // gone meanwhile
    // A receiver that does not keep up misses relayed frames rather than lose its link: one
    // player must not push another out of the session through us.
    if (to->second->queued_bytes() > s_.config.max_link_queue_bytes / 2) {
        ++s_.stats.relay_drops;
        return;
    }
    m.peer = link->player;
    ++s_.stats.relayed_frames;
    to->second->send(frame_of(FrameType::relayed, encode(m)));
}

// From a player we have no link with, through our host.
void Relay::on_relayed(const LinkPtr& link, Frame&& frame) {
    // The next host may take over before we see our host go: its frames wait until then.
    if (!s_.from_host(link)) return keep_alive_.early_host_frame(link, std::move(frame));
    auto m = *decode_relay(frame.payload);
    PlayerId from = m.peer;
    if (s_.local_id == 0 || from == s_.local_id || from == s_.host_player ||
        !s_.roster.contains(from))
        return;
    relay_heard_[from] = s_.clock.now();
    keep_alive_.heard_through_host(from);
    route_through_host(from);  // its first word this way: answer the same way
    if (m.inner == FrameType::ping) {
        if (auto hears = decode_ping(m.payload)->hears) keep_alive_.set_view(from, *hears);
        return;
    }
    auto data = decode_data(m.payload);
    if (data->payload.empty() || (data->to != DPID_ALLPLAYERS && data->to != s_.local_id)) return;
    engine_.queue_message(from, data->payload);
}

// Heartbeats to the players we reach through the host go that way too.
void Relay::relay_heartbeats(Clock::TimePoint now, bool view_changed) {
    // Due within half an interval: sent with the links' heartbeats, in the same wake-up.
    if (relayed_.empty() || (!view_changed && now - relay_pinged_ < kHeartbeatInterval / 2)) return;
    relay_pinged_ = now;
    auto beat = encode(PingMsg{keep_alive_.view(), {}});
    for (PlayerId id : std::vector<PlayerId>(relayed_.begin(), relayed_.end()))
        relay_to(id, FrameType::ping, beat);
}

std::optional<Clock::TimePoint> Relay::last_heard(PlayerId id) const {
    auto it = relay_heard_.find(id);
    if (!relayed_.count(id) || it == relay_heard_.end()) return std::nullopt;
    return it->second;
}

Clock::TimePoint Relay::next_due(Clock::TimePoint now) const {
    auto due = Clock::TimePoint::max();
    auto by = [&](Clock::TimePoint t) {
        if (t > now) due = std::min(due, t);
    };
    if (!relayed_.empty()) by(relay_pinged_ + kHeartbeatInterval);
    for (const auto& [id, heard] : relay_heard_)
        if (relayed_.count(id)) by(heard + kKeepAliveTimeout);
    return due;
}

void Relay::forget(PlayerId id) {
    relayed_.erase(id);
    relay_heard_.erase(id);
}

void Relay::clear() {
    relayed_.clear();
    relay_heard_.clear();
}

}  // namespace net
