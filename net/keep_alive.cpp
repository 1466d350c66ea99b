#include "keep_alive.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>
#include <utility>

#include "frame_bytes.h"
#include "mesh.h"
#include "relay.h"

namespace net {

KeepAlive::KeepAlive(SessionState& s, SessionCalls& engine, Relay& relay, Mesh& mesh,
                     asio::io_context& io, std::mutex& mutex)
    : s_(s), engine_(engine), relay_(relay), mesh_(mesh), mutex_(mutex), timer_(io) {
    int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "timerfd_create");
    timer_.assign(fd);
    timer_fd_ = fd;
    watch_timer();
}

// The other side has dropped our player. The host speaks for the session; another player is
// believed only when we had been silent towards it past the time-out, so that no member can
// put another out of the session.
void KeepAlive::on_dropped(const LinkPtr& link) {
    note("dropped by " + std::to_string(link->player));
    if (s_.open && (s_.from_host(link) || silent_past_deadline(*link))) return lose_session();
    // Otherwise the sender has only stopped talking to us: it is out of our reach, not gone.
    s_.links.erase(link);
    link->close();
    link_lost(link, false);
}

void KeepAlive::heard(const LinkPtr& link) {
    // A joiner heard by us as its host has met nobody yet (see met_).
    if (link->player != 0 && link->role != LinkRole::member) {
        met_.insert(link->player);
        if (!ended_.empty()) ended_.erase(link->player);
    }
    if (link->player != 0 &&
        ((link->player == s_.host_player && view_ != s_.host_player && hears() == s_.host_player) ||
         std::find(unheard_.begin(), unheard_.end(), link->player) != unheard_.end()))
        tick_within(std::chrono::milliseconds(0));
}

void KeepAlive::grant_grace(PlayerId id) { grace_[id] = s_.clock.now() + kHelloTimeout; }

void KeepAlive::introduced(PlayerId id) {
    introducing_[id];
    settle_introductions();  // nobody else to tell
}

void KeepAlive::settle_introductions() {
    for (auto it = introducing_.begin(); it != introducing_.end();) {
        auto& [id, marks] = *it;
        bool arrived = true;
        s_.roster.for_each([&](const RosterPlayer& q) {
            if (q.local || q.id == id) return;
            auto link = s_.player_links.find(q.id);
            if (link == s_.player_links.end() || link->second->closed()) {
                arrived = false;
                return;
            }
            // Marked on the link that carried the introduction, or on the first one since, which
            // carries everything sent after it too (a link that waits to be formed holds what
            // was sent to the player meanwhile).
            auto mark = marks.find(q.id);
            if (mark == marks.end() || mark->second.first != link->second) {
                auto at = link->second->sent_mark();
                if (!at) {
                    arrived = false;
                    return;
                }
                mark = marks.insert_or_assign(q.id, std::pair{link->second, *at}).first;
            }
            arrived &= mark->second.first->delivered(mark->second.second);
        });
        it = arrived || !s_.roster.contains(id) ? introducing_.erase(it) : std::next(it);
    }
}

void KeepAlive::clear() {
    early_host_frames_.clear();
    grace_.clear();
    views_.clear();
    unheard_by_.clear();
    unheard_.clear();
    dropped_.clear();
    introducing_.clear();
    met_.clear();
    ended_.clear();
}

void KeepAlive::on_ping(const LinkPtr& link, const PingMsg& m) {
    ++s_.stats.pings_received;
    answer(link);
    // The timer moves to what falls due now: our next heartbeat, after an answer, and the
    // sender's silence, after any heartbeat (it would wake us for nothing otherwise).
    reschedule();
    if (!m.hears || link->player == 0) return;
    if (s_.is_host) take_word_of(link->player, m);
    // Whom the others hear decides a take-over or a drop: a change is looked at without delay.
    bool changed = std::exchange(views_[link->player], *m.hears) != *m.hears;
    changed |= std::exchange(unheard_by_[link->player], m.unheard) != m.unheard;
    if (changed) tick_within(std::chrono::milliseconds(0));
}

void KeepAlive::on_destroy(const LinkPtr& link, Frame&& frame) {
    PlayerId id = decode_destroy(frame.payload)->id;
    note("destroy " + std::to_string(id) + " from " + std::to_string(link->player));
    if (!s_.from_host(link)) {
        // The next host tells us that most of the session no longer hears our host.
        // It took the host out for its silence, and so do we (see dropped_).
        if (is_next_host(link) && id == s_.host_player) {
            count_dropped(id);
            return remove_player(id);
        }
        return early_host_frame(link, std::move(frame));
    }
    if (id == s_.local_id) return lose_session();  // the host has given up on us
    remove_player(id, true);
}

// A new host's list of the players (see become_host): the old host may have gone before its
// word reached everyone, and the session goes on as the new host sees it. A player we took out
// on the old host's word comes back; one the new host does not count is out. Only a host is
// heard on this: the next host's list waits until it is ours.
void KeepAlive::on_roster(const LinkPtr& link, Frame&& frame) {
    if (!s_.from_host(link)) {
        note("roster from " + std::to_string(link->player) + " waits");
        return early_host_frame(link, std::move(frame));
    }
    auto ids = decode_roster(frame.payload)->ids;
    std::string listed_ids;
    for (PlayerId id : ids) listed_ids += " " + std::to_string(id);
    note("roster" + listed_ids);
    std::set<PlayerId> listed(ids.begin(), ids.end());
    if (!listed.count(s_.host_player)) return s_.unexpected(link);
    if (!listed.count(s_.local_id)) return lose_session();
    for (const auto& p : s_.roster.in_order())
        if (!listed.count(p.id)) remove_player(p.id);
    for (PlayerId id : ids) {
        if (!s_.roster.restore(id)) continue;
        grant_grace(id);  // while the link to it forms again
        engine_.queue_system(
            {DPSYS_CREATEPLAYERORGROUP, 1, id, static_cast<uint32_t>(s_.roster.size())});
        mesh_.relink_later(id);
    }
}

// Ours goes out in the wake-up that read theirs, so that at rest the two ends of a link wake
// three times an interval between them instead of four; and then ours leads, so that they take
// turns (see kHeartbeatLead). A heartbeat that answers ours comes while ours is far from due, so
// it is never answered in turn.
void KeepAlive::answer(const LinkPtr& link) {
    if (link->closed() || !keeps_alive(*link) ||
        heartbeat_due(*link) - s_.clock.now() > kHeartbeatInterval / 2)
        return;
    // What our heartbeats say has changed and the tick that tells every link is on its way.
    if (hears() != view_ || unheard() != unheard_) return tick_within(std::chrono::milliseconds(0));
    link->send_quietly(frame_of(FrameType::ping, encode(PingMsg{view_, unheard_})));
    link->heartbeat_answered = true;
}

Clock::TimePoint KeepAlive::heartbeat_due(const Link& link) const {
    return link.last_sent() + kHeartbeatInterval - (link.heartbeat_answered ? kHeartbeatLead : 0ms);
}

// True when the other side's time-out for us has run out: we sent nothing on the link for
// longer than that (the heartbeats stopped, so this process was stopped or starved).
bool KeepAlive::silent_past_deadline(const Link& link) const {
    return keeps_alive(link) && s_.clock.now() - link.last_sent() > kKeepAliveTimeout;
}

// Our player has been dropped: the others have said goodbye to it, so it must not carry on as
// a copy of the session of its own (same instance and name, answering searches, admitting
// newcomers). It hears every other player destroyed, once, and keeps its inbox until close().
void KeepAlive::lose_session() {
    note("lose");
    engine_.leave_links();
    s_.open = false;
    s_.is_host = false;
    early_host_frames_.clear();
    s_.host_player = 0;
    s_.lost = true;
    grace_.clear();
    views_.clear();
    unheard_by_.clear();
    unheard_.clear();
    relay_.clear();
    for (const auto& q : s_.roster.in_order())
        if (!q.local) remove_player(q.id);
    dropped_.clear();
    introducing_.clear();
    met_.clear();
    ended_.clear();
    if (s_.waiting_player && !s_.player_result) s_.player_result = DPERR_NOCONNECTION;
    s_.results.notify_all();
}

// A link is gone: decide what it means for the session.
void KeepAlive::link_lost(const LinkPtr& link, bool left) {
    tick_within(std::chrono::milliseconds(0));  // a player out of reach counts at once
    if (link == s_.host_link) {
        s_.host_link.reset();
        if (s_.waiting_join && !s_.join_result) s_.join_result = DPERR_NOSESSIONS;
        if (s_.waiting_player && !s_.player_result && (s_.local_id != 0 || !mesh_.rejoin()))
            s_.player_result = DPERR_NOCONNECTION;
        s_.results.notify_all();
    }
    PlayerId id = link->player;
    if (id == 0) {
        if (link->role == LinkRole::to_host && s_.local_id != 0 && s_.host_player == 0) migrate();
        return;
    }
    auto it = s_.player_links.find(id);
    if (it == s_.player_links.end() || it->second != link) return;
    s_.player_links.erase(it);
    // The host decides about everyone but itself; everyone notices a host that left. A player
    // only out of reach is left to the keep-alive tick.
    if (left && (s_.is_host || id == s_.host_player)) return remove_player(id);
    if (left) ended_.insert(id);
    // Turned away before it read a word: what we sent waits for the next link.
    if (link->unanswered)
        for (auto& f : std::exchange(*link->unanswered, {})) engine_.send_to(id, f);
    mesh_.relink_later(id);
}

void KeepAlive::remove_player(PlayerId id, bool by_host) {
    if (!s_.roster.contains(id)) return;
    if (s_.open) note("remove " + std::to_string(id) + (by_host ? " by host" : ""));
    if (!s_.roster.remove(id, s_.clock.now(), by_host)) return;
    s_.pending.erase(id);
    s_.pending_bytes.erase(id);
    grace_.erase(id);
    views_.erase(id);
    unheard_by_.erase(id);
    met_.erase(id);
    ended_.erase(id);
    relay_.forget(id);
    auto it = s_.player_links.find(id);
    if (it != s_.player_links.end()) {
        auto link = it->second;
        s_.player_links.erase(it);
        s_.links.erase(link);
        // Best effort: it may still be listening. Closed gently, so that it reads this word
        // before the link ends (an abrupt close would pass for our leaving).
        link->send(frame_of(FrameType::dropped));
        s_.leaving.push_back(link);
        link->close_after_flush();
    }
    if (s_.local_id != 0 && id != s_.local_id)
        engine_.queue_system({DPSYS_DESTROYPLAYERORGROUP, 1, id, 0});
    if (s_.is_host)
        engine_.send_to_players(frame_of(FrameType::destroy, encode(DestroyMsg{id})), id);
    if (id == s_.host_player) {
        s_.host_player = 0;
        migrate();
    }
}

// The oldest remaining player becomes host; every engine makes the same choice.
void KeepAlive::migrate() {
    if (!s_.open || s_.is_host) return;
    auto oldest = s_.roster.oldest();
    if (!oldest) return;
    s_.host_player = *oldest;
    if (s_.host_player == s_.local_id) {
        become_host();
    } else {
        // The new host passes on what the old one did: the players we reach through it get
        // the time to be heard that way again.
        auto until = s_.clock.now() + kHelloTimeout;
        for (PlayerId id : relay_.players()) grace_[id] = until;
    }
    replay_early_host_frames();
}

bool KeepAlive::is_next_host(const LinkPtr& link) const {
    if (link->player == 0 || s_.host_player == 0) return false;
    for (const auto& p : s_.roster.in_order())
        if (p.id != s_.host_player) return p.id == link->player;
    return false;
}

void KeepAlive::early_host_frame(const LinkPtr& link, Frame&& frame) {
    if (!is_next_host(link) || early_host_frames_.size() >= kMaxEarlyHostFrames) {
        note("refused a host frame from " + std::to_string(link->player));
        return s_.unexpected(link);
    }
    early_host_frames_.emplace_back(link, std::move(frame));
}

void KeepAlive::replay_early_host_frames() {
    auto frames = std::move(early_host_frames_);
    early_host_frames_.clear();
    for (auto& [link, frame] : frames)
        if (link->player == s_.host_player && !link->closed())
            engine_.handle_frame(link, std::move(frame));
}

void KeepAlive::become_host() {
    note("become host");
    s_.is_host = true;
    engine_.map_ports();
    // A host has a link to every player or none: the players we reached through the old host
    // must link to us like the others, or go.
    relay_.clear();
    tick_within(std::chrono::milliseconds(0));  // our heartbeats say so
    engine_.queue_system({DPSYS_HOST});
    // Players still linking to us (they joined just before the old host went) get the time a
    // newcomer has to say hello; the keep-alive tick drops those that never come.
    auto until = s_.clock.now() + kHelloTimeout;
    for (const auto& p : s_.roster.in_order())
        if (!p.local && !s_.player_links.count(p.id)) grace_[p.id] = until;
    // The old host's last words may not have reached everyone: our list settles who is in.
    RosterMsg list;
    for (const auto& p : s_.roster.in_order()) list.ids.push_back(p.id);
    engine_.send_to_players(frame_of(FrameType::roster, encode(list)), 0);
}

std::optional<Clock::TimePoint> KeepAlive::last_heard(PlayerId id) const {
    std::optional<Clock::TimePoint> heard;
    auto it = s_.player_links.find(id);
    if (it != s_.player_links.end() && !it->second->closed()) heard = it->second->last_heard();
    auto relayed = relay_.last_heard(id);
    if (relayed && (!heard || *heard < *relayed)) heard = relayed;
    return heard;
}

bool KeepAlive::heard_within(PlayerId id, std::chrono::milliseconds within) const {
    auto heard = last_heard(id);
    return heard && s_.clock.now() - *heard <= within;
}

bool KeepAlive::heard_since_silence_of(PlayerId id) const {
    // Never heard: as if last heard just too long ago to count as reachable.
    auto since = last_heard(id).value_or(s_.clock.now() - kKeepAliveTimeout) + kHeartbeatInterval;
    return most_of_session([&](const RosterPlayer& p) {
        auto heard = last_heard(p.id);
        return p.local || in_grace(p.id) || (heard && *heard > since);
    });
}

bool KeepAlive::in_grace(PlayerId id) const {
    auto it = grace_.find(id);
    return it != grace_.end() && s_.clock.now() < it->second;
}

bool KeepAlive::reachable(const RosterPlayer& p) const {
    // A player we hear through the host cannot be judged while the host itself is silent:
    // whether the host is gone is what is being decided. That takes a time-out and the next
    // host's word; a host silent twice as long, or never heard at all, is no longer being
    // judged, and what we no longer hear through it is out of reach.
    return p.local || heard_within(p.id, kKeepAliveTimeout) || in_grace(p.id) ||
           (relay_.through_host(p.id) && p.id != s_.host_player &&
            !heard_within(s_.host_player, kKeepAliveTimeout) &&
            heard_within(s_.host_player, 2 * kKeepAliveTimeout));
}

bool KeepAlive::met(const RosterPlayer& p) const {
    return p.local || met_.count(p.id) != 0 || (s_.is_host && p.id == next_host());
}

std::set<PlayerId> KeepAlive::unmet() const {
    std::set<PlayerId> candidates;
    std::vector<const RosterPlayer*> witnesses;
    s_.roster.for_each([&](const RosterPlayer& p) {
        if (!met(p))
            candidates.insert(p.id);
        else if (!p.local)
            witnesses.push_back(&p);
    });
    if (candidates.empty() || witnesses.empty()) return {};
    for (const RosterPlayer* q : witnesses) {
        // One we do not hear may have met them, and we would not know.
        auto said = unheard_by_.find(q->id);
        if (!heard_within(q->id, kRecentlyHeard) || said == unheard_by_.end()) return {};
        std::erase_if(candidates, [&](PlayerId id) {
            return std::find(said->second.begin(), said->second.end(), id) == said->second.end();
        });
    }
    return candidates;
}

bool KeepAlive::left_for_good(PlayerId id) const {
    if (ended_.count(id)) return true;
    auto link = s_.player_links.find(id);
    return link != s_.player_links.end() && link->second->failing();
}

void KeepAlive::take_word_of(PlayerId from, const PingMsg& m) {
    const RosterPlayer* sender = s_.roster.find(from);
    if (!sender || !met(*sender)) return;
    s_.roster.for_each([&](const RosterPlayer& p) {
        // Said before its introduction reached the sender, nothing would name a newcomer.
        if (p.local || p.id == from || met_.count(p.id) || introducing_.count(p.id)) return;
        if (std::find(m.unheard.begin(), m.unheard.end(), p.id) == m.unheard.end())
            met_.insert(p.id);
    });
}

bool KeepAlive::most_of_session(const std::function<bool(const RosterPlayer&)>& ours) const {
    size_t count = 0, all = 0;
    std::optional<uint64_t> oldest;  // the join order of the oldest player counted
    bool oldest_ours = false;
    const auto no_side = unmet();
    for (const auto& p : s_.roster.in_order()) {
        if (introducing_.count(p.id) || no_side.count(p.id)) continue;
        bool our = ours(p);
        if (!our && left_for_good(p.id)) continue;
        if (!oldest) {
            oldest = p.order;
            oldest_ours = our;
        }
        count += our ? 1 : 0;
        ++all;
    }
    if (!oldest) return true;
    for (const auto& [id, d] : dropped_) {
        if (s_.clock.now() - d.when > kKeepAliveTimeout) continue;
        ++all;
        if (d.order < *oldest) oldest_ours = false;
    }
    return 2 * count > all || (2 * count == all && oldest_ours);
}

bool KeepAlive::heard_by_most() const {
    return most_of_session([&](const RosterPlayer& p) {
        return p.local || heard_within(p.id, kRecentlyHeard) || in_grace(p.id);
    });
}

bool KeepAlive::answers_searches() {
    settle_introductions();
    return s_.clock.now() >= quiet_until_ && heard_by_most() && followed_by_most() &&
           delivered_to_most();
}

bool KeepAlive::delivered_to_most() const {
    auto now = s_.clock.now();
    return most_of_session([&](const RosterPlayer& p) {
        if (p.local || in_grace(p.id)) return true;
        auto link = s_.player_links.find(p.id);
        return link != s_.player_links.end() &&
               now - link->second->delivered_through() <= kDeliveredRecently;
    });
}

bool KeepAlive::followed_by_most() const {
    return most_of_session([&](const RosterPlayer& p) {
        auto view = views_.find(p.id);
        return p.local || in_grace(p.id) || view == views_.end() || view->second == s_.local_id;
    });
}

std::vector<PlayerId> KeepAlive::unheard() const {
    std::vector<PlayerId> ids;
    for (const auto& p : s_.roster.in_order())
        // A newcomer still linking to us is not missed, unless we have never heard it: the
        // host learns from this whom we have met (see met_).
        if (!p.local && !heard_within(p.id, kRecentlyHeard) &&
            !(in_grace(p.id) && met_.count(p.id)))
            ids.push_back(p.id);
    // Nor do we hear the players we removed lately (they left, or the host took them out): a
    // host whose link to one is stalled must not read our saying nothing of it as hearing it.
    size_t room = ids.size() < kMaxRosterEntries ? kMaxRosterEntries - ids.size() : 0;
    auto removed = s_.roster.removed_lately(s_.clock.now(), room);
    ids.insert(ids.end(), removed.begin(), removed.end());
    return ids;
}

bool KeepAlive::heard_by_others(PlayerId id) const {
    size_t others = 0, hearing = 0;
    for (const auto& p : s_.roster.in_order()) {
        // Any player we hear now may say it hears the silent one: keeping a player a while longer
        // costs nobody the session, and the host may not yet know whom its members have met
        // (the next host's word, which says so, may be what it does not hear).
        if (p.local || p.id == id) continue;
        ++others;
        // Only the word of a player we hear now counts: a report older than that may be stale.
        auto said = unheard_by_.find(p.id);
        bool hears = said == unheard_by_.end() ||
                     std::find(said->second.begin(), said->second.end(), id) == said->second.end();
        if (hears && heard_within(p.id, kRecentlyHeard)) ++hearing;
    }
    return 2 * hearing > others;
}

PlayerId KeepAlive::hears() const {
    if (s_.is_host) return s_.local_id;
    return heard_within(s_.host_player, kKeepAliveTimeout) ? s_.host_player : 0;
}

PlayerId KeepAlive::next_host() const {
    for (const auto& p : s_.roster.in_order())
        if (p.id != s_.host_player) return p.id;
    return 0;
}

// What silence means for the session, each keep-alive tick. A player cut off from most of the
// others (by the network, or because it stopped) must not carry on as a copy of the session:
// it loses it, as a player the host dropped does. The host drops the players it no longer
// hears, and the next host replaces a host that most of the session no longer hears.
void KeepAlive::check_reachability() {
    std::erase_if(dropped_, [&](const auto& r) {
        return s_.clock.now() - r.second.when > kKeepAliveTimeout;
    });
    if (s_.local_id != 0 && !most_of_session([&](const RosterPlayer& p) { return reachable(p); })) {
        note("out of reach of most");
        return lose_session();
    }
    if (s_.is_host) {
        // Most of the session no longer hears us: it is about to go on under the next host,
        // and taking out players one by one would leave us the host of a copy of it. The rule
        // above decides for us instead, once they have gone.
        if (!followed_by_most()) return;
        // Only while the rest is heard: when everybody falls silent at once, we are the late
        // one, and the majority rule above takes our player out if it stays so. Nor while the
        // others still hear it: then only our link to it is stalled, and what it said arrives
        // once TCP has got it through.
        std::vector<PlayerId> silent;
        for (const auto& p : s_.roster.in_order())
            if (!reachable(p) && !left_for_good(p.id) && heard_since_silence_of(p.id) &&
                !heard_by_others(p.id))
                silent.push_back(p.id);
        for (PlayerId id : silent) drop_silent(id);
        return;
    }
    const RosterPlayer* host = s_.roster.find(s_.host_player);
    if (!host || reachable(*host) || next_host() != s_.local_id) return;
    // Our link to the host has just ended and its report is on its way: a host whose link
    // closed has left, and is replaced at once, without the quiet of a take-over that would
    // keep newcomers out for a second.
    auto host_link = s_.player_links.find(s_.host_player);
    if (host_link != s_.player_links.end() && host_link->second->failing()) return;
    bool confirmed = most_of_session([&](const RosterPlayer& p) {
        if (p.local) return true;
        auto view = views_.find(p.id);
        return p.id != s_.host_player && heard_within(p.id, kKeepAliveTimeout) &&
               view != views_.end() && view->second != s_.host_player;
    });
    if (confirmed) take_over();
}

void KeepAlive::drop_silent(PlayerId id) {
    note("drop " + std::to_string(id));
    ++s_.stats.timeouts;
    count_dropped(id);
    remove_player(id);
}

void KeepAlive::count_dropped(PlayerId id) {
    // One nobody else has heard is on no side (see met_).
    const RosterPlayer* p = s_.roster.find(id);
    if (p && met(*p)) dropped_[id] = {s_.clock.now(), p->order};
}

// Most of the session no longer hears the host: as the next host we take its place and tell
// everyone, who follow us (see the destroy frame).
void KeepAlive::take_over() {
    note("take over");
    PlayerId old = s_.host_player;
    drop_silent(old);  // we are the oldest player left: we become host
    if (s_.is_host) {
        quiet_until_ = s_.clock.now() + kTakeOverQuiet;
        engine_.send_to_players(frame_of(FrameType::destroy, encode(DestroyMsg{old})), 0);
    }
}

void KeepAlive::tick_within(std::chrono::milliseconds delay) {
    if (s_.config.tick_interval.count() == 0) return;
    auto at = std::chrono::steady_clock::now() + delay;
    if (!requested_at_ || at < *requested_at_) requested_at_ = at;
    if (!timer_at_ || at < *timer_at_) arm(at);
}

void KeepAlive::reschedule() {
    // The tick reads the heartbeats that came since the last: it reschedules once, after them.
    if (s_.config.tick_interval.count() == 0 || ticking_) return;
    // A timer that has run out has its tick on the way, for what fell due then (next_due looks
    // only ahead): it stays.
    if (timer_at_ && *timer_at_ <= std::chrono::steady_clock::now()) return;
    auto at = requested_at_;
    if (auto due = next_due()) {
        auto left = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(*due - s_.clock.now()),
                               std::chrono::milliseconds(0), s_.config.tick_interval);
        auto when = std::chrono::steady_clock::now() + left;
        if (!at || when < *at) at = when;
    }
    arm(at);
}

void KeepAlive::arm(std::optional<std::chrono::steady_clock::time_point> at) {
    if (at == timer_at_) return;
    timer_at_ = at;
    itimerspec spec{};  // all zero: disarmed
    if (at) {
        // steady_clock is CLOCK_MONOTONIC; zero would disarm, so a time long past is 1 ns.
        auto ns = std::max<int64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(at->time_since_epoch()).count(),
            1);
        spec.it_value.tv_sec = time_t(ns / 1000000000);
        spec.it_value.tv_nsec = long(ns % 1000000000);
    }
    ::timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &spec, nullptr);
}

void KeepAlive::watch_timer() {
    timer_.async_wait(asio::posix::descriptor_base::wait_read, [this](asio::error_code ec) {
        if (ec) return;
        {
            std::lock_guard lock(mutex_);
            uint64_t expirations = 0;
            // Nothing to read: nothing has run out (the timer was moved meanwhile).
            if (::read(timer_fd_, &expirations, sizeof expirations) > 0) {
                timer_at_.reset();
                requested_at_.reset();
                ticking_ = true;
                engine_.tick_locked();
                ticking_ = false;
                reschedule();
            }
        }
        watch_timer();
    });
}

void KeepAlive::note(const std::string& what) const {
    if (!s_.config.trace) return;
    auto now = s_.clock.now();
    auto ms = [&](Clock::TimePoint t) {
        return std::to_string(
            std::chrono::duration_cast<std::chrono::milliseconds>(now - t).count());
    };
    std::string line = what + " | me " + std::to_string(s_.local_id) + " host " +
                       std::to_string(s_.host_player) + (s_.is_host ? " (us)" : "") + " |";
    for (const auto& p : s_.roster.in_order()) {
        line += " " + std::to_string(p.id) + (p.local ? ":me" : reachable(p) ? ":r" : ":-");
        if (p.local) continue;
        if (auto heard = last_heard(p.id)) line += ",h" + ms(*heard);
        if (auto v = views_.find(p.id); v != views_.end()) line += ",v" + std::to_string(v->second);
        if (in_grace(p.id)) line += ",g";
    }
    for (const auto& [id, d] : dropped_)
        line += " dropped " + std::to_string(id) + "@" + ms(d.when);
    s_.config.trace(line);
}

void KeepAlive::cancel_timer() {
    arm(std::nullopt);
    timer_.cancel();
}

// The tick has work when a heartbeat falls due, a link or a player's grace times out, or a
// player falls silent; at rest, nothing else wakes the engine. With nobody to watch, nothing.
std::optional<Clock::TimePoint> KeepAlive::next_due() const {
    if (s_.links.empty() && s_.leaving.empty() && grace_.empty() && relay_.players().empty() &&
        s_.roster.size() <= 1)
        return std::nullopt;
    // Only what lies ahead: what was due has just been handled, or waits for something else
    // (a grace that ran out, a connection to the host that open() times out itself).
    auto now = s_.clock.now();
    auto due = Clock::TimePoint::max();
    auto by = [&](Clock::TimePoint t) {
        if (t > now) due = std::min(due, t);
    };
    for (const auto& link : s_.links) {
        if (link->closed()) continue;
        switch (link->role) {
            case LinkRole::connecting:
                by(link->created() + kConnectTimeout);
                continue;
            case LinkRole::incoming:
            case LinkRole::hello_wait:
                by(link->created() + kHelloTimeout);
                continue;
            case LinkRole::member:
                if (link->player == 0) by(link->created() + kHelloTimeout);
                break;
            default:
                break;
        }
        by(link->last_heard() + kKeepAliveTimeout);
        // What our heartbeats say changes when a player has not been heard lately.
        if (link->player != 0) by(link->last_heard() + kRecentlyHeard);
        by(heartbeat_due(*link));
    }
    for (const auto& link : s_.leaving) by(link->last_sent() + kKeepAliveTimeout);
    for (const auto& [id, until] : grace_) by(until);
    for (const auto& [id, d] : dropped_) by(d.when + kKeepAliveTimeout);
    // A player out of reach is judged on what the others say of it and on whom we heard since
    // (check_reachability): looked at each interval, whatever else falls due.
    if (s_.open)
        for (const auto& p : s_.roster.in_order())
            if (!reachable(p)) {
                by(now + kHeartbeatInterval);
                break;
            }
    // Players reached through the host: their heartbeats and their silence.
    by(relay_.next_due(now));
    return due;
}

void KeepAlive::tick() {
    settle_introductions();
    // Our heartbeats stopped past the time-out (the process was stopped): everyone has dropped
    // us by now, whatever our sockets may still hold.
    if (s_.open)
        for (const auto& link : s_.links)
            if (!link->closed() && silent_past_deadline(*link)) {
                note("our heartbeats stopped");
                return lose_session();
            }
    auto now = s_.clock.now();
    PlayerId view = hears();
    bool view_changed = std::exchange(view_, view) != view;
    auto missed = unheard();
    bool missed_changed = std::exchange(unheard_, missed) != missed;
    auto ping = frame_of(FrameType::ping, encode(PingMsg{view, std::move(missed)}));
    for (const auto& link : std::vector<LinkPtr>(s_.links.begin(), s_.links.end())) {
        auto age = now - link->created();
        switch (link->role) {
            case LinkRole::connecting:
                if (age > kConnectTimeout && link != s_.host_link) {
                    s_.links.erase(link);
                    link->close();
                    if (link->player != 0) relay_.route_through_host(link->player);
                }
                continue;
            case LinkRole::member:
                // A join must come to a player within the time-out, whatever else it sends.
                if (link->player == 0 && age > kHelloTimeout) {
                    ++s_.stats.refused_joins;
                    s_.links.erase(link);
                    link->close();
                    continue;
                }
                break;
            case LinkRole::incoming:
            case LinkRole::hello_wait:
                if (age > kHelloTimeout) {
                    ++s_.stats.refused_hellos;
                    s_.links.erase(link);
                    link->close();
                }
                continue;
            default:
                break;
        }
        // A player's silent link stays open: TCP may only be retransmitting, and what it
        // still delivers is not lost. Until it is heard again the player counts as out of
        // reach (check_reachability); only a link to nobody yet ends here.
        if (link->player == 0 && now - link->last_heard() > kKeepAliveTimeout) {
            // Told first: a stopped process reads it from its socket when it wakes.
            link->send(frame_of(FrameType::dropped));
            link->fail(CloseReason::timeout);  // reported back through on_link_closed
        } else if (view_changed || missed_changed ||
                   heartbeat_due(*link) - now <= kHeartbeatInterval / 2) {
            // Due within half an interval: sent with the others now, so that the heartbeats
            // of all links go out in one wake-up. Only news wakes the other end.
            if (view_changed || missed_changed)
                link->send(ping);
            else
                link->send_quietly(ping);
            link->heartbeat_answered = false;
        }
    }
    relay_.relay_heartbeats(now, view_changed);
    if (s_.open) check_reachability();
    for (auto it = s_.leaving.begin(); it != s_.leaving.end();) {
        // A goodbye that nobody took in time (the other end stopped, or is cut off) is given up.
        if (now - (*it)->last_sent() > kKeepAliveTimeout) (*it)->close();
        it = (*it)->closed() ? s_.leaving.erase(it) : it + 1;
    }
}

}  // namespace net
