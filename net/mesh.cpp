#include "mesh.h"

#include <cstring>

#include "frame_bytes.h"
#include "keep_alive.h"
#include "relay.h"

namespace net {

namespace {

using asio::ip::tcp;

Token random_token() {
    Token t;
    secure_random(t);
    return t;
}

bool is_loopback_or_unspecified(const asio::ip::address& a) {
    return a.is_loopback() || a.is_unspecified();
}

}  // namespace

Mesh::Mesh(SessionState& s, SessionCalls& engine, KeepAlive& keep_alive, Relay& relay,
           Listener& listener, asio::io_context& io, std::mutex& mutex)
    : s_(s),
      engine_(engine),
      keep_alive_(keep_alive),
      relay_(relay),
      listener_(listener),
      io_(io),
      mutex_(mutex),
      relink_timer_(io) {}

// A member counts as unadmitted until bind() gives its link a player: the join alone proves
// nothing.
bool Mesh::unadmitted(const Link& link) {
    return link.role == LinkRole::incoming || link.role == LinkRole::hello_wait ||
           (link.role == LinkRole::member && link.player == 0);
}

// Before any key work: an address that connects faster than it may is turned away, and one
// more connection from an address that has kMaxUnadmittedPerAddress not admitted yet takes the
// place of the one among them that has shown least (no keys, then nothing said, then the
// oldest), once it has had kShedAge to show more; with none that old, the newcomer is turned
// away. Players behind one address (a home router, a campus) each join with one connection
// that speaks at once, so connections held open in silence cannot keep them out, and one
// dropped connection made again at once cannot drop the others one after the other.
void Mesh::admit(tcp::socket socket) {
    asio::error_code ec;
    auto remote = socket.remote_endpoint(ec);
    if (ec) return;  // gone already
    const auto address = address_text(remote.address());
    if (!listener_.allow_handshake(address, std::chrono::steady_clock::now())) {
        ++s_.stats.refused_joins;
        return reset_connection(socket);
    }
    const auto now = s_.clock.now();
    auto shown = [](const Link& l) {
        return !l.keyed() ? 0 : l.role == LinkRole::incoming ? 1 : 2;
    };
    LinkPtr least;
    size_t same_address = 0;
    for (const auto& l : s_.links) {
        if (!unadmitted(*l) || l->remote_address != address) continue;
        ++same_address;
        if (now - l->created() < kShedAge) continue;
        if (!least ||
            std::pair(shown(*l), l->created()) < std::pair(shown(*least), least->created()))
            least = l;
    }
    if (same_address >= kMaxUnadmittedPerAddress) {
        ++s_.stats.refused_joins;
        if (!least) return reset_connection(socket);
        s_.links.erase(least);
        least->close();
    }
    auto link = engine_.make_link(std::move(socket));
    link->role = LinkRole::incoming;
    s_.links.insert(link);
    link->start();
}

// Out of descriptors: the connections that have had time to prove themselves and have not
// make room for new ones, so that a real joiner gets in. True when one was closed.
bool Mesh::shed_unadmitted() {
    auto now = s_.clock.now();
    bool shed = false;
    // Walks a copy, because erasing from s_.links would invalidate the iterator of a loop over the
    // set itself.
    for (const auto& link : std::vector<LinkPtr>(s_.links.begin(), s_.links.end())) {
        if (!unadmitted(*link) || now - link->created() < kShedAge) continue;
        ++s_.stats.refused_joins;
        s_.links.erase(link);
        link->close();
        shed = true;
    }
    return shed;
}

// Connects to the session's host and sends the join, then `after` (a player request when the
// join is made again for the player).
void Mesh::connect_to_host(const tcp::endpoint& host, std::optional<Bytes> after) {
    auto link = engine_.make_link(tcp::socket(io_));
    link->role = LinkRole::connecting;
    s_.host_link = link;
    s_.links.insert(link);
    JoinMsg join{s_.session.application, s_.session.instance, listener_.port()};
    link->socket().async_connect(host, [this, link, join, after](asio::error_code error) {
        std::lock_guard lock(mutex_);
        // Another connection attempt may have replaced host_link while this one was under way;
        // only the current one may report a result.
        if (link->closed() || s_.host_link != link) return;
        s_.links.erase(link);
        if (error) {
            link->close();
            s_.host_link.reset();
            // Only a call that still waits without a result gets the failure, so an answer already
            // given is not overwritten.
            if (s_.waiting_join && !s_.join_result) s_.join_result = DPERR_NOSESSIONS;
            if (s_.waiting_player && !s_.player_result) s_.player_result = DPERR_NOCONNECTION;
            s_.results.notify_all();
            return;
        }
        // The first link only held the socket while it connected. The connected socket moves into
        // a new link, which takes over as host_link.
        auto fresh = engine_.make_link(std::move(link->socket()));
        fresh->role = LinkRole::to_host;
        s_.host_link = fresh;
        s_.links.insert(fresh);
        fresh->start();
        fresh->send(frame_of(FrameType::join, encode(join)));
        // Sent behind the join on the same stream, so the host has handled the join before it
        // reads the player request.
        if (after) fresh->send(*after);
    });
}

// The host let our join go while we took our time (a join must come to a player within its
// time-out): join again, once, with the player request right behind.
bool Mesh::rejoin() {
    asio::error_code ec;
    auto address = asio::ip::make_address(s_.session.host_address, ec);
    // create_player() clears rejoined_, so each player asked for gets one new join at most, and a
    // host that turns us away again is not dialled in a loop.
    if (ec || rejoined_) return false;
    rejoined_ = true;
    connect_to_host(tcp::endpoint(address, s_.session.host_port),
                    frame_of(FrameType::player_request, encode(PlayerRequestMsg{pending_name_})));
    return true;
}

void Mesh::on_join(const LinkPtr& link, const JoinMsg& m) {
    if (!s_.is_host) return refuse(link, RefuseReason::not_host);
    if (m.application != s_.session.application || m.instance != s_.session.instance)
        return refuse(link, RefuseReason::no_session);
    // Joins still without a player take no place: the player request is refused when full.
    if (s_.roster.size() >= s_.session.max_players) return refuse(link, RefuseReason::full);
    if (!listener_.allow_join(link->remote_address, s_.clock.now())) {
        ++s_.stats.refused_joins;
        return refuse(link, RefuseReason::busy);
    }
    link->role = LinkRole::member;
    link->listen_port = m.listen_port;
    JoinOkMsg ok{s_.session.flags, s_.session.max_players, static_cast<uint32_t>(s_.roster.size()),
                 s_.session.name};
    link->send(frame_of(FrameType::join_ok, encode(ok)));
}

void Mesh::refuse(const LinkPtr& link, RefuseReason reason) {
    keep_alive_.note("refuse a join from " + link->remote_address + ", reason " +
                     std::to_string(static_cast<uint32_t>(reason)));
    link->send(frame_of(FrameType::refused, encode(RefusedMsg{reason})));
    s_.links.erase(link);
    s_.leaving.push_back(link);
    link->close_after_flush();
}

// The host took our join.
void Mesh::on_join_ok(const LinkPtr& link, const JoinOkMsg& ok) {
    // A join made again for the player (see create_player): its request follows.
    if (s_.waiting_player && s_.local_id == 0 && !s_.player_result) return;
    // Only the first answer to a waiting join counts; a second one is treated as unexpected and
    // changes nothing in the session here.
    if (!s_.waiting_join || s_.join_result) return s_.unexpected(link);
    s_.session.flags = ok.flags;
    s_.session.max_players = ok.max_players;
    s_.session.current_players = ok.current_players;
    s_.session.name = ok.name;
    s_.open = true;
    s_.join_result = DP_OK;
    s_.results.notify_all();
}

void Mesh::on_refused(const LinkPtr& link, const RefusedMsg& m) {
    const HResult r = m.reason == RefuseReason::full   ? DPERR_CANTADDPLAYER
                      : m.reason == RefuseReason::busy ? DPERR_BUSY
                                                       : DPERR_NOSESSIONS;
    keep_alive_.note("refused, reason " + std::to_string(static_cast<uint32_t>(m.reason)));
    if (s_.waiting_join && !s_.join_result) {
        s_.join_result = r;
    } else if (s_.waiting_player && !s_.player_result) {
        s_.player_result = r;
    } else {
        return s_.unexpected(link);
    }
    s_.results.notify_all();
}

// ---- players ----

HResult Mesh::create_player(const std::string& name) {
    if (!s_.open || s_.local_id != 0) return DPERR_NOCONNECTION;
    // The host needs nobody's permission: its player is in the roster and the result set before
    // this returns.
    if (s_.is_host) {
        if (s_.roster.size() >= s_.session.max_players) return DPERR_CANTADDPLAYER;
        RosterPlayer me;
        me.id = s_.roster.new_id(rng_);
        me.order = s_.roster.next_order();
        me.name = name;
        me.port = listener_.port();
        me.local = true;
        s_.roster.add(me);
        s_.local_id = me.id;
        s_.host_player = me.id;
        // Joiners that already have players learn of the host's player on their host link.
        IntroduceMsg intro{entry_of(me), {}, true};
        auto frame = frame_of(FrameType::introduce, encode(intro));
        for (const auto& l : s_.links)
            if (l->role == LinkRole::member && l->player != 0) l->send(frame);
        s_.player_result = DP_OK;
        return DP_OK;
    }
    if (s_.host_link && s_.host_link->role != LinkRole::to_host) return DPERR_NOCONNECTION;
    pending_name_ = name;
    rejoined_ = false;
    if (s_.host_link)
        s_.host_link->send(frame_of(FrameType::player_request, encode(PlayerRequestMsg{name})));
    else if (!rejoin())
        return DPERR_NOCONNECTION;
    // DP_OK from here on means only that the request is on its way. The outcome comes in
    // player_result, from on_player_ok(), on_refused() or a failed connection to the host.
    s_.waiting_player = true;
    s_.player_result.reset();
    return DP_OK;
}

void Mesh::on_player_request(const LinkPtr& link, const PlayerRequestMsg& m) {
    if (s_.roster.size() >= s_.session.max_players) {
        link->send(frame_of(FrameType::refused, encode(RefusedMsg{RefuseReason::full})));
        return;
    }
    RosterPlayer p;
    p.id = s_.roster.new_id(rng_);
    p.order = s_.roster.next_order();
    p.name = m.name;
    p.address = link->remote_address;
    p.port = link->listen_port;
    p.token = random_token();
    PlayerOkMsg ok;
    ok.id = p.id;
    ok.order = p.order;
    ok.token = p.token;
    ok.host = s_.local_id;
    for (const auto& q : s_.roster.in_order()) ok.players.push_back(entry_of(q));
    s_.roster.add(p);
    bind(link, p.id);
    link->send(frame_of(FrameType::player_ok, encode(ok)));
    // Each older player gets only the secret of its own pair with the newcomer.
    for (const auto& q : s_.roster.in_order())
        if (!q.local && q.id != p.id)
            engine_.send_to(
                q.id,
                frame_of(FrameType::introduce,
                         encode(IntroduceMsg{entry_of(p), pair_secret(p.token, q.id), false})));
    keep_alive_.introduced(p.id);
    if (s_.local_id)
        engine_.queue_system(
            {DPSYS_CREATEPLAYERORGROUP, 1, p.id, static_cast<uint32_t>(s_.roster.size())});
}

void Mesh::on_player_ok(const LinkPtr& link, const PlayerOkMsg& m) {
    s_.waiting_player = false;
    RosterPlayer me;
    me.id = m.id;
    me.order = m.order;
    me.name = pending_name_;
    me.port = listener_.port();
    me.token = m.token;
    me.local = true;
    s_.local_id = m.id;
    // Our own entry goes in before the loop, because connect_to_player() reads our token from the
    // roster.
    s_.roster.add(me);
    for (const auto& e : m.players) {
        RosterPlayer p;
        p.id = e.id;
        p.order = e.order;
        p.name = e.name;
        p.address = e.address;
        p.port = e.port;
        if (!s_.roster.add(p)) continue;
        // The host needs no new connection: the link that carried the join is bound to its player
        // below. If the host has no player yet, m.host is 0 and that link is bound later, by
        // on_introduce().
        if (e.id == m.host) continue;
        keep_alive_.grant_grace(p.id);
        connect_to_player(p);
    }
    s_.host_player = m.host;
    if (m.host && s_.roster.contains(m.host)) bind(link, m.host);
    s_.player_result = DP_OK;
    s_.results.notify_all();
}

void Mesh::connect_to_player(const RosterPlayer& p) {
    asio::error_code ec;
    auto address = asio::ip::make_address(p.address, ec);
    // The host saw this player on its own machine: it is where we reach the host.
    if ((ec || is_loopback_or_unspecified(address)) && s_.host_link)
        address = asio::ip::make_address(s_.host_link->remote_address, ec);
    if (ec || p.port == 0) return;
    auto link = engine_.make_link(tcp::socket(io_));
    link->role = LinkRole::connecting;
    link->player = p.id;
    s_.links.insert(link);
    const Token secret = pair_secret(s_.roster.find(s_.local_id)->token, p.id);
    PlayerId id = p.id;
    link->socket().async_connect(
        tcp::endpoint(address, p.port), [this, link, secret, id](asio::error_code error) {
            std::lock_guard lock(mutex_);
            if (link->closed() || !s_.links.count(link)) return;
            s_.links.erase(link);
            if (error || !s_.roster.contains(id) || s_.player_links.count(id)) {
                link->close();
                if (error) relay_.route_through_host(id);
                return;
            }
            auto fresh = engine_.make_link(std::move(link->socket()));
            link->close();
            fresh->role = LinkRole::mesh;
            fresh->unanswered.emplace();
            s_.links.insert(fresh);
            HelloMsg hello{s_.session.instance, s_.local_id, hello_proof(secret, fresh->own_key())};
            fresh->send(frame_of(FrameType::hello, encode(hello)));
            bind(fresh, id);
            fresh->start();
        });
}

void Mesh::on_hello(const LinkPtr& link, const HelloMsg& m) {
    auto refuse_hello = [&] {
        ++s_.stats.refused_hellos;
        s_.links.erase(link);
        link->close();
    };
    if (!s_.open || s_.local_id == 0 || m.instance != s_.session.instance) return refuse_hello();
    if (m.id == s_.local_id || s_.player_links.count(m.id) || s_.roster.was_removed(m.id))
        return refuse_hello();
    const RosterPlayer* p = s_.roster.find(m.id);
    if (!p) {
        // The host's introduction may still be on its way: hold the link, unread, until then.
        link->role = LinkRole::hello_wait;
        link->pending_hello = m;
        link->pause_reading();
        return;
    }
    // Proven for the key this link was made with, whoever passed it on.
    if (p->token == Token{} || !proofs_equal(hello_proof(p->token, link->peer_key()), m.proof))
        return refuse_hello();
    link->role = LinkRole::mesh;
    bind(link, m.id);
}

void Mesh::on_introduce(const LinkPtr& link, const IntroduceMsg& m) {
    if (s_.local_id == 0 || m.player.id == s_.local_id) return s_.unexpected(link);
    RosterPlayer p;
    p.id = m.player.id;
    p.order = m.player.order;
    p.name = m.player.name;
    // The host leaves the address of its own player empty (see entry_of), so it is taken from the
    // link the introduction came on.
    p.address = m.is_sender ? link->remote_address : m.player.address;
    p.port = m.player.port;
    p.token = m.token;
    // A player the roster does not take gets no second binding and no second system message.
    if (!s_.roster.add(p)) return;
    if (m.is_sender) {
        s_.host_player = p.id;
        bind(link, p.id);
    } else {
        keep_alive_.grant_grace(p.id);  // it says hello to us
    }
    engine_.queue_system(
        {DPSYS_CREATEPLAYERORGROUP, 1, p.id, static_cast<uint32_t>(s_.roster.size())});
    // Walks a copy, since on_hello() may erase the link from s_.links.
    for (const auto& l : std::vector<LinkPtr>(s_.links.begin(), s_.links.end())) {
        if (l->role == LinkRole::hello_wait && l->pending_hello && l->pending_hello->id == p.id) {
            auto hello = *l->pending_hello;
            l->pending_hello.reset();
            // The player is in the roster now, so on_hello() does not park the link again: it
            // either becomes a mesh link or is closed, and only an open one resumes reading.
            l->role = LinkRole::incoming;
            on_hello(l, hello);
            if (!l->closed()) l->resume_reading();
        }
    }
}

void Mesh::bind(const LinkPtr& link, PlayerId id) {
    link->player = id;
    s_.player_links[id] = link;
    auto it = s_.pending.find(id);
    // Frames meant for this player before it had a link go out now, in the order they were queued.
    // The queue and its byte count are dropped together, so that they stay in step.
    if (it != s_.pending.end()) {
        for (auto& f : it->second) {
            engine_.keep_unanswered(*link, f);
            link->send(f);
        }
        s_.pending.erase(it);
        s_.pending_bytes.erase(id);
    }
}

// Our link to an older player was turned away or broke while both of us are in the session
// (its listener may have been full of half-open connections from our address): linked again,
// so that what we say to each other does not wait for good. The newer of two players links to
// the older one (see on_player_ok); the host's link is the join, and a host that loses a link
// decides about the player itself.
void Mesh::relink_later(PlayerId id) {
    const RosterPlayer* p = s_.roster.find(id);
    const RosterPlayer* me = s_.roster.find(s_.local_id);
    // Of two players with orders 2 and 5, the one with 5 dials and the one with 2 returns here; if
    // both dialled, their connections could cross.
    if (!s_.open || s_.is_host || !p || !me || id == s_.host_player || p->order >= me->order ||
        s_.player_links.count(id) || relay_.through_host(id))
        return;
    // One timer serves all waiting ids: the first arms it, a second id only joins the set, and an
    // id already in it changes nothing.
    if (!relink_.insert(id).second || relink_.size() > 1) return;
    relink_timer_.expires_after(kMeshRetry);
    relink_timer_.async_wait([this](asio::error_code ec) {
        if (ec) return;
        std::lock_guard lock(mutex_);
        engine_.arrive([this] { relink(); });
    });
}

void Mesh::relink() {
    // Emptied before anything else, even if nothing is linked below, because relink_later() arms
    // the timer only when the set was empty.
    auto ids = std::exchange(relink_, {});
    if (!s_.open || s_.is_host) return;
    for (PlayerId id : ids) {
        const RosterPlayer* p = s_.roster.find(id);
        // Once through the host, always through the host: a direct link now would break the order.
        if (!p || id == s_.host_player || s_.player_links.count(id) || relay_.through_host(id))
            continue;
        // A connection under way is not in player_links until bind(), so it is looked for among
        // the links; otherwise the same player would be dialled twice.
        bool connecting = false;
        for (const auto& l : s_.links)
            connecting |= l->role == LinkRole::connecting && l->player == id;
        if (!connecting) connect_to_player(*p);
    }
}

// We do not know under which address others reach us, so a local player goes out without one and
// the receiver uses the link's.
RosterEntry Mesh::entry_of(const RosterPlayer& p) const {
    return RosterEntry{p.id, p.order, p.name, p.local ? std::string() : p.address, p.port};
}

}  // namespace net
