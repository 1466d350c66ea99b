/*
 * Takes a session from opening to a mesh of links between players. The host answers a join, then a
 * player request, adds the player to the roster and introduces it to the others with a token; the
 * newcomer dials the players already there, apart from the host's, and shows that token in its
 * hello. open and create_player sleep on cv_ until a result is set or time runs out. links_ holds
 * the connections and player_links_ the one bound to each player; bind ties the two together and
 * releases the frames held until then.
 */
#include <cstring>

#include "frame_bytes.h"
#include "peer_engine.h"

// Admission and the mesh: joining, players, and the hello between players.

namespace net {

namespace {

using asio::ip::tcp;

// Writes eight bytes per draw from rng, so Token's size must be a multiple of 8: with 12 bytes the
// second memcpy would end four bytes past the token.
Token random_token(std::mt19937_64& rng) {
    Token t;
    for (size_t i = 0; i < t.size(); i += 8) {
        uint64_t v = rng();
        std::memcpy(t.data() + i, &v, 8);
    }
    return t;
}

// Gathers the differing bits of all bytes and looks at them only after the loop, so the time taken
// does not tell how many leading bytes matched. Bytes 0x0F and 0x0E leave 0x01 in diff, and no
// later byte can clear it.
bool tokens_equal(const Token& a, const Token& b) {
    uint8_t diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

bool is_loopback_or_unspecified(const asio::ip::address& a) {
    return a.is_loopback() || a.is_unspecified();
}

}  // namespace

bool PeerEngine::start_listening() {
    return listener_.open(provider_ == ProviderKind::local,
                          config_.listen_port.value_or(config_.discovery_port),
                          config_.discovery_port, config_.use_lan_interfaces);
}

// A host on the TCP/IP provider asks the home router to forward its ports, in the background:
// the place is there at once, and reachable from the internet once the router has answered.
void PeerEngine::map_ports() {
    if (provider_ != ProviderKind::tcpip || !config_.use_lan_interfaces || mapper_) return;
    mapper_ = std::make_unique<PortMapper>(listener_.port(), config_.discovery_port);
}

// True for a link not yet tied to a player. A member counts too until on_player_request binds it,
// so a connection that joins and then falls silent still weighs on the limit in admit and can be
// shed.
bool PeerEngine::unadmitted(const Link& link) {
    return link.role == LinkRole::incoming || link.role == LinkRole::hello_wait ||
           (link.role == LinkRole::member && link.player == 0);
}

void PeerEngine::admit(tcp::socket socket) {
    auto link = make_link(std::move(socket));
    size_t same_address = 0;
    for (const auto& l : links_)
        if (unadmitted(*l) && l->remote_address == link->remote_address) ++same_address;
    // The new link is not in links_ yet and so not in the count: with a limit of 4, three waiting
    // links let a fourth in, and four turn the next one away.
    if (same_address >= kMaxUnadmittedPerAddress) {
        ++stats_.refused_joins;
        return link->close();
    }
    link->role = LinkRole::incoming;
    links_.insert(link);
    link->start();
}

// Out of descriptors: the connections that have had time to prove themselves and have not
// make room for new ones, so that a real joiner gets in. True when one was closed.
bool PeerEngine::shed_unadmitted() {
    auto now = clock_->now();
    bool shed = false;
    for (const auto& link : std::vector<LinkPtr>(links_.begin(), links_.end())) {
        if (!unadmitted(*link) || now - link->created() < kShedAge) continue;
        ++stats_.refused_joins;
        links_.erase(link);
        link->close();
        shed = true;
    }
    return shed;
}

// Creating finishes inside run_on_io. Joining only starts there: the caller then sleeps until
// on_join_ok, on_refused or a failed connect sets join_result_, and any failure after that point
// leaves the session again.
HResult PeerEngine::open(const SessionDesc& desc, uint32_t flags) {
    {
        std::lock_guard lock(mutex_);
        if (provider_ == ProviderKind::none) return DPERR_UNINITIALIZED;
        // A lost session still holds our player's inbox: close() first.
        if (open_ || waiting_join_ || lost_) return DPERR_ALREADYINITIALIZED;
    }
    if (flags & DPOPEN_CREATE) {
        return run_on_io([&]() -> HResult {
            open_ = true;  // the acceptor takes connections only while open
            if (!start_listening()) {
                open_ = false;
                return DPERR_GENERIC;
            }
            session_ = desc;
            session_.instance = Guid::random();
            // Zero and anything above the configured limit become that limit: with a limit of 16,
            // both 0 and 40 give 16, while 8 stays 8.
            session_.max_players = desc.max_players == 0 || desc.max_players > config_.max_players
                                       ? config_.max_players
                                       : desc.max_players;
            session_.current_players = 0;
            is_host_ = true;
            host_player_ = 0;
            map_ports();
            return DP_OK;
        });
    }
    if (!(flags & DPOPEN_JOIN)) return DPERR_INVALIDPARAMS;
    asio::error_code ec;
    auto address = asio::ip::make_address(desc.host_address, ec);
    if (ec || desc.host_port == 0) return DPERR_INVALIDPARAMS;
    HResult started = run_on_io([&]() -> HResult {
        open_ = true;
        if (!start_listening()) {
            open_ = false;
            return DPERR_GENERIC;
        }
        // Listening needed open_, but the session counts as open only when on_join_ok sets it
        // again; until then create_player answers DPERR_NOCONNECTION.
        open_ = false;
        waiting_join_ = true;
        join_result_.reset();
        session_ = desc;
        connect_to_host(tcp::endpoint(address, desc.host_port), {});
        return DP_OK;
    });
    if (failed(started)) return started;
    HResult result;
    {
        std::unique_lock lock(mutex_);
        // A time-out is stored as the result too, so a join_ok that comes late finds join_result_
        // set and does not open the session.
        if (!cv_.wait_for(lock, kConnectTimeout, [&] { return join_result_.has_value(); }))
            join_result_ = DPERR_TIMEOUT;
        result = *join_result_;
        waiting_join_ = false;
    }
    if (failed(result)) run_on_io([&] { leave_session(); });
    return result;
}

// Connects to the session's host and sends the join, then `after` (a player request when the
// join is made again for the player).
void PeerEngine::connect_to_host(const tcp::endpoint& host, std::optional<Bytes> after) {
    auto link = make_link(tcp::socket(io_));
    link->role = LinkRole::connecting;
    host_link_ = link;
    links_.insert(link);
    JoinMsg join{session_.application, session_.instance, listener_.port()};
    link->socket().async_connect(host, [this, link, join, after](asio::error_code error) {
        std::lock_guard lock(mutex_);
        // host_link_ points at the link that is connecting, so a different value here means this
        // attempt was replaced or given up. On success the socket moves to a fresh link, which
        // takes over as host_link_.
        if (link->closed() || host_link_ != link) return;
        links_.erase(link);
        if (error) {
            link->close();
            host_link_.reset();
            if (waiting_join_ && !join_result_) join_result_ = DPERR_NOSESSIONS;
            if (waiting_player_ && !player_result_) player_result_ = DPERR_NOCONNECTION;
            cv_.notify_all();
            return;
        }
        auto fresh = make_link(std::move(link->socket()));
        fresh->role = LinkRole::to_host;
        host_link_ = fresh;
        links_.insert(fresh);
        fresh->start();
        // The join has to go first: on_join makes the link a member and stores listen_port, which
        // on_player_request copies into the new player's roster entry.
        fresh->send(frame_of(FrameType::join, encode(join)));
        if (after) fresh->send(*after);
    });
}

// The host let our join go while we took our time (a join must come to a player within its
// time-out): join again, once, with the player request right behind.
bool PeerEngine::rejoin() {
    asio::error_code ec;
    auto address = asio::ip::make_address(session_.host_address, ec);
    // create_player clears rejoined_, so one call makes at most one new join, and a host that
    // keeps dropping us cannot turn this into a loop.
    if (ec || rejoined_) return false;
    rejoined_ = true;
    connect_to_host(tcp::endpoint(address, session_.host_port),
                    frame_of(FrameType::player_request, encode(PlayerRequestMsg{pending_name_})));
    return true;
}

void PeerEngine::on_join(const LinkPtr& link, const JoinMsg& m) {
    if (!is_host_) return refuse(link, RefuseReason::not_host);
    if (m.application != session_.application || m.instance != session_.instance)
        return refuse(link, RefuseReason::no_session);
    // Joins still without a player take no place: the player request is refused when full.
    if (roster_.size() >= session_.max_players) return refuse(link, RefuseReason::full);
    if (!listener_.allow_join(link->remote_address, clock_->now())) {
        ++stats_.refused_joins;
        return refuse(link, RefuseReason::full);
    }
    link->role = LinkRole::member;
    link->listen_port = m.listen_port;
    JoinOkMsg ok{session_.flags, session_.max_players, static_cast<uint32_t>(roster_.size()),
                 session_.name};
    link->send(frame_of(FrameType::join_ok, encode(ok)));
}

// Lets the refusal go out before the connection ends. The link leaves links_ at once, and with it
// the count in admit, while leaving_ keeps hold of it for the flush.
void PeerEngine::refuse(const LinkPtr& link, RefuseReason reason) {
    link->send(frame_of(FrameType::refused, encode(RefusedMsg{reason})));
    links_.erase(link);
    leaving_.push_back(link);
    link->close_after_flush();
}

// The host took our join.
void PeerEngine::on_join_ok(const LinkPtr& link, const JoinOkMsg& ok) {
    // A join made again for the player (see create_player): its request follows.
    if (waiting_player_ && local_id_ == 0 && !player_result_) return;
    if (!waiting_join_ || join_result_) return unexpected(link);
    session_.flags = ok.flags;
    session_.max_players = ok.max_players;
    session_.current_players = ok.current_players;
    session_.name = ok.name;
    open_ = true;
    join_result_ = DP_OK;
    cv_.notify_all();
}

// Hands the reason to whichever caller is waiting. A refusal during rejoin goes to player_result_,
// as waiting_join_ is false by then.
void PeerEngine::on_refused(const LinkPtr& link, const RefusedMsg& m) {
    HResult r = m.reason == RefuseReason::full ? DPERR_CANTADDPLAYER : DPERR_NOSESSIONS;
    if (waiting_join_ && !join_result_) {
        join_result_ = r;
    } else if (waiting_player_ && !player_result_) {
        player_result_ = r;
    } else {
        return unexpected(link);
    }
    cv_.notify_all();
}

// ---- players ----

HResult PeerEngine::create_player(Dpid* id, const std::string& name,
                                  std::shared_ptr<AutoResetEvent> event, const void*, uint32_t,
                                  uint32_t) {
    if (!id) return DPERR_INVALIDPARAMS;
    {
        std::lock_guard lock(mutex_);
        if (provider_ == ProviderKind::none) return DPERR_UNINITIALIZED;
        if (!open_) return DPERR_NOCONNECTION;
        if (local_id_ != 0 || waiting_player_) return DPERR_CANTADDPLAYER;
    }
    HResult started = run_on_io([&]() -> HResult {
        // Checked again, since the session may have closed between the unlock above and this work
        // running.
        if (!open_ || local_id_ != 0) return DPERR_NOCONNECTION;
        if (is_host_) {
            if (roster_.size() >= session_.max_players) return DPERR_CANTADDPLAYER;
            RosterPlayer me;
            me.id = roster_.new_id(rng_);
            me.order = roster_.next_order();
            me.name = name;
            me.port = listener_.port();
            me.local = true;
            roster_.add(me);
            local_id_ = me.id;
            reads_.set_event(event);
            host_player_ = me.id;
            // Joiners that already have players learn of the host's player on their host link.
            IntroduceMsg intro{entry_of(me), {}, true};
            auto frame = frame_of(FrameType::introduce, encode(intro));
            for (const auto& l : links_)
                if (l->role == LinkRole::member && l->player != 0) l->send(frame);
            player_result_ = DP_OK;
            return DP_OK;
        }
        if (host_link_ && host_link_->role != LinkRole::to_host) return DPERR_NOCONNECTION;
        pending_name_ = name;
        rejoined_ = false;
        if (host_link_)
            host_link_->send(frame_of(FrameType::player_request, encode(PlayerRequestMsg{name})));
        else if (!rejoin())
            return DPERR_NOCONNECTION;
        waiting_player_ = true;
        player_result_.reset();
        reads_.set_event(event);
        return DP_OK;
    });
    if (failed(started)) return started;
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, kConnectTimeout, [&] { return player_result_.has_value(); }))
        player_result_ = DPERR_TIMEOUT;
    waiting_player_ = false;
    HResult r = *player_result_;
    if (failed(r)) {
        reads_.set_event(nullptr);
        return r;
    }
    *id = local_id_;
    return DP_OK;
}

// Turns a member into a player on the host. The newcomer and the players it will dial get the same
// token, one side in player_ok and the other in the introduction, and on_hello later compares the
// two.
void PeerEngine::on_player_request(const LinkPtr& link, const PlayerRequestMsg& m) {
    if (roster_.size() >= session_.max_players) {
        // Unlike refuse, this keeps the link: it stays a member without a player and may ask
        // again.
        link->send(frame_of(FrameType::refused, encode(RefusedMsg{RefuseReason::full})));
        return;
    }
    RosterPlayer p;
    p.id = roster_.new_id(rng_);
    p.order = roster_.next_order();
    p.name = m.name;
    p.address = link->remote_address;
    p.port = link->listen_port;
    p.token = random_token(rng_);
    PlayerOkMsg ok;
    ok.id = p.id;
    ok.order = p.order;
    ok.token = p.token;
    ok.host = local_id_;
    // Filled before the newcomer is added, so it does not find itself in the list of players to
    // dial.
    for (const auto& q : roster_.in_order()) ok.players.push_back(entry_of(q));
    roster_.add(p);
    bind(link, p.id);
    link->send(frame_of(FrameType::player_ok, encode(ok)));
    auto intro = frame_of(FrameType::introduce, encode(IntroduceMsg{entry_of(p), p.token, false}));
    for (const auto& q : roster_.in_order())
        if (!q.local && q.id != p.id) send_to(q.id, intro);
    if (local_id_)
        queue_system({DPSYS_CREATEPLAYERORGROUP, 1, p.id, static_cast<uint32_t>(roster_.size())});
}

void PeerEngine::on_player_ok(const LinkPtr& link, const PlayerOkMsg& m) {
    waiting_player_ = false;
    RosterPlayer me;
    me.id = m.id;
    me.order = m.order;
    me.name = pending_name_;
    me.port = listener_.port();
    me.token = m.token;
    me.local = true;
    local_id_ = m.id;
    // Our own entry goes in before the loop: connect_to_player reads our token from the roster
    // without checking that the entry is there.
    roster_.add(me);
    for (const auto& e : m.players) {
        RosterPlayer p;
        p.id = e.id;
        p.order = e.order;
        p.name = e.name;
        p.address = e.address;
        p.port = e.port;
        if (!roster_.add(p)) continue;
        // The host is reached over the join link, bound below, so it is not dialled and gets no
        // time limit for a hello.
        if (e.id == m.host) continue;
        grace_[p.id] = clock_->now() + kHelloTimeout;
        connect_to_player(p);
    }
    host_player_ = m.host;
    // m.host is 0 while the host has no player; its id then comes later, in an introduction with
    // is_sender set.
    if (m.host && roster_.contains(m.host)) bind(link, m.host);
    player_result_ = DP_OK;
    cv_.notify_all();
}

void PeerEngine::connect_to_player(const RosterPlayer& p) {
    asio::error_code ec;
    auto address = asio::ip::make_address(p.address, ec);
    // The host saw this player on its own machine: it is where we reach the host.
    if ((ec || is_loopback_or_unspecified(address)) && host_link_)
        address = asio::ip::make_address(host_link_->remote_address, ec);
    if (ec || p.port == 0) return;
    auto link = make_link(tcp::socket(io_));
    link->role = LinkRole::connecting;
    link->player = p.id;
    links_.insert(link);
    HelloMsg hello{session_.instance, local_id_, roster_.find(local_id_)->token};
    PlayerId id = p.id;
    link->socket().async_connect(
        tcp::endpoint(address, p.port), [this, link, hello, id](asio::error_code error) {
            std::lock_guard lock(mutex_);
            if (link->closed() || !links_.count(link)) return;
            links_.erase(link);
            // The player may have left or been linked while we were connecting, which just ends
            // the attempt; only a failed connect moves the traffic to the host.
            if (error || !roster_.contains(id) || player_links_.count(id)) {
                link->close();
                if (error) route_through_host(id);
                return;
            }
            auto fresh = make_link(std::move(link->socket()));
            link->close();
            fresh->role = LinkRole::mesh;
            // Set up before bind, which passes each held frame to keep_unanswered. The hello is
            // sent before bind as well, so that it goes ahead of those frames and the other side
            // knows who is talking.
            fresh->unanswered.emplace();
            links_.insert(fresh);
            fresh->send(frame_of(FrameType::hello, encode(hello)));
            bind(fresh, id);
            fresh->start();
        });
}

// Decides about a player that dialled us. Its id must be in the roster and its token must match
// the introduced one; an id not known yet parks the link in hello_wait, and on_introduce calls
// this again once the player is there.
void PeerEngine::on_hello(const LinkPtr& link, const HelloMsg& m) {
    auto refuse_hello = [&] {
        ++stats_.refused_hellos;
        links_.erase(link);
        link->close();
    };
    if (!open_ || local_id_ == 0 || m.instance != session_.instance) return refuse_hello();
    // Without the check for removed ids, such a hello would look like an early one and be parked.
    // An id that has a link already is refused, so a second hello cannot replace it.
    if (m.id == local_id_ || player_links_.count(m.id) || roster_.was_removed(m.id))
        return refuse_hello();
    const RosterPlayer* p = roster_.find(m.id);
    if (!p) {
        // The host's introduction may still be on its way: hold the link, unread, until then.
        link->role = LinkRole::hello_wait;
        link->pending_hello = m;
        link->pause_reading();
        return;
    }
    // A token equal to Token{} admits nobody, even when the hello carries the same bytes, which
    // tokens_equal alone would accept.
    if (p->token == Token{} || !tokens_equal(p->token, m.token)) return refuse_hello();
    link->role = LinkRole::mesh;
    bind(link, m.id);
}

// With is_sender the player is the host's own and is reached over this very link; otherwise it is
// a newcomer that dials us and has kHelloTimeout to do so.
void PeerEngine::on_introduce(const LinkPtr& link, const IntroduceMsg& m) {
    if (local_id_ == 0 || m.player.id == local_id_) return unexpected(link);
    RosterPlayer p;
    p.id = m.player.id;
    p.order = m.player.order;
    p.name = m.player.name;
    p.address = m.is_sender ? link->remote_address : m.player.address;
    p.port = m.player.port;
    p.token = m.token;
    if (!roster_.add(p)) return;
    if (m.is_sender) {
        host_player_ = p.id;
        bind(link, p.id);
    } else {
        grace_[p.id] = clock_->now() + kHelloTimeout;  // it says hello to us
    }
    queue_system({DPSYS_CREATEPLAYERORGROUP, 1, p.id, static_cast<uint32_t>(roster_.size())});
    for (const auto& l : std::vector<LinkPtr>(links_.begin(), links_.end())) {
        if (l->role == LinkRole::hello_wait && l->pending_hello && l->pending_hello->id == p.id) {
            // Copied out because pending_hello is cleared before on_hello runs. The loop itself
            // goes over a copy of links_, since a refused hello erases its link from there.
            auto hello = *l->pending_hello;
            l->pending_hello.reset();
            l->role = LinkRole::incoming;
            on_hello(l, hello);
            if (!l->closed()) l->resume_reading();
        }
    }
}

// From here on the player is reached over this link. Frames held for it go out in the order they
// were stored, and the queue and its byte count are dropped together.
void PeerEngine::bind(const LinkPtr& link, PlayerId id) {
    link->player = id;
    player_links_[id] = link;
    auto it = pending_.find(id);
    if (it != pending_.end()) {
        for (auto& f : it->second) {
            keep_unanswered(*link, f);
            link->send(f);
        }
        pending_.erase(it);
        pending_bytes_.erase(id);
    }
}

// Our link to an older player was turned away or broke while both of us are in the session
// (its listener may have been full of half-open connections from our address): linked again,
// so that what we say to each other does not wait for good. The newer of two players links to
// the older one (see on_player_ok); the host's link is the join, and a host that loses a link
// decides about the player itself.
void PeerEngine::relink_later(PlayerId id) {
    // With our order at 5 we link again to a player of order 3, but leave one of order 7 to link
    // to us, so the two sides do not dial each other at once.
    const RosterPlayer* p = roster_.find(id);
    const RosterPlayer* me = roster_.find(local_id_);
    if (!open_ || is_host_ || !p || !me || id == host_player_ || p->order >= me->order ||
        player_links_.count(id) || relayed_.count(id))
        return;
    // One timer serves the whole batch: the first id starts it, and ids added before it fires only
    // join the set.
    if (!relink_.insert(id).second || relink_.size() > 1) return;
    relink_timer_.expires_after(kMeshRetry);
    relink_timer_.async_wait([this](asio::error_code ec) {
        if (ec) return;
        std::lock_guard lock(mutex_);
        // While frozen the work is put aside and not dropped: relink_ still holds its ids, and a
        // set that is not empty starts no new timer.
        if (frozen_.frozen()) return frozen_.hold([this] { relink(); });
        relink();
    });
}

void PeerEngine::relink() {
    auto ids = std::exchange(relink_, {});
    if (!open_ || is_host_) return;
    for (PlayerId id : ids) {
        const RosterPlayer* p = roster_.find(id);
        // Once through the host, always through the host: a direct link now would break the order.
        if (!p || id == host_player_ || player_links_.count(id) || relayed_.count(id)) continue;
        bool connecting = false;
        for (const auto& l : links_)
            connecting |= l->role == LinkRole::connecting && l->player == id;
        if (!connecting) connect_to_player(*p);
    }
}

// A local player goes out without an address, which its own machine cannot tell for others:
// on_introduce takes the link's address instead, and connect_to_player falls back to the host's.
RosterEntry PeerEngine::entry_of(const RosterPlayer& p) const {
    return RosterEntry{p.id, p.order, p.name, p.local ? std::string() : p.address, p.port};
}

HResult PeerEngine::enum_players(const std::function<bool(Dpid, const std::string&)>& cb,
                                 uint32_t) {
    // The players are copied under the lock and cb runs without it, so cb may call back into the
    // engine; a player that leaves meanwhile is still reported.
    std::vector<RosterPlayer> players;
    {
        std::lock_guard lock(mutex_);
        if (provider_ == ProviderKind::none) return DPERR_UNINITIALIZED;
        if (!open_) return DPERR_NOCONNECTION;
        players = roster_.in_order();
    }
    for (const auto& p : players)
        if (!cb(p.id, p.name)) break;
    return DP_OK;
}

}  // namespace net
