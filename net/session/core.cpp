#include "core.h"

#include <algorithm>

namespace net::session {

namespace {

// Bounds on what one player can make us hold.
constexpr size_t kMaxWaitingBytes = 256 * 1024;    // control frames for a player without a way
constexpr size_t kMaxEarlyBytes = 1024 * 1024;     // lines of a view we have not installed yet
constexpr size_t kMaxLineBytes = 4 * 1024 * 1024;  // our lines not yet had by everyone
constexpr size_t kMaxLinkBytes = 4 * 1024 * 1024;  // unacknowledged on one link
constexpr size_t kMaxKnown = 64;
constexpr size_t kMaxLinks = 256;
constexpr size_t kMaxInstalledRemembered = 64;
// A sender keeps its lines until we say we have them: after this many bytes of its lines we say
// so at once, or a fast sender's lines to receivers that keep up would pass its bound.
constexpr size_t kAckEvery = 256 * 1024;

Bytes shared(std::vector<uint8_t> v) {
    return std::make_shared<const std::vector<uint8_t>>(std::move(v));
}

}  // namespace

Core::Core(Env& env, Timings timings) : env_(env), t_(timings) {}

std::vector<PlayerId> Core::players() const {
    std::vector<PlayerId> ids;
    for (const auto& m : view_.members) ids.push_back(m.id);
    return ids;
}

std::optional<Output> Core::poll() {
    if (out_.empty()) return std::nullopt;
    Output o = std::move(out_.front());
    out_.pop_front();
    return o;
}

// ---- outputs ----

void Core::send_link(LinkId id, const Bytes& body) {
    // A line or a heartbeat tells the other end our view; what we pass on for others does not,
    // nor does a view change, so neither puts off a heartbeat.
    auto kind = static_cast<Kind>((*body)[0]);
    if (auto* l = link(id); l && (kind == Kind::data || kind == Kind::ping)) l->sent = now_;
    emit(Send{id, body});
}

void Core::send_link(LinkId link, const Message& m) { send_link(link, shared(encode(m))); }

void Core::close_link(LinkId id, bool flush) {
    if (auto* l = link(id); l && l->player) {
        auto p = peers_.find(l->player);
        if (p != peers_.end() && p->second.link == id) p->second.link = 0;
    }
    links_.erase(id);
    emit(Close{id, flush});
}

void Core::system(uint32_t type, PlayerId id) {
    if (type == kSysCreatePlayer)
        emit(System{{type, 1, id, static_cast<uint32_t>(view_.members.size())}});
    else if (id)
        emit(System{{type, 1, id, 0}});
    else
        emit(System{{type, 0, 0, 0}});
}

// ---- the application ----

void Core::open_create(Time now, const SessionInfo& info, uint16_t listen_port) {
    now_ = now;
    if (open_ || joining_) return emit(Result{Operation::open, DPERR_ALREADYINITIALIZED});
    info_ = info;
    listen_port_ = listen_port;
    open_ = true;
    next_probe_ = now + t_.probe;
    emit(MapPorts{});
    emit(Result{Operation::open, DP_OK});
}

void Core::open_join(Time now, const SessionInfo& info, const Address& host, uint16_t listen_port) {
    now_ = now;
    if (open_ || joining_) return emit(Result{Operation::open, DPERR_ALREADYINITIALIZED});
    info_ = info;
    listen_port_ = listen_port;
    joining_ = true;
    op_deadline_ = now + t_.connect;
    next_probe_ = now + t_.probe;
    host_link_ = connect(now, host, Role::to_host, 0);
}

Member Core::self_member() const {
    Member me;
    me.id = self_;
    me.order = order_;
    me.name = name_;
    me.address = Address{"", listen_port_};
    me.token = token_;
    return me;
}

void Core::create_player(Time now, const std::string& name) {
    now_ = now;
    if (!open_ || self_ != 0 || making_player_)
        return emit(Result{Operation::create_player, DPERR_CANTADDPLAYER});
    name_ = name.substr(0, kMaxNameBytes);
    if (host_link_ == 0) {  // we opened the session: a view of one
        do self_ = static_cast<PlayerId>(env_.random());
        while (self_ == 0);
        order_ = 1;
        for (auto& b : token_) b = static_cast<uint8_t>(env_.random());
        install(now, View{{highest_number_ + 1, self_}, {self_member()}});
        return emit(Result{Operation::create_player, DP_OK});
    }
    auto* l = link(host_link_);
    if (!l || !l->up) return emit(Result{Operation::create_player, DPERR_NOCONNECTION});
    making_player_ = true;
    op_deadline_ = now + t_.connect;
    send_link(host_link_, PlayerRequestMsg{name_});
}

HResult Core::send(Time now, PlayerId to, std::span<const uint8_t> payload) {
    now_ = now;
    if (!open_ || self_ == 0) return DPERR_NOCONNECTION;
    if (payload.empty() || payload.size() + 32 > kMaxBodyBytes) return DPERR_INVALIDPARAMS;
    if (to == self_) {
        emit(Deliver{self_, {payload.begin(), payload.end()}});
        return DP_OK;
    }
    if (to != 0 && !view_.contains(to)) return DPERR_INVALIDPLAYER;
    if (view_.members.size() == 1) return DP_OK;  // a place of one: nobody to tell
    Line line{++seq_, view_.id, to, audience_, {payload.begin(), payload.end()}, now};
    // One frame for all that had our last line, as they usually all did.
    Bytes body;
    uint64_t body_prev = 0;
    for (const auto& m : view_.members) {
        if (m.id == self_ || (to != 0 && to != m.id)) continue;
        Peer& p = peer(m.id);
        if (!body || p.last_to != body_prev) {
            body_prev = p.last_to;
            body = shared(encode_data(to, view_.id, line.seq, body_prev, payload));
        }
        p.last_to = line.seq;
        send_player(now, m.id, body, true);
    }
    line_bytes_ += payload.size();
    lines_.push_back(std::move(line));
    if (line_bytes_ > kMaxLineBytes) {
        // Someone does not keep up: it is taken out of the view openly, never skipped.
        PlayerId slowest = 0;
        uint64_t least = UINT64_MAX;
        for (const auto& m : view_.members)
            if (m.id != self_ && peer(m.id).acked < least) least = peer(m.id).acked, slowest = m.id;
        if (slowest) evict(now, slowest);
    }
    return DP_OK;
}

void Core::leave(Time now) {
    now_ = now;
    auto body = shared(encode(LeaveMsg{}));
    for (auto& [id, l] : links_) {
        if (l.up && l.player) send_link(id, body);
        emit(Close{id, true});
    }
    links_.clear();
    end_session(now);
}

void Core::end_session(Time) {
    for (auto& [id, l] : links_) emit(Close{id, false});
    links_.clear();
    open_ = joining_ = making_player_ = false;
    peers_.clear();
    view_ = View{};
    proposal_.reset();
    promise_.reset();
    joiners_.clear();
    known_.clear();
    lines_.clear();
    line_bytes_ = 0;
    self_ = 0;
    host_link_ = 0;
}

// ---- links ----

Core::LinkState* Core::link(LinkId id) {
    auto it = links_.find(id);
    return it == links_.end() ? nullptr : &it->second;
}

LinkId Core::connect(Time now, const Address& to, Role role, PlayerId player) {
    LinkId id = next_link_++;
    LinkState& l = links_[id];
    l.id = id;
    l.role = role;
    l.address = to;
    l.player = player;
    l.outgoing = true;
    l.created = l.heard = l.sent = now;
    emit(Connect{id, to});
    return id;
}

LinkId Core::accepted(Time now, const Address& from) {
    now_ = now;
    LinkId id = next_link_++;
    if (!open_ || links_.size() >= kMaxLinks) {
        emit(Close{id, false});
        return id;
    }
    LinkState& l = links_[id];
    l.id = id;
    l.role = Role::incoming;
    l.address = from;
    l.created = l.heard = l.sent = now;
    return id;
}

void Core::link_up(Time now, LinkId id, std::span<const uint8_t> own_key,
                   std::span<const uint8_t> peer_key) {
    now_ = now;
    auto* l = link(id);
    if (!l) return;
    l->up = true;
    l->own_key.assign(own_key.begin(), own_key.end());
    l->peer_key.assign(peer_key.begin(), peer_key.end());
    l->heard = l->sent = now;
    if (l->role == Role::to_host) {
        JoinMsg j;
        j.application = info_.application;
        j.instance = info_.instance;
        j.listen_port = listen_port_;
        send_link(id, j);
    } else if (l->role == Role::meet) {
        send_link(id, MeetMsg{kProtocolVersion, info_.instance, described()});
    } else if (l->role == Role::connecting) {
        HelloMsg h;
        h.instance = info_.instance;
        h.id = self_;
        h.to = l->player;
        h.proof = env_.prove(token_, l->own_key);
        send_link(id, h);
        l->role = Role::mesh;
        bind(now, *l, l->player);
    }
    step(now);
}

// A second link to a player replaces the first only when the end that makes links made it (or
// made neither): both ends then keep the same one.
void Core::bind(Time now, LinkState& l, PlayerId id) {
    l.player = id;
    Peer& p = peer(id);
    if (p.link && p.link != l.id) {
        auto* old = link(p.link);
        bool ours_new = l.role == Role::mesh && made_by_us(l);
        bool ours_old = old && made_by_us(*old);
        bool keep_new =
            !old || !old->up || (connects_to(id) ? ours_new || !ours_old : !ours_new || ours_old);
        if (!keep_new) return close_link(l.id, false);
        close_link(p.link, false);
    }
    note([&] { return "link " + std::to_string(l.id) + " to " + std::to_string(id); });
    p.link = l.id;
    p.seen_at = l.address.host;
    p.heard = now;
    p.next_try = now + t_.relink;
    bool was_relayed = p.relayed;
    p.relayed = false;
    p.asked = {};
    p.dial_back = false;
    flush_waiting(now, id);
    if (view_.contains(id) || was_relayed) path_changed(now, id);
    // Our proposal, or the view we will merge into, may have gone on a link this one replaces.
    if (proposal_ && proposal_->view.contains(id) && !proposal_->acked.count(id))
        send_link(l.id, ProposeMsg{proposal_->view});
    if (announced_ && is_host() && view_.contains(id)) send_link(l.id, InfoMsg{*announced_});
    // A new link to the host is a new way to the players we reach through it.
    if (id == view_.id.host && !is_host())
        for (auto& [pid, q] : peers_)
            if (q.relayed && pid != id && view_.contains(pid)) path_changed(now, pid);
    if (!view_.contains(id) && !view_.members.empty()) send_link(l.id, info());
}

bool Core::made_by_us(const LinkState& l) const { return l.outgoing; }

void Core::link_closed(Time now, LinkId id, CloseWhy why) {
    now_ = now;
    auto* l = link(id);
    if (!l) return;
    note([&] {
        return std::string("link " + std::to_string(id) + " to " + std::to_string(l->player) +
                           " closed");
    });
    (void)why;
    drop_link(now, id);
    step(now);
}

void Core::cut(Time now, LinkId id, bool flush) {
    emit(Close{id, flush});
    drop_link(now, id);
}

void Core::drop_link(Time now, LinkId id) {
    auto* l = link(id);
    if (!l) return;
    LinkState dead = std::move(*l);
    links_.erase(id);
    if (id == host_link_ && (joining_ || making_player_)) {
        if (joining_) emit(Result{Operation::open, DPERR_NOSESSIONS});
        if (making_player_) emit(Result{Operation::create_player, DPERR_NOCONNECTION});
        return end_session(now);
    }
    if (dead.role == Role::joiner && dead.player) {
        joiners_.erase(dead.player);
        if (proposal_ && proposal_->view.contains(dead.player)) proposal_->deadline = now;
    }
    if (!dead.player || !peers_.count(dead.player)) return;
    Peer& p = peer(dead.player);
    if (dead.role == Role::connecting && !p.link && view_.contains(dead.player))
        return dial_failed(now, dead.player);
    if (p.link != id) return;
    p.link = 0;
    p.next_try = now + t_.relink;
    // A member we cannot link to is reached through the host, when there is one to go through.
    if (view_.contains(dead.player)) go_relayed(now, dead.player);
}

// Our dial to a player of the view failed: the host asks it to dial us instead, and once both
// ways have failed we talk through the host.
void Core::dial_failed(Time now, PlayerId id) {
    Peer& p = peer(id);
    if (is_host() || id == view_.id.host) return;
    bool asked = p.asked != Time{};
    bool waited = asked && now - p.asked >= t_.connect;
    if (!p.relayed && (p.dial_back || waited)) return go_relayed(now, id);
    // Through the host, we go on asking for a direct link now and then.
    auto* host = link(peer(view_.id.host).link);
    if ((asked && !waited) || !host || !host->up) return;
    note([&] { return "asks the host to have " + std::to_string(id) + " dial it"; });
    p.asked = now;
    send_link(host->id, DialMsg{id});
}

void Core::go_relayed(Time now, PlayerId id) {
    Peer& p = peer(id);
    if (p.relayed || is_host() || id == view_.id.host || !reachable(now, view_.id.host)) return;
    note([&] { return "reaches " + std::to_string(id) + " through the host"; });
    p.relayed = true;
    p.relay_since = now;  // it has the time a silent link has to be heard this way
    path_changed(now, id);
}

void Core::on_dial(Time now, PlayerId from, const DialMsg& m) {
    if (!view_.contains(from) || !view_.contains(m.peer) || m.peer == from || m.peer == self_)
        return;
    if (is_host()) {
        // To the player that could not be dialled: the one that asked could not dial it.
        if (auto* to = link(peer(m.peer).link); to && to->up) send_link(to->id, DialMsg{from});
        return;
    }
    Peer& p = peer(m.peer);
    if (from != view_.id.host || link(p.link)) return;
    note([&] { return "dials " + std::to_string(m.peer) + " as the host asks"; });
    p.dial_back = true;
    p.next_try = now + t_.relink;
    connect_player(now, *view_.find(m.peer));
}

void Core::found(Time now, const Address& at) {
    now_ = now;
    if (!is_host() || at.host.empty() || links_.size() >= kMaxLinks) return;
    for (const auto& m : view_.members)
        if (m.id != self_ && seen_at(m.id) == at.host) return;  // our own place
    auto [it, fresh] = met_at_.try_emplace(at.host, now);
    if (!fresh) {
        if (now - it->second < t_.probe) return;
        it->second = now;
    }
    if (met_at_.size() > kMaxKnown)
        met_at_.erase(met_at_.begin() == it ? std::next(it) : met_at_.begin());
    connect(now, at, Role::meet, 0);
}

// Hosts of two places that a search brought together tell each other their views, as players
// of two views do on a link between them, and close the link.
void Core::on_meet(Time now, LinkState& l, MeetMsg&& m) {
    LinkId id = l.id;
    std::string from = l.address.host;
    bool ours = m.version == kProtocolVersion && m.instance == info_.instance && is_host() &&
                !m.view.contains(self_);
    if (l.role == Role::incoming) {
        if (!ours)
            send_link(id, RefusedMsg{m.version != kProtocolVersion ? RefuseReason::version
                                     : is_host()                   ? RefuseReason::no_session
                                                                   : RefuseReason::not_host});
        else
            send_link(id, MeetMsg{kProtocolVersion, info_.instance, described()});
    }
    close_link(id, true);
    if (!ours) return;
    note([&] { return "meets " + describe(m.view); });
    for (auto& mem : m.view.members) {
        // Its own entry names no address: it listens where the link came from or went to.
        if (mem.address.host.empty()) mem.address.host = from;
        if (!view_.contains(mem.id)) remember(now, mem);
    }
    consider_merge(now, m.view);
}

void Core::unacknowledged(Time now, LinkId id, size_t bytes) {
    now_ = now;
    auto* l = link(id);
    if (!l) return;
    l->unacknowledged = bytes;
    if (bytes <= kMaxLinkBytes || !l->player) {
        l->over_since.reset();
        return;
    }
    // A burst (lines sent again on a new way) fills the socket for a moment; the other end
    // does not keep up when it stays full for a silence time-out.
    if (!l->over_since) l->over_since = now;
    if (now - *l->over_since < t_.silence) return;
    note([&] { return std::string("link to " + std::to_string(l->player) + " stays full"); });
    if (is_host() && view_.contains(l->player)) return evict(now, l->player);
    cut(now, id, false);
}

void Core::evict(Time now, PlayerId id) {
    if (!is_host()) {
        // Only the host changes views: we stop writing to it; the host sees the rest.
        if (link(peer(id).link)) cut(now, peer(id).link, false);
        return;
    }
    note([&] { return std::string("evict " + std::to_string(id)); });
    evicted_.insert(id);
    step(now);
}

bool Core::reachable(Time now, PlayerId id) const {
    if (id == self_) return true;
    auto it = peers_.find(id);
    if (it == peers_.end()) return false;
    const Peer& p = it->second;
    if (now < p.grace || linked(now, p)) return true;
    // Through the host only while the host itself is heard.
    if (!p.relayed || now - std::max(p.heard, p.relay_since) >= t_.silence || id == view_.id.host)
        return false;
    auto host = peers_.find(view_.id.host);
    return host != peers_.end() && linked(now, host->second);
}

bool Core::fresh(Time now, PlayerId id) const {
    if (id == self_) return true;
    auto it = peers_.find(id);
    if (it == peers_.end() || !reachable(now, id)) return false;
    return now - it->second.heard <= t_.heartbeat + t_.heartbeat / 4;
}

Time Core::peer_heard(PlayerId id) const {
    auto it = peers_.find(id);
    return it == peers_.end() ? Time{} : it->second.heard;
}

std::string Core::seen_at(PlayerId id) const {
    auto it = peers_.find(id);
    return it == peers_.end() ? std::string() : it->second.seen_at;
}

bool Core::linked(Time now, const Peer& p) const {
    if (!p.link) return false;
    auto l = links_.find(p.link);
    return l != links_.end() && l->second.up && now - l->second.heard < t_.silence;
}

bool Core::connects_to(PlayerId other) const {
    const Member* m = view_.find(other);
    if (!m) {
        auto k = known_.find(other);
        if (k != known_.end()) m = &k->second.member;
    }
    Member me = self_member();
    return m ? older(*m, me) : other < self_;
}

void Core::send_player(Time now, PlayerId id, const Bytes& body, bool relayable) {
    Peer& p = peer(id);
    if (auto* l = link(p.link); l && l->up) return send_link(l->id, body);
    if (relayable) {
        // Lines without a way now are sent again when one opens (path_changed).
        if (!p.relayed || is_host()) return;
        Peer& host = peer(view_.id.host);
        auto* hl = link(host.link);
        if (!hl || !hl->up) return;
        RelayMsg r;
        r.peer = id;
        r.inner = static_cast<Kind>((*body)[0]);
        r.payload.assign(body->begin() + 1, body->end());
        return send_link(hl->id, r);
    }
    if (auto j = joiner_links_.find(id); j != joiner_links_.end() && link(j->second))
        return send_link(j->second, body);
    if (p.waiting_bytes + body->size() > kMaxWaitingBytes) return;
    p.waiting_bytes += body->size();
    p.waiting.push_back(body);
    (void)now;
}

void Core::flush_waiting(Time now, PlayerId id) {
    Peer& p = peer(id);
    auto frames = std::move(p.waiting);
    p.waiting.clear();
    p.waiting_bytes = 0;
    for (const auto& f : frames) send_player(now, id, f, false);
}

// Our way to `id` changed: what it may not have had of our lines goes again, in order; it drops
// what it has.
void Core::path_changed(Time now, PlayerId id) {
    Peer& p = peer(id);
    // It has that one; lines from before it came into our view are not its to have.
    uint64_t prev = p.acked > p.base ? p.acked : 0;
    for (const auto& line : lines_) {
        if (line.seq <= p.acked || line.seq > p.last_to || (line.to != 0 && line.to != id))
            continue;
        if (!std::binary_search(line.audience->begin(), line.audience->end(), id)) continue;
        send_player(now, id, shared(encode_data(line.to, line.view, line.seq, prev, line.payload)),
                    true);
        prev = line.seq;
    }
    if (p.relayed) {
        p.relay_pinged = now;
        send_player(now, id, shared(encode(PingMsg{view_.id, p.handled, unheard_ms(now, p.heard)})),
                    true);
    }
}

// Members link to each other: the newer of two makes the link.
void Core::link_members(Time now) {
    for (const auto& m : view_.members) {
        if (m.id == self_) continue;
        Peer& p = peer(m.id);
        if (p.link || now < p.next_try || !(connects_to(m.id) || p.dial_back)) continue;
        p.next_try = now + t_.relink;
        connect_player(now, m);
    }
}

void Core::connect_player(Time now, const Member& m) {
    for (const auto& [id, l] : links_)
        if (l.player == m.id && l.role == Role::connecting) return;
    Address to = m.address;
    if (to.host.empty()) {  // the host's own entry: where we reached it
        to.host = seen_at(m.id);
    }
    if (to.host.empty() || to.port == 0) return;
    note([&] { return "dials " + std::to_string(m.id) + " at " + to.host; });
    connect(now, to, Role::connecting, m.id);
}

// ---- frames ----

void Core::frame(Time now, LinkId id, std::span<const uint8_t> body) {
    now_ = now;
    auto* l = link(id);
    if (!l) return;
    auto m = decode(body);
    if (!m) {
        note([&] { return "malformed frame on link " + std::to_string(id); });
        cut(now, id, false);
        return step(now);
    }
    // A link that speaks again after a silence longer than its heartbeats may only be handing
    // over what a cut held back: its player may have stopped long since.
    if (l->player && l->up && now - l->heard > t_.heartbeat + t_.heartbeat / 4)
        peer(l->player).came_back = now;
    l->heard = now;
    if (l->player) peer(l->player).heard = now;
    on_message(now, *l, std::move(*m));
    step(now);
}

void Core::on_message(Time now, LinkState& l, Message&& msg) {
    auto unexpected = [&] {
        note([&] { return std::string("unexpected frame on link " + std::to_string(l.id)); });
        cut(now, l.id, false);
    };
    if (l.role == Role::incoming) {
        if (auto* j = std::get_if<JoinMsg>(&msg)) return on_join(now, l, *j);
        if (auto* h = std::get_if<HelloMsg>(&msg)) return on_hello(now, l, *h);
        if (auto* mt = std::get_if<MeetMsg>(&msg)) return on_meet(now, l, std::move(*mt));
        return unexpected();
    }
    if (l.role == Role::meet) {
        if (auto* mt = std::get_if<MeetMsg>(&msg)) return on_meet(now, l, std::move(*mt));
        LinkId id = l.id;
        if (std::holds_alternative<RefusedMsg>(msg)) return close_link(id, false);
        return unexpected();
    }
    if (l.role == Role::to_host && !l.player) {
        if (auto* ok = std::get_if<JoinOkMsg>(&msg)) {
            if (!joining_) return unexpected();
            joining_ = false;
            open_ = true;
            info_.flags = ok->flags;
            info_.max_players = ok->max_players;
            info_.name = ok->name;
            return emit(Result{Operation::open, DP_OK});
        }
        if (auto* r = std::get_if<RefusedMsg>(&msg)) {
            HResult why = r->reason == RefuseReason::full ? DPERR_CANTADDPLAYER : DPERR_NOSESSIONS;
            if (joining_) emit(Result{Operation::open, why});
            if (making_player_) emit(Result{Operation::create_player, why});
            LinkId lid = l.id;
            close_link(lid, false);
            return end_session(now);
        }
        if (auto* ok = std::get_if<PlayerOkMsg>(&msg)) {
            if (!making_player_ || self_) return unexpected();
            return on_player_ok(now, l, *ok);
        }
        if (auto* p = std::get_if<ProposeMsg>(&msg)) {
            if (!making_player_ || !self_) return unexpected();
            return on_propose(now, l, std::move(*p));
        }
        if (auto* i = std::get_if<InstallMsg>(&msg)) return on_install(now, i->view.host, *i);
        if (std::holds_alternative<PingMsg>(msg) || std::holds_alternative<InfoMsg>(msg)) return;
        return unexpected();
    }
    if (l.role == Role::joiner) {
        if (auto* r = std::get_if<PlayerRequestMsg>(&msg)) return on_player_request(now, l, *r);
        if (auto* a = std::get_if<AckMsg>(&msg); a && l.player) return on_ack(now, l.player, *a);
        if (std::holds_alternative<LeaveMsg>(msg)) return on_leave(now, l);
        if (std::holds_alternative<PingMsg>(msg)) return;
        return unexpected();
    }
    if (!l.player) return unexpected();
    PlayerId from = l.player;
    std::visit(
        [&](auto&& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, DataMsg>) {
                on_data(now, from, std::move(m));
            } else if constexpr (std::is_same_v<T, PingMsg>) {
                on_ping(now, from, m);
            } else if constexpr (std::is_same_v<T, RelayMsg>) {
                on_relay(now, l, std::move(m));
            } else if constexpr (std::is_same_v<T, ProposeMsg>) {
                on_propose(now, l, std::move(m));
            } else if constexpr (std::is_same_v<T, AckMsg>) {
                on_ack(now, from, m);
            } else if constexpr (std::is_same_v<T, InstallMsg>) {
                on_install(now, from, m);
            } else if constexpr (std::is_same_v<T, InfoMsg>) {
                on_info(now, from, std::move(m));
            } else if constexpr (std::is_same_v<T, LeaveMsg>) {
                on_leave(now, l);
            } else if constexpr (std::is_same_v<T, DialMsg>) {
                on_dial(now, from, m);
            } else {
                unexpected();
            }
        },
        std::move(msg));
}

void Core::on_join(Time now, LinkState& l, const JoinMsg& m) {
    auto refuse = [&](RefuseReason why) {
        send_link(l.id, RefusedMsg{why});
        close_link(l.id, true);
    };
    if (m.version != kProtocolVersion) return refuse(RefuseReason::version);
    if (!is_host()) return refuse(RefuseReason::not_host);
    if (m.application != info_.application || m.instance != info_.instance)
        return refuse(RefuseReason::no_session);
    if (view_.members.size() + joiners_.size() >= info_.max_players)
        return refuse(RefuseReason::full);
    l.role = Role::joiner;
    l.address.port = m.listen_port;
    send_link(l.id, JoinOkMsg{info_.flags, info_.max_players,
                              static_cast<uint32_t>(view_.members.size()), info_.name});
    (void)now;
}

void Core::on_player_request(Time now, LinkState& l, const PlayerRequestMsg& m) {
    if (l.player || !is_host() || view_.members.size() + joiners_.size() >= info_.max_players) {
        send_link(l.id, RefusedMsg{is_host() ? RefuseReason::full : RefuseReason::not_host});
        return close_link(l.id, true);
    }
    Member p;
    do p.id = static_cast<PlayerId>(env_.random());
    while (p.id == 0 || view_.contains(p.id) || joiners_.count(p.id) || known_.count(p.id) ||
           peers_.count(p.id));
    uint64_t order = order_;
    for (const auto& v : view_.members) order = std::max(order, v.order);
    for (const auto& [id, j] : joiners_) order = std::max(order, j.order);
    p.order = order + 1;
    p.name = m.name;
    p.address = l.address;
    for (auto& b : p.token) b = static_cast<uint8_t>(env_.random());
    l.player = p.id;
    joiners_[p.id] = p;
    joiner_links_[p.id] = l.id;
    peer(p.id).grace = now + t_.connect;
    send_link(l.id, PlayerOkMsg{p.id, p.order, p.token});
}

void Core::on_player_ok(Time now, LinkState& l, const PlayerOkMsg& m) {
    self_ = m.id;
    order_ = m.order;
    token_ = m.token;
    (void)now;
    (void)l;
}

void Core::on_hello(Time now, LinkState& l, const HelloMsg& m) {
    auto refuse = [&](RefuseReason why) {
        send_link(l.id, RefusedMsg{why});
        close_link(l.id, true);
    };
    if (m.version != kProtocolVersion) return refuse(RefuseReason::version);
    if (m.instance != info_.instance || !self_ || m.to != self_ || m.id == self_ ||
        left_.count(m.id))
        return refuse(RefuseReason::no_session);
    const Member* who = find_member(m.id);
    if (!who) {
        // The view or proposal that names it may still be on its way.
        l.waiting_hello = m;
        emit(PauseReading{l.id, true});
        return;
    }
    if (who->token == Token{} || env_.prove(who->token, l.peer_key) != m.proof)
        return refuse(RefuseReason::no_session);
    l.role = Role::mesh;
    bind(now, l, m.id);
}

const Member* Core::find_member(PlayerId id) const {
    if (auto* m = view_.find(id)) return m;
    if (promise_)
        if (auto* m = promise_->proposed.find(id)) return m;
    if (proposal_)
        if (auto* m = proposal_->view.find(id)) return m;
    auto k = known_.find(id);
    return k == known_.end() ? nullptr : &k->second.member;
}

void Core::retry_hellos(Time now) {
    std::vector<LinkId> waiting;
    for (auto& [id, l] : links_)
        if (l.waiting_hello && find_member(l.waiting_hello->id)) waiting.push_back(id);
    for (LinkId id : waiting) {
        auto* l = link(id);
        auto hello = *l->waiting_hello;
        l->waiting_hello.reset();
        emit(PauseReading{id, false});
        on_hello(now, *l, hello);
    }
}

void Core::on_data(Time now, PlayerId from, DataMsg&& m) {
    if (!self_ || (m.to != 0 && m.to != self_)) return;
    Peer& p = peer(from);
    if (m.view.number > p.said_view.number) p.said_view = m.view, p.said_since = now;
    if (m.seq <= p.handled) return;
    // Lines of views from before it came into ours are never shown, so they hold back nothing:
    // it may count us in since a view it never left while we had left it.
    if (view_.contains(from) && m.view.number < p.since) {
        p.handled = m.seq;
        return take_early(from);
    }
    // A copy sent again names the line before it as the receiver had it then: it may be
    // taken where the first copy had to wait.
    if (auto held = p.early.find(m.seq); held != p.early.end()) {
        if (m.prev >= held->second.prev) return;
        held->second.prev = m.prev;
        return take_early(from);
    }
    // A line before it has not come (lost on a way that broke, it comes again), or it was sent
    // in a view the sender installed before us: it waits.
    if (m.prev > p.handled || m.view.number > view_.id.number) {
        if (p.early_bytes + m.payload.size() > kMaxEarlyBytes) return;  // it comes again
        p.early_bytes += m.payload.size();
        uint64_t seq = m.seq;
        p.early.emplace(seq, std::move(m));
        return;
    }
    take_line(from, std::move(m));
    take_early(from);
    if (p.owed >= kAckEvery) acknowledge(now, from);
}

void Core::acknowledge(Time now, PlayerId id) {
    Peer& p = peer(id);
    p.owed = 0;
    if (auto* l = link(p.link); l && l->up) {
        send_link(l->id, PingMsg{view_.id, p.handled, unheard_ms(now, l->heard)});
        l->pinged = now;
        return;
    }
    if (!p.relayed) return;
    p.relay_pinged = now;
    send_player(now, id, shared(encode(PingMsg{view_.id, p.handled, unheard_ms(now, p.heard)})),
                true);
}

// Shown once, and only if sent in a view we installed that we are still together in.
void Core::take_line(PlayerId from, DataMsg&& m) {
    Peer& p = peer(from);
    p.handled = m.seq;
    p.owed += m.payload.size();
    if (m.view.number < p.since || !installed_.count(m.view) || !view_.contains(from)) return;
    emit(Deliver{from, std::move(m.payload)});
}

void Core::take_early(PlayerId from) {
    Peer& p = peer(from);
    while (!p.early.empty()) {
        auto it = p.early.begin();
        if (it->first <= p.handled) {
            p.early_bytes -= it->second.payload.size();
            p.early.erase(it);
            continue;
        }
        bool before = view_.contains(from) && it->second.view.number < p.since;
        if (!before && (it->second.prev > p.handled || it->second.view.number > view_.id.number))
            return;
        DataMsg m = std::move(it->second);
        p.early_bytes -= m.payload.size();
        p.early.erase(it);
        take_line(from, std::move(m));
    }
}

uint32_t Core::unheard_ms(Time now, Time heard) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - heard).count();
    return static_cast<uint32_t>(std::clamp<int64_t>(ms, 0, 60000));
}

// It says it has not heard us for most of a silence time-out: it is about to drop us.
bool Core::deaf(Time now, PlayerId id) const {
    auto it = peers_.find(id);
    if (it == peers_.end() || now - it->second.deaf_said > t_.heartbeat * 2) return false;
    return it->second.deaf_ms >= static_cast<uint32_t>(t_.silence.count() * 3 / 4);
}

Time Core::deaf_mark(const LinkState& l) const { return l.heard + t_.silence * 3 / 4; }

void Core::on_ping(Time now, PlayerId from, const PingMsg& m) {
    Peer& p = peer(from);
    p.deaf_ms = m.unheard_ms;
    p.deaf_said = now;
    if (m.acked > p.acked && m.acked <= seq_) {
        p.acked = m.acked;
        trim_lines();
    }
    if (m.view != p.said_view) {
        p.said_view = m.view;
        p.said_since = now;
        // A player of another view: tell it ours, for a merge.
        if (!view_.contains(from) && !view_.members.empty()) send_player(now, from, info(), false);
    }
    // As host: a player of our view still in an older one missed its install.
    if (is_host() && view_.contains(from) && m.view.number < view_.id.number)
        send_player(now, from, shared(encode(InstallMsg{view_.id})), false);
}

// As host: a player that has not said it is in our view a silence time-out after we installed
// it, and says another, is not in it; it merges back once it is.
bool Core::astray(Time now, PlayerId id) const {
    auto it = peers_.find(id);
    if (it == peers_.end() || it->second.said_view == view_.id || it->second.said_view.number == 0)
        return false;
    return now - std::max(it->second.said_since, installed_at_) >= t_.silence;
}

void Core::on_relay(Time now, LinkState& l, RelayMsg&& m) {
    PlayerId from = l.player;
    if (!m.passed_on) {
        // As host: pass it on as said by the player of the link it came on.
        if (!is_host() || m.peer == self_ || m.peer == from || !view_.contains(m.peer)) return;
        auto* to = link(peer(m.peer).link);
        if (!to || !to->up) return;  // it is out of reach: the next view leaves it out
        m.passed_on = true;
        m.peer = from;
        return send_link(to->id, m);
    }
    if (from != view_.id.host || m.peer == self_ || m.peer == from) return;
    PlayerId sender = m.peer;
    Peer& p = peer(sender);
    p.heard = now;
    if (!p.relayed && !link(p.link) && view_.contains(sender)) {
        p.relayed = true;  // its first word this way: we answer the same way
        path_changed(now, sender);
    }
    std::vector<uint8_t> inner;
    inner.reserve(m.payload.size() + 1);
    inner.push_back(static_cast<uint8_t>(m.inner));
    inner.insert(inner.end(), m.payload.begin(), m.payload.end());
    auto msg = decode(inner);
    if (!msg) return;
    if (auto* d = std::get_if<DataMsg>(&*msg)) return on_data(now, sender, std::move(*d));
    if (auto* ping = std::get_if<PingMsg>(&*msg)) return on_ping(now, sender, *ping);
}

void Core::on_leave(Time now, LinkState& l) {
    PlayerId id = l.player;
    note([&] { return std::string("leave from " + std::to_string(id)); });
    cut(now, l.id, true);
    if (!id) return;
    left_.insert(id);
    known_.erase(id);
    joiners_.erase(id);
}

// ---- views ----

void Core::on_propose(Time now, LinkState& l, ProposeMsg&& m) {
    View& v = m.view;
    PlayerId from = l.player ? l.player : v.id.host;
    if (from != v.id.host || !v.contains(self_)) return;
    highest_number_ = std::max(highest_number_, v.id.number);
    auto refuse = [&] {
        note([&] { return "refuses " + describe(v); });
        send_link(l.id, AckMsg{v.id, false, std::max(view_.id.number, promised_number(now))});
    };
    if (v.id.number <= view_.id.number) return refuse();
    // A promise holds against all but a later proposal, or one of its number from an older
    // proposer: every player ranks two proposals alike, so the oldest of several proposers
    // that take over at once gets them all.
    if (promised(now) && promise_->view != v.id && !beats(v, promise_->proposed)) return refuse();
    if (!acceptable(now, v)) return refuse();
    if (promised(now) && promise_->view != v.id && promise_->view.host != self_) {
        // Its proposer counted us in: we take that back.
        PlayerId was = promise_->view.host;
        send_player(now, was, shared(encode(AckMsg{promise_->view, false, v.id.number})), false);
    }
    if (proposal_ && proposal_->view.id != v.id) {
        note([&] { return std::string("gives up its proposal for " + describe(v)); });
        proposal_.reset();
    }
    if (l.role == Role::to_host) l.player = from;
    promise_ = Promise{v.id, v, now + 2 * t_.proposal};
    taken_ = v;
    for (const auto& mem : v.members) remember_tokens(now, mem);
    note([&] { return "takes " + describe(v); });
    send_link(l.id, AckMsg{v.id, true, 0});
    retry_hellos(now);
}

bool Core::beats(const View& a, const View& b) {
    if (a.id.number != b.id.number) return a.id.number > b.id.number;
    const Member* x = a.find(a.id.host);
    const Member* y = b.find(b.id.host);
    return x && y && older(*x, *y);
}

uint64_t Core::promised_number(Time now) const { return promised(now) ? promise_->view.number : 0; }

bool Core::promised(Time now) const { return promise_ && now < promise_->deadline; }

// Whom we follow into a new view: our host; anyone, once our host is out of reach; a view our
// host is taken into too; as host, an older host merging with us, or a player of
// ours taking over from us.
bool Core::acceptable(Time now, const View& v) const {
    if (view_.members.empty()) return making_player_;
    PlayerId host = view_.id.host;
    if (v.id.host == host) return true;
    if (host == self_) {
        if (view_.contains(v.id.host)) return true;
        // A merge takes our whole view, or it would leave the players we reach without a host.
        for (const auto& m : view_.members)
            if (!v.contains(m.id) && reachable(now, m.id) && !moved_on(m.id)) return false;
        return !wins_merge(view_, v);
    }
    // A player of ours that takes over from a host we have not heard for a heartbeat and more
    // saw the host go first: its silence reaches us in a moment too.
    // So does one whose link to us has just come back from a silence: what it held back
    // says nothing of whether the host is still there.
    auto hp = peers_.find(host);
    bool came_back = hp != peers_.end() && hp->second.came_back != Time{} &&
                     now - hp->second.came_back < t_.heartbeat;
    bool suspected = !reachable(now, host) || moved_on(host) || came_back ||
                     now - peer_heard(host) > t_.heartbeat + t_.heartbeat / 4;
    // A union that waits for a host we cannot hear runs out: we take over from it first.
    if (suspected && !reachable(now, host)) return !v.contains(host);
    return v.contains(host) || suspected;
}

void Core::remember_tokens(Time now, const Member& m) {
    if (m.id == self_ || view_.contains(m.id)) return;
    remember(now, m);
}

void Core::on_ack(Time now, PlayerId from, const AckMsg& m) {
    if (!proposal_ || m.view != proposal_->view.id || !proposal_->view.contains(from)) return;
    if (!m.ok) {
        // It follows someone else: it is not waited for.
        highest_number_ = std::max(highest_number_, m.promised);
        proposal_->acked.erase(from);
        proposal_->refused.insert(from);
    } else {
        proposal_->acked.insert(from);
    }
    if (proposal_->acked.size() + proposal_->refused.size() < proposal_->view.members.size())
        return;
    if (!proposal_->refused.empty()) {
        proposal_->deadline = now;
        return step(now);
    }
    View v = std::move(proposal_->view);
    proposal_.reset();
    auto body = shared(encode(InstallMsg{v.id}));
    for (const auto& mem : v.members)
        if (mem.id != self_) send_player(now, mem.id, body, false);
    install(now, v);
}

// The install of the last proposal we took, even once the promise has run out: its host
// installed it only after we took it, so it is a view we are in, unless we went on since.
void Core::on_install(Time now, PlayerId from, const InstallMsg& m) {
    if (!taken_ || taken_->id != m.view || from != m.view.host ||
        m.view.number <= view_.id.number) {
        note([&] {
            return "ignores the install of " + std::to_string(m.view.number) + "/" +
                   std::to_string(m.view.host) + " from " + std::to_string(from);
        });
        return;
    }
    View v = std::move(*taken_);
    taken_.reset();
    install(now, v);
}

void Core::propose(Time now, View v) {
    sort_members(v.members);
    v.id = ViewId{std::max(highest_number_, view_.id.number) + 1, self_};
    highest_number_ = v.id.number;
    note([&] { return std::string("propose " + describe(v)); });
    if (v.members.size() == 1) return install(now, v);
    proposal_ = Proposal{v, {self_}, {}, now + t_.proposal};
    promise_ = Promise{v.id, v, now + t_.proposal};
    auto body = shared(encode(ProposeMsg{v}));
    for (const auto& m : v.members) {
        if (m.id == self_) continue;
        send_player(now, m.id, body, false);
        if (!link(peer(m.id).link) && !joiner_links_.count(m.id)) connect_player(now, m);
    }
}

void Core::install(Time now, const View& v) {
    View old = std::move(view_);
    view_ = v;
    highest_number_ = std::max(highest_number_, v.id.number);
    installed_at_ = now;
    if (promise_ && promise_->view.number <= v.id.number) promise_.reset();
    if (taken_ && taken_->id.number <= v.id.number) taken_.reset();
    if (proposal_ && proposal_->view.id.number <= v.id.number) proposal_.reset();
    installed_.insert(v.id);
    while (installed_.size() > kMaxInstalledRemembered) installed_.erase(installed_.begin());
    std::vector<PlayerId> ids;
    for (const auto& m : v.members) ids.push_back(m.id);
    std::sort(ids.begin(), ids.end());
    audience_ = std::make_shared<const std::vector<PlayerId>>(std::move(ids));
    host_lost_.reset();
    note([&] { return std::string("install " + describe(v)); });
    if (on_view) on_view(v);
    bool first = old.members.empty();
    // Players gone from the view: destroyed for the application, looked for to merge back.
    for (const auto& m : old.members) {
        if (m.id == self_ || v.contains(m.id)) continue;
        system(kSysDestroyPlayer, m.id);
        if (!left_.count(m.id) && !evicted_.count(m.id)) remember(now, m);
        Peer& p = peer(m.id);
        p.relayed = p.dial_back = false;
        p.asked = {};
        p.early.clear();
        p.early_bytes = 0;
        p.waiting.clear();
        p.waiting_bytes = 0;
    }
    evicted_.clear();
    // Players we no longer count in hear it at once: one that lost its host waits for nobody
    // who went on without it.
    Bytes ours;
    for (const auto& m : old.members) {
        if (m.id == self_ || v.contains(m.id) || !link(peer(m.id).link)) continue;
        if (!ours) ours = info();
        send_link(peer(m.id).link, ours);
    }
    for (const auto& m : v.members) {
        if (m.id == self_) continue;
        Peer& p = peer(m.id);
        p.deaf_ms = 0;  // the view went round: what it said of us before is stale
        known_.erase(m.id);
        joiners_.erase(m.id);
        if (first || !old.contains(m.id)) {
            // A newcomer to a place about to merge must know the other side's players too.
            if (announced_ && v.id.host == self_)
                send_player(now, m.id, shared(encode(InfoMsg{*announced_})), false);
            if (!first) system(kSysCreatePlayer, m.id);
            p.since = v.id.number;
            p.last_to = 0;
            p.acked = p.base = seq_;
            p.grace = now + t_.connect;
        }
    }
    // The join link becomes the link to the host that took us in.
    if (making_player_) {
        making_player_ = false;
        if (auto* l = link(host_link_)) {
            l->role = Role::mesh;
            bind(now, *l, v.id.host);
        }
        host_link_ = 0;
        emit(Result{Operation::create_player, DP_OK});
    }
    for (auto it = joiner_links_.begin(); it != joiner_links_.end();) {
        auto* l = link(it->second);
        if (v.contains(it->first) && l) {
            l->role = Role::mesh;
            bind(now, *l, it->first);
        }
        if (v.contains(it->first) || !l || !joiners_.count(it->first))
            it = joiner_links_.erase(it);
        else
            ++it;
    }
    if (!first) {
        if (v.id.host == self_ && old.id.host != self_) system(kSysHost);
        if (old.id.host == self_ && v.id.host != self_) system(kSysNoLongerHost);
    }
    // Players of the view reached through the host go another way once the host changes.
    if (old.id.host != v.id.host)
        for (const auto& m : v.members)
            if (m.id != self_ && peer(m.id).relayed) {
                if (v.id.host == self_) peer(m.id).relayed = false;
                path_changed(now, m.id);
            }
    // Lines that came early, of this view or one before it.
    for (const auto& m : v.members)
        if (m.id != self_) take_early(m.id);
    // Links to players of neither this view nor one we may merge with are closed.
    std::vector<LinkId> stale;
    for (const auto& [id, l] : links_)
        if (l.player && l.role == Role::mesh && !v.contains(l.player) && !known_.count(l.player))
            stale.push_back(id);
    for (LinkId id : stale) close_link(id, true);
    for (auto it = peers_.begin(); it != peers_.end();)
        it = !v.contains(it->first) && !known_.count(it->first) && !joiners_.count(it->first) &&
                     !link(it->second.link)
                 ? peers_.erase(it)
                 : std::next(it);
    if (merge_with_ && !merge_with_->members.empty()) {
        bool merged = true;
        for (const auto& m : merge_with_->members) merged &= v.contains(m.id);
        if (merged || v.id.host != self_) merge_with_.reset();
    }
    trim_lines();
    link_members(now);
    retry_hellos(now);
    // A new host looks for the other places at once: the place it took over may be one of
    // several that a fault left, and they are to be one again within seconds.
    if (!first && v.id.host == self_ && old.id.host != self_ && !known_.empty()) probe(now);
}

// Our view as a player of another one needs it: with the addresses we reach our members at.
// Players we no longer reach are left out: a host merging with us would wait for them in vain,
// and we would refuse a union without players we still reach.
View Core::described() const {
    View v = view_;
    std::erase_if(v.members, [&](const Member& m) {
        return m.id != self_ && m.id != v.id.host && (!reachable(now_, m.id) || moved_on(m.id));
    });
    for (auto& mem : v.members)
        if (mem.id != self_ && mem.address.host.empty()) mem.address.host = seen_at(mem.id);
    return v;
}

Bytes Core::info() { return shared(encode(InfoMsg{described()})); }

void Core::remember(Time now, const Member& m) {
    if (left_.count(m.id)) return;
    if (!known_.count(m.id) && known_.size() >= kMaxKnown) {
        auto oldest = std::min_element(known_.begin(), known_.end(), [](auto& a, auto& b) {
            return a.second.until < b.second.until;
        });
        known_.erase(oldest);
    }
    Known& k = known_[m.id];
    Address keep = k.member.address;
    k.member = m;
    if (m.address.host.empty() && !keep.host.empty()) k.member.address.host = keep.host;
    if (k.member.address.host.empty()) k.member.address.host = seen_at(m.id);
    k.until = now + t_.forget;
}

// As host: the view should hold every player we reach, the newcomers, and a view we merge with.
void Core::check_view(Time now) {
    if (!is_host() || proposal_ ||
        (promise_ && promise_->view.host != self_ && now < promise_->deadline))
        return;
    std::vector<Member> want;
    bool changed = false;
    for (const auto& m : view_.members) {
        if (m.id == self_ || (reachable(now, m.id) && !moved_on(m.id) && !astray(now, m.id) &&
                              !left_.count(m.id) && !evicted_.count(m.id))) {
            want.push_back(m);
            continue;
        }
        changed = true;
        note([&] {
            return "out: " + std::to_string(m.id) +
                   (!reachable(now, m.id) ? " unreachable"
                    : moved_on(m.id)      ? " moved on"
                    : astray(now, m.id) ? " astray " + std::to_string(peer(m.id).said_view.number) +
                                              "/" + std::to_string(peer(m.id).said_view.host)
                    : left_.count(m.id) ? " left"
                                        : " too slow");
        });
    }
    for (const auto& [id, j] : joiners_) {
        if (std::none_of(want.begin(), want.end(), [&](auto& w) { return w.id == id; }))
            want.push_back(j), changed = true;
        if (want.size() >= info_.max_players) break;
    }
    if (merge_with_)
        for (const auto& m : merge_with_->members) {
            if (want.size() >= kMaxViewMembers) break;
            if (m.id == self_ || left_.count(m.id) ||
                std::any_of(want.begin(), want.end(), [&](auto& w) { return w.id == m.id; }))
                continue;
            want.push_back(m);
            changed = true;
        }
    if (!changed) return;
    View v;
    v.members = std::move(want);
    propose(now, std::move(v));
}

// As a member whose host is out of reach: the oldest player we still reach proposes a view
// under itself; if nobody has within a silence time-out, we do.
void Core::take_over(Time now) {
    if (!self_ || is_host() || view_.members.empty() || making_player_) return;
    if (reachable(now, view_.id.host) && !moved_on(view_.id.host) && !deaf(now, view_.id.host)) {
        host_lost_.reset();
        return;
    }
    if (proposal_ || promised_number(now)) return;
    if (!host_lost_) host_lost_ = now;
    std::vector<Member> side;
    // Only players heard within a heartbeat or so: one gone quiet would cost the proposal its
    // whole time.
    for (const auto& m : view_.members)
        if (m.id != view_.id.host && fresh(now, m.id) && !moved_on(m.id)) side.push_back(m);
    if (side.empty()) return;
    // The oldest of the side proposes first, so that players who lose the host together do not
    // all propose at once; a host that does not hear us drops us whatever the others do.
    if (side.front().id != self_ && now < *host_lost_ + 2 * t_.proposal &&
        !deaf(now, view_.id.host))
        return;
    note([&] { return std::string("take over from " + std::to_string(view_.id.host)); });
    View v;
    v.members = std::move(side);
    propose(now, std::move(v));
}

// A member that says it is in a later view than ours went on without us: a view is installed
// only once all its players took it, so had it listed us we would have promised it.
bool Core::moved_on(PlayerId id) const {
    if (id == self_) return false;
    auto it = peers_.find(id);
    if (it == peers_.end() || it->second.said_view.number <= view_.id.number) return false;
    return !promise_ || promise_->view != it->second.said_view;
}

// The older host keeps the merged place: each side computes it from the two hosts alone, so
// players that both views list (a view change still under way) cannot make them disagree.
bool Core::wins_merge(const View& mine, const View& other) const {
    const Member* a = mine.find(mine.id.host);
    const Member* b = other.find(other.id.host);
    if (!a || !b) return a != nullptr;
    return older(*a, *b);
}

void Core::announce(Time now) {
    announce_due_ = false;
    announced_at_ = now;
    auto body = shared(encode(InfoMsg{*announced_}));
    for (const auto& m : view_.members)
        if (m.id != self_) send_player(now, m.id, body, false);
}

void Core::on_info(Time now, PlayerId from, InfoMsg&& m) {
    // As host: a player of our view that tells us an older view of its own missed its install
    // (its pings, which would say so, wait while it tells us its view).
    if (is_host() && view_.contains(from) && m.view.contains(from) &&
        m.view.id.number < view_.id.number)
        send_player(now, from, shared(encode(InstallMsg{view_.id})), false);
    if (!self_ || m.view.contains(self_)) return;
    // Its own view: whether it went on without us.
    if (m.view.contains(from) && m.view.id.number > peer(from).said_view.number)
        peer(from).said_view = m.view.id, peer(from).said_since = now;
    for (const auto& mem : m.view.members) {
        if (mem.id == self_ || view_.contains(mem.id)) continue;
        Member known = mem;
        if (mem.id == from && known.address.host.empty()) known.address.host = seen_at(from);
        remember(now, known);
    }
    for (auto& mem : m.view.members)
        if (auto k = known_.find(mem.id); k != known_.end()) mem.address = k->second.member.address;
    retry_hellos(now);
    if (!is_host()) {
        // Our host decides; it hears of the other view from us.
        if (reachable(now, view_.id.host) && from != view_.id.host)
            send_player(now, view_.id.host, shared(encode(m)), false);
        // Our host tells us of the view we will merge into: we link to its players now, as
        // its host may not be able to dial us.
        if (from == view_.id.host)
            for (const auto& mem : m.view.members) {
                auto it = peers_.find(mem.id);
                bool linked = it != peers_.end() && link(it->second.link);
                if (!linked && connects_to(mem.id)) connect_player(now, mem);
            }
        return;
    }
    consider_merge(now, m.view);
}

void Core::consider_merge(Time now, const View& other) {
    if (other.id.host == self_) return;
    // Word of a view older than one we heard of from its host is stale.
    auto [it, fresh_word] = views_heard_.try_emplace(other.id.host, other.id);
    if (!fresh_word) {
        if (other.id < it->second) return;
        it->second = other.id;
    }
    if (views_heard_.size() > kMaxKnown) views_heard_.erase(views_heard_.begin());
    if (!wins_merge(view_, other)) {
        // The other host proposes; our players must know its players' tokens by then.
        // At most once a probe interval: two hosts that each list the other (a view change
        // under way) would otherwise tell each other for ever. A later view heard meanwhile
        // goes with the next probe.
        if (announced_ && announced_->id == other.id) return;
        announced_ = other;
        announce_due_ = true;
        // Its host hears of our view at once, not with our next probe: a host that just took
        // over tells us its view as it installs it, and merges as soon as it hears ours.
        if (auto it = peers_.find(other.id.host); it != peers_.end() && link(it->second.link))
            send_link(it->second.link, info());
        if (now - announced_at_ >= t_.probe) announce(now);
        return;
    }
    highest_number_ = std::max(highest_number_, other.id.number);
    if (merge_with_ && merge_with_->id >= other.id && merge_with_->id.host == other.id.host) return;
    note([&] { return std::string("merge with " + describe(other)); });
    merge_with_ = other;
    check_view(now);
}

// ---- time ----

void Core::tick(Time now) {
    now_ = now;
    if (!open_ && !joining_) return;
    if ((joining_ || making_player_) && now >= op_deadline_) {
        if (joining_) emit(Result{Operation::open, DPERR_TIMEOUT});
        if (making_player_) emit(Result{Operation::create_player, DPERR_TIMEOUT});
        return end_session(now);
    }
    watch_silence(now);
    heartbeats(now);
    retransmit(now);
    if (self_) {
        link_members(now);
        if (now >= next_probe_) probe(now);
    }
    step(now);
}

// What follows from any input: a proposal or promise that ran out, a view that no longer holds.
void Core::step(Time now) {
    if (!self_ || !open_) return;
    if (proposal_ && now >= proposal_->deadline) {
        // Those that did not take it in time are out.
        View v = std::move(proposal_->view);
        std::set<PlayerId> acked = std::move(proposal_->acked);
        proposal_.reset();
        promise_.reset();
        std::vector<Member> keep;
        for (const auto& m : v.members)
            if (acked.count(m.id)) keep.push_back(m);
        for (const auto& m : v.members)
            if (!acked.count(m.id)) joiners_.erase(m.id);
        if (merge_with_) merge_with_.reset();
        note([&] { return std::string("proposal ran out"); });
        std::vector<PlayerId> kept, now_in;
        for (const auto& m : keep) kept.push_back(m.id);
        for (const auto& m : view_.members) now_in.push_back(m.id);
        std::sort(kept.begin(), kept.end());
        std::sort(now_in.begin(), now_in.end());
        if (kept == now_in && view_.id.host == self_) return;
        View next;
        next.members = std::move(keep);
        propose(now, std::move(next));
    }
    if (promise_ && now >= promise_->deadline) promise_.reset();
    // A proposer that says it is in another view of that number or later gave its proposal up.
    if (promise_ && promise_->view.host != self_) {
        auto it = peers_.find(promise_->view.host);
        if (it != peers_.end() && it->second.said_view.number >= promise_->view.number &&
            it->second.said_view != promise_->view) {
            note([&] { return "its proposer went on: " + describe(promise_->proposed); });
            promise_.reset();
        }
    }
    check_view(now);
    take_over(now);
}

void Core::watch_silence(Time now) {
    std::vector<LinkId> silent;
    for (const auto& [id, l] : links_) {
        bool formed = l.up && (l.player || l.role == Role::to_host);
        auto limit = formed ? t_.silence : t_.connect;
        if (now - (formed ? l.heard : l.created) >= limit) silent.push_back(id);
    }
    // Silence on a join link ends the join; on another, the player is out of reach.
    for (LinkId id : silent)
        if (link(id)) cut(now, id, false);
    for (auto it = known_.begin(); it != known_.end();)
        it = now >= it->second.until ? known_.erase(it) : std::next(it);
}

// Lines a player has not said it has a silence time-out after they went are sent again: the
// host may have lost them on their way through it (its link to the player broke and formed
// again), or a second link that was closed held them. The player drops what it has.
void Core::retransmit(Time now) {
    if (lines_.empty()) return;
    for (const auto& m : view_.members) {
        if (m.id == self_) continue;
        Peer& p = peer(m.id);
        if (p.acked >= lines_.back().seq || !reachable(now, m.id)) continue;
        for (const auto& line : lines_) {
            if (line.seq <= p.acked || (line.to != 0 && line.to != m.id) ||
                !std::binary_search(line.audience->begin(), line.audience->end(), m.id))
                continue;
            if (now - std::max(line.sent, p.resent) >= t_.silence) {
                p.resent = now;
                path_changed(now, m.id);
            }
            break;
        }
    }
}

void Core::heartbeats(Time now) {
    for (auto& [id, l] : links_) {
        if (!l.up || !l.player) continue;
        // Lines going out say nothing of what we hear: a link we have not heard for most of a
        // silence time-out says so even while we type, or the other end learns it only from
        // the cut.
        if (now - l.sent < t_.heartbeat && (now < deaf_mark(l) || l.pinged >= deaf_mark(l)))
            continue;
        auto it = peers_.find(l.player);
        uint64_t handled = it == peers_.end() ? 0 : it->second.handled;
        if (it != peers_.end() && it->second.link == id) it->second.owed = 0;
        send_link(id, PingMsg{view_.id, handled, unheard_ms(now, l.heard)});
        l.pinged = now;
    }
    for (auto& [id, p] : peers_)
        if (p.relayed && !link(p.link) && now - p.relay_pinged >= t_.heartbeat &&
            view_.contains(id))
            acknowledge(now, id);
}

// Players of other views that we knew are looked for, so that a healed cut merges.
void Core::probe(Time now) {
    next_probe_ = now + t_.probe;
    if (view_.members.empty()) return;
    if (announce_due_ && announced_ && is_host()) announce(now);
    Bytes ours;
    for (const auto& [id, l] : links_) {
        if (!l.up || !l.player || l.role != Role::mesh || view_.contains(l.player)) continue;
        if (!ours) ours = info();
        send_link(id, ours);
    }
    for (const auto& [id, k] : known_) {
        if (peers_.count(id) && link(peers_.at(id).link)) continue;
        if (!connects_to(id)) continue;
        connect_player(now, k.member);
    }
}

void Core::trim_lines() {
    while (!lines_.empty()) {
        const Line& line = lines_.front();
        bool had = true;
        for (PlayerId id : *line.audience) {
            if (id == self_ || !view_.contains(id) || (line.to != 0 && line.to != id)) continue;
            auto it = peers_.find(id);
            if (it != peers_.end() && it->second.acked < line.seq) {
                had = false;
                break;
            }
        }
        if (!had) break;
        line_bytes_ -= line.payload.size();
        lines_.pop_front();
    }
}

std::optional<Time> Core::next_tick() const {
    if (!open_ && !joining_) return std::nullopt;
    Time due = Time::max();
    auto by = [&](Time t) {
        if (t > now_) due = std::min(due, t);
    };
    if (joining_ || making_player_) by(op_deadline_);
    for (const auto& [id, l] : links_) {
        bool formed = l.up && (l.player || l.role == Role::to_host);
        by(formed ? l.heard + t_.silence : l.created + t_.connect);
        if (l.up && l.player) {
            by(l.sent + t_.heartbeat);
            if (l.pinged < deaf_mark(l)) by(deaf_mark(l));
        }
    }
    if (proposal_) by(proposal_->deadline);
    if (promise_) by(promise_->deadline);
    if (self_) {
        // A probe put off while there was nobody to look for is due as soon as there is.
        if (!known_.empty() || announce_due_)
            by(std::max(next_probe_, now_ + std::chrono::milliseconds(1)));
        for (const auto& m : view_.members) {
            if (m.id == self_) continue;
            auto it = peers_.find(m.id);
            if (it == peers_.end()) continue;
            const Peer& p = it->second;
            if (!p.link && (connects_to(m.id) || p.dial_back)) by(p.next_try);
            if (p.relayed) {
                by(p.relay_pinged + t_.heartbeat);
                by(std::max(p.heard, p.relay_since) + t_.silence);
            }
            by(p.grace);
        }
        if (host_lost_) {
            by(*host_lost_ + 2 * t_.proposal);
            for (const auto& m : view_.members)
                if (m.id != self_) by(peer_heard(m.id) + t_.heartbeat + t_.heartbeat / 4);
        }
        if (!lines_.empty())
            for (const auto& [id, p] : peers_)
                if (p.acked < lines_.back().seq && view_.contains(id))
                    by(std::max(lines_.front().sent, p.resent) + t_.silence);
    }
    return due == Time::max() ? std::nullopt : std::optional<Time>(due);
}

std::string Core::describe(const View& v) {
    std::string s = std::to_string(v.id.number) + "/" + std::to_string(v.id.host) + " {";
    for (const auto& m : v.members) s += " " + std::to_string(m.id);
    return s + " }";
}

}  // namespace net::session
