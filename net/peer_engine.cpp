/*
 * Runs one player's end of a peer-to-peer session: it finds sessions, hosts or joins one, and
 * carries messages between players. Application calls come in on the caller's thread and change
 * session state through run_on_io or under the one mutex; timers and socket reads work on the I/O
 * thread under the same mutex. An arriving frame goes through on_frame to handle_frame, which
 * passes it to the mesh, the keep-alive, the relay or the inbox, and receive empties the inbox. A
 * provider must be chosen before searching or opening, and a session must be open before a player
 * is made. Leaving clears the session but keeps the provider, so another can be opened.
 */
#include "peer_engine.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "discovery.h"
#include "frame_bytes.h"
#include "session_search.h"

namespace net {

namespace {

using asio::ip::tcp;
using asio::ip::udp;

}  // namespace

// Failure to build the engine, such as an exception from a socket or the thread, reaches the
// caller as a null pointer, so the result has to be tested before use.
std::unique_ptr<Engine> make_engine(const EngineConfig& config) {
    try {
        return std::make_unique<PeerEngine>(config);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// The relay, the keep-alive and the mesh refer to one another, so whichever is built first
// receives a reference to a member that is not constructed yet. Their constructors may store such
// a reference but must not call through it.
PeerEngine::PeerEngine(const EngineConfig& config)
    : config_(config),
      clock_(config.clock ? config.clock : std::make_shared<SteadyClock>()),
      work_(asio::make_work_guard(io_)),
      listener_(
          io_, mutex_, *this, [this](const SearchRequest& r) { return answer_search(r); },
          config.max_players),
      reads_(io_, poller_, mutex_),
      s_(config_, *clock_),
      relay_(s_, *this, keep_alive_),
      keep_alive_(s_, *this, relay_, mesh_, io_, mutex_),
      mesh_(s_, *this, keep_alive_, relay_, listener_, io_, mutex_) {
    // Started in the body, when every member exists, because handlers on this thread may touch any
    // of them. The work guard keeps run() from returning while there is nothing to do.
    thread_ = std::thread([this] { io_.run(); });
}

// The order matters. close() comes first because its steps need a running I/O thread. The join
// happens without the mutex, since a handler still finishing may be waiting for it, and holding it
// here would deadlock.
PeerEngine::~PeerEngine() {
    close();
    reads_.detach();
    work_.reset();
    io_.stop();
    thread_.join();
    // The I/O thread is gone: what is left can be closed from here.
    std::lock_guard lock(mutex_);
    keep_alive_.cancel_timer();
    reads_.close();
    mesh_.cancel_timer();
    listener_.shut_down();
    for (const auto& l : s_.links) l->close();
    for (const auto& l : s_.leaving) l->close();
    s_.links.clear();
    s_.leaving.clear();
    s_.player_links.clear();
    s_.host_link.reset();
}

// The new link belongs to nobody yet: the caller sets its role and puts it into s_.links. Frames
// from a link that is not in that set are ignored by handle_frame.
LinkPtr PeerEngine::make_link(tcp::socket socket) {
    keep_alive_.tick_within(
        config_.tick_interval);  // the timer sleeps while there is nothing to watch
    return std::make_shared<Link>(std::move(socket), *this, poller_, mutex_, *clock_,
                                  config_.max_frame_bytes, config_.max_link_queue_bytes);
}

// ---- providers and searching ----

bool PeerEngine::start_listening() {
    // Without a configured listen port the TCP listener tries the same number as the discovery
    // port; open() may settle on another, so listener_.port() is the one to tell others.
    return listener_.open(provider_ == ProviderKind::local,
                          config_.listen_port.value_or(config_.discovery_port),
                          config_.discovery_port, config_.use_lan_interfaces);
}

// A player on the TCP/IP provider, host or member, asks the home router to forward its ports, in
// the background: the place is there at once, and the player reachable from the internet once
// the router has answered (a member that becomes host is so at once).
void PeerEngine::map_ports() {
    // Needs the listener open, because the mapping is for the port it really got. An existing
    // mapper makes a second call do nothing until leave_links retires it.
    if (provider_ != ProviderKind::tcpip || !config_.use_lan_interfaces || mapper_) return;
    mapper_ = std::make_unique<PortMapper>(listener_.port(), config_.discovery_port);
}

HResult PeerEngine::enum_connections(const std::function<bool(const Provider&)>& cb) {
    for (const auto& p : provider_list())
        if (!cb(p)) break;
    return DP_OK;
}

// The provider can be chosen once in the engine's life, as nothing resets it. A connection that is
// not recognised leaves it at none, so the caller may try again with another.
HResult PeerEngine::initialize_connection(const std::vector<uint8_t>& connection, uint32_t) {
    std::lock_guard lock(mutex_);
    if (provider_ != ProviderKind::none) return DPERR_ALREADYINITIALIZED;
    provider_ = provider_of(connection);
    return provider_ == ProviderKind::none ? DPERR_INVALIDPARAMS : DP_OK;
}

void PeerEngine::set_address_prompt(AddressPrompt prompt) {
    std::lock_guard lock(mutex_);
    prompt_ = std::move(prompt);
}

// Runs wholly on the caller's thread. The provider and prompt are copied under the mutex and then
// used without it, because the prompt may wait for the user and the search lasts up to its
// time-out; holding the lock would stall the I/O thread, and a callback that calls the engine
// would deadlock.
HResult PeerEngine::enum_sessions(const SessionDesc& desc, uint32_t timeout_ms,
                                  const std::function<bool(const SessionDesc*, uint32_t)>& cb,
                                  uint32_t flags) {
    ProviderKind provider;
    AddressPrompt prompt;
    {
        std::lock_guard lock(mutex_);
        provider = provider_;
        prompt = prompt_;
    }
    if (provider == ProviderKind::none) return DPERR_UNINITIALIZED;
    std::string address;  // no prompt: the LAN
    if (provider == ProviderKind::tcpip && prompt) {
        auto answer = prompt();
        if (!answer) return DPERR_USERCANCEL;
        address = *answer;
    }
    std::vector<udp::endpoint> targets;
    HResult r = search_targets(provider, address, config_.discovery_port,
                               config_.use_lan_interfaces, targets);
    if (failed(r)) return r;
    // A named host is looked for at home too: a router that does not hairpin keeps a machine
    // behind it from its own public address.
    std::vector<udp::endpoint> home;
    // The result is ignored on purpose: without home targets the search still has the named host
    // to ask.
    if (!address.empty())
        search_targets(provider, "", config_.discovery_port, config_.use_lan_interfaces, home);
    SessionSearch search(desc.application, std::move(targets),
                         (flags & DPENUMSESSIONS_AVAILABLE) != 0, std::move(home));
    r = search.run(timeout_ms, [&](const SessionDesc& d) { return cb(&d, 0); });
    {
        // Kept even when the callback ended the search early, since that is when the application
        // has found its session; open() takes its alternative addresses from here.
        std::lock_guard lock(mutex_);
        answered_ = search.answered();
    }
    if (r == DPERR_USERCANCEL) return DP_OK;  // the callback ended the search
    if (failed(r)) return r;
    // The closing call carries no session and tells the application that the time is up. Its
    // return value is not used, so it cannot prolong the search.
    cb(nullptr, DPESC_TIMEDOUT);
    return DP_OK;
}

// Heartbeats do not wake the reader of a player's link at rest: they wait in the sockets until
// the tick, or a decision on whom we hear, reads them.
void PeerEngine::read_waiting_links() {
    // Works on a copy because a read may bring a frame or a close that changes s_.links. The count
    // check then skips a link that an earlier read in this loop has removed.
    for (const auto& link : std::vector<LinkPtr>(s_.links.begin(), s_.links.end()))
        if (s_.links.count(link))
            link->read_waiting(KeepAlive::keeps_alive(*link) && link->player != 0);
}

// Takes the mutex itself, so the responder must call it without holding it. Waiting links are read
// first to make the player count and the keep-alive's verdict current; the open and host checks
// come after that, because the reading may have changed either.
std::optional<SearchReply> PeerEngine::answer_search(const SearchRequest& request) {
    std::lock_guard lock(mutex_);
    if (!frozen_.frozen() && s_.open && s_.is_host) read_waiting_links();
    if (frozen_.frozen() || !s_.open || !s_.is_host ||
        request.application != s_.session.application || !keep_alive_.answers_searches())
        return std::nullopt;
    SearchReply reply;
    reply.application = s_.session.application;
    reply.nonce = request.nonce;
    reply.instance = s_.session.instance;
    reply.flags = s_.session.flags;
    reply.max_players = s_.session.max_players;
    reply.current_players = static_cast<uint32_t>(s_.roster.size());
    reply.port = listener_.port();
    reply.name = s_.session.name;
    if (auto m = mapper_ ? mapper_->mapping() : std::nullopt) {
        reply.external = m->external;
        reply.external_port = m->tcp_port;
    }
    if (request.lists_addresses)
        for (const auto& r : reachable_now()) reply.addresses.emplace_back(r.address, r.tcp_port);
    // Port 0 means there is no listener to connect to, so an answer would only send the searcher
    // to a dead end.
    if (reply.port == 0) return std::nullopt;
    return reply;
}

// Needs the mutex held: although const, it refreshes the cached interface list. Reading the
// interfaces again only once the list is kInterfacesFresh old keeps a run of searches from
// repeating that work.
std::vector<ReachableAt> PeerEngine::reachable_now() const {
    if (provider_ != ProviderKind::tcpip || !s_.open) return {};
    const auto now = clock_->now();
    if (config_.use_lan_interfaces &&
        (!interfaces_read_ || now - *interfaces_read_ >= kInterfacesFresh)) {
        interfaces_ = lan_interfaces();
        interfaces_read_ = now;
    }
    return reachable_at(interfaces_, config_.discovery_port, listener_.port(),
                        mapper_ ? mapper_->mapping() : std::nullopt);
}

std::vector<std::string> PeerEngine::host_box_addresses() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : reachable_now()) out.push_back(host_box_text(r, kDiscoveryPort));
    return out;
}
// ---- the session and its players ----

HResult PeerEngine::open(const SessionDesc& desc, uint32_t flags) {
    {
        // The lock is released before run_on_io is used below, as the I/O thread needs the mutex
        // to carry out the step.
        std::lock_guard lock(mutex_);
        if (provider_ == ProviderKind::none) return DPERR_UNINITIALIZED;
        // A lost session still holds our player's inbox: close() first.
        if (s_.open || s_.waiting_join || s_.lost) return DPERR_ALREADYINITIALIZED;
    }
    // Creating wins when both flags are given. The session's fields are filled only after
    // listening has succeeded, so a failure leaves just the open flag to take back.
    if (flags & DPOPEN_CREATE) {
        return run_on_io([&]() -> HResult {
            s_.open = true;  // the acceptor takes connections only while open
            if (!start_listening()) {
                s_.open = false;
                return DPERR_GENERIC;
            }
            s_.session = desc;
            s_.session.instance = Guid::random();
            // Zero asks for the most allowed, and larger wishes are cut to it. With a configured
            // maximum of 8, a request for 0 or 20 gives 8, and a request for 4 stays 4.
            s_.session.max_players = desc.max_players == 0 || desc.max_players > config_.max_players
                                         ? config_.max_players
                                         : desc.max_players;
            s_.session.current_players = 0;
            s_.is_host = true;
            s_.host_player = 0;
            map_ports();
            return DP_OK;
        });
    }
    if (!(flags & DPOPEN_JOIN)) return DPERR_INVALIDPARAMS;
    asio::error_code ec;
    auto address = asio::ip::make_address(desc.host_address, ec);
    if (ec || desc.host_port == 0) return DPERR_INVALIDPARAMS;
    // The address the application chose first, then every other one that answered for the
    // place in the last search: anyone on the LAN can answer in a place's name, and the join
    // goes on to the next address when one fails.
    std::vector<tcp::endpoint> hosts{tcp::endpoint(address, desc.host_port)};
    {
        // Only answers with the same session instance count, and an address already in the list is
        // not added twice, so no host is tried again after it has failed.
        std::lock_guard lock(mutex_);
        for (const auto& a : answered_)
            if (a.instance == desc.instance)
                for (const auto& h : a.hosts)
                    if (std::find(hosts.begin(), hosts.end(), h) == hosts.end()) hosts.push_back(h);
    }
    // One result stands for all attempts. If three addresses end in time-out, full and time-out,
    // the first sets DPERR_TIMEOUT, the second replaces it with DPERR_CANTADDPLAYER, and the third
    // leaves that in place.
    HResult result = DPERR_NOSESSIONS;
    for (size_t i = 0; i < hosts.size(); ++i) {
        const bool last = i + 1 == hosts.size();
        HResult started = run_on_io([&]() -> HResult {
            // Open is raised only for the listener's sake and lowered again in the same step.
            // on_join_ok sets it for good once the host has accepted.
            s_.open = true;
            if (!start_listening()) {
                s_.open = false;
                return DPERR_GENERIC;
            }
            s_.open = false;
            s_.waiting_join = true;
            s_.join_result.reset();
            s_.session = desc;
            // The address being tried replaces the one in the description, because Mesh::rejoin
            // later connects to whatever stands here and must reach the host that took us.
            s_.session.host_address = hosts[i].address().to_string();
            s_.session.host_port = hosts[i].port();
            mesh_.connect_to_host(hosts[i], {});
            return DP_OK;
        });
        if (failed(started)) return started;
        HResult r;
        {
            std::unique_lock lock(mutex_);
            auto done = [&] { return s_.join_result.has_value(); };
            // An address with others behind it gets only kHostFirstWord, so a dead one does not
            // hold up the rest. If its link has keys by then, the second wait adds the remainder,
            // for kConnectTimeout in total; the last address gets all of it at once.
            bool answered =
                s_.results.wait_for(lock, last ? kConnectTimeout : kHostFirstWord, done);
            // It speaks our wire: it has the whole time to answer.
            if (!answered && !last && s_.host_link && s_.host_link->keyed())
                answered = s_.results.wait_for(lock, kConnectTimeout - kHostFirstWord, done);
            // Stored under the lock the wait returns with, so a join_ok that comes later finds a
            // result already there and is treated as unexpected.
            if (!answered) s_.join_result = DPERR_TIMEOUT;
            r = *s_.join_result;
            s_.waiting_join = false;
        }
        if (!failed(r)) {
            // A member maps its port too: it may become host, and others may link to it.
            run_on_io([&] { map_ports(); });
            return r;
        }
        // A refusal says more than silence.
        if (r != DPERR_TIMEOUT || i == 0) result = r;
        // Drops the failed attempt's link and closes the listener, so the next attempt starts from
        // a clean state, and after the last one the engine can be opened again.
        run_on_io([&] { leave_session(); });
    }
    return result;
}

// Blocks until the player exists or has failed. A host gets its result within the first step, so
// the wait ends at once; a member waits for the host's player_ok or refusal, which also covers a
// join that had to be made again.
HResult PeerEngine::create_player(Dpid* id, const std::string& name,
                                  std::shared_ptr<AutoResetEvent> event, const void*, uint32_t,
                                  uint32_t) {
    if (!id) return DPERR_INVALIDPARAMS;
    {
        std::lock_guard lock(mutex_);
        if (provider_ == ProviderKind::none) return DPERR_UNINITIALIZED;
        if (!s_.open) return DPERR_NOCONNECTION;
        if (s_.local_id != 0 || s_.waiting_player) return DPERR_CANTADDPLAYER;
    }
    // The event is set in the same step as the request, so messages queued as soon as the player
    // exists already have something to signal.
    HResult started = run_on_io([&] {
        HResult r = mesh_.create_player(name);
        if (!failed(r)) reads_.set_event(event);
        return r;
    });
    if (failed(started)) return started;
    std::unique_lock lock(mutex_);
    // A time-out is recorded as the result, which makes handle_frame turn away a player_ok that
    // arrives afterwards.
    if (!s_.results.wait_for(lock, kConnectTimeout, [&] { return s_.player_result.has_value(); }))
        s_.player_result = DPERR_TIMEOUT;
    s_.waiting_player = false;
    HResult r = *s_.player_result;
    if (failed(r)) {
        reads_.set_event(nullptr);
        return r;
    }
    *id = s_.local_id;
    return DP_OK;
}

// The callback gets a snapshot in roster order, without the mutex, so it may call the engine;
// players who come or go meanwhile do not show.
HResult PeerEngine::enum_players(const std::function<bool(Dpid, const std::string&)>& cb,
                                 uint32_t) {
    std::vector<RosterPlayer> players;
    {
        std::lock_guard lock(mutex_);
        if (provider_ == ProviderKind::none) return DPERR_UNINITIALIZED;
        if (!s_.open) return DPERR_NOCONNECTION;
        players = s_.roster.in_order();
    }
    for (const auto& p : players)
        if (!cb(p.id, p.name)) break;
    return DP_OK;
}

// ---- messages ----

HResult PeerEngine::send(Dpid from, Dpid to, uint32_t, const void* data, uint32_t size) {
    if (!data && size != 0) return DPERR_INVALIDPARAMS;
    // The sum is made in size_t because in 32 bits a size of 4294967295 plus 5 would wrap to 4 and
    // pass the test.
    if (size + size_t{5} > config_.max_frame_bytes) return DPERR_INVALIDPARAMS;
    const auto* bytes = static_cast<const uint8_t*>(data);
    {
        std::lock_guard lock(mutex_);
        if (provider_ == ProviderKind::none) return DPERR_UNINITIALIZED;
        if (!s_.open) return DPERR_NOCONNECTION;
        if (from == 0 || from != s_.local_id) return DPERR_INVALIDPLAYER;
        if (to != DPID_ALLPLAYERS && !s_.roster.contains(to)) return DPERR_INVALIDPLAYER;
        // A message to oneself goes straight into the inbox with no frame. One to all players does
        // not come back to the sender, as send_to_players leaves out the local player.
        if (to == s_.local_id) {
            queue_message(s_.local_id, std::span(bytes, size));
            return DP_OK;
        }
    }
    // Encoded once, outside the lock, and shared by every link it goes to. The session may end in
    // that gap, which is why its state is checked again below.
    auto frame = shared(encode_data_frame(to, std::span(bytes, size)));
    // Written from this thread where the link is idle: no hop through the I/O thread.
    std::lock_guard lock(mutex_);
    if (!s_.open || s_.local_id != from) return DPERR_NOCONNECTION;
    reads_.begin_application_send(clock_->now());
    if (to == DPID_ALLPLAYERS)
        send_to_players(frame, s_.local_id);
    else
        send_to(to, frame);
    reads_.end_application_send();
    return DP_OK;
}

// Tries the direct link, then the way through the host, and otherwise queues for a link still
// being made; bind() sends that queue in order. A player no longer in the roster gets nothing. The
// mutex must be held.
void PeerEngine::send_to(PlayerId id, const Bytes& frame) {
    auto it = s_.player_links.find(id);
    if (it != s_.player_links.end()) {
        keep_unanswered(*it->second, frame);
        return reads_.send(it->second, frame);
    }
    if (relay_.through_host(id)) {
        // A frame is a length, a type byte and the payload. The length is cut off here, and the
        // relay gets the type and payload apart.
        auto body = std::span(*frame).subspan(kFrameLengthBytes);
        return relay_.relay_to(id, FrameType(body[0]), body.subspan(1));
    }
    if (!s_.roster.contains(id)) return;
    size_t& queued = s_.pending_bytes[id];
    // A frame that would pass the limit is dropped and counted. With a limit of 100 and 80 bytes
    // queued, one of 20 still fits and one of 30 does not.
    if (queued + frame->size() > config_.max_link_queue_bytes) {
        ++s_.stats.overflows;
        return;
    }
    queued += frame->size();
    s_.pending[id].push_back(frame);
}

// Keeps copies of what is sent on a link the other end has not yet spoken on.
// Mesh::connect_to_player starts the record, and the first frame received ends it in handle_frame;
// links without one pass straight through.
void PeerEngine::keep_unanswered(Link& link, const Bytes& frame) {
    if (!link.unanswered) return;
    link.unanswered_bytes += frame->size();
    // More than a link may hold: the player is reading it, or will not.
    if (link.unanswered_bytes > config_.max_link_queue_bytes)
        link.unanswered.reset();
    else
        link.unanswered->push_back(frame);
}

void PeerEngine::send_to_players(const Bytes& frame, PlayerId except) {
    // Each link keeps its own order, so the order among links does not matter.
    s_.roster.for_each([&](const RosterPlayer& p) {
        if (!p.local && p.id != except) send_to(p.id, frame);
    });
}

void PeerEngine::on_data(const LinkPtr& link, const DataView& m) {
    // The sender is taken from the player bound to the link, not from the message, so one player
    // cannot speak in another's name. A link with no player yet has no business sending data.
    if (link->player == 0) return s_.unexpected(link);
    if (s_.local_id == 0 || (m.to != DPID_ALLPLAYERS && m.to != s_.local_id)) return;
    // Never queued: a reader that allocates the size receive reports has no buffer for 0 bytes,
    // so an empty message would stay at the head for good. send refuses 0 bytes, so only a
    // hostile peer sends one.
    if (m.payload.empty()) return;
    queue_message(link->player, m.payload);
}

void PeerEngine::queue_message(PlayerId from, std::span<const uint8_t> data) {
    if (s_.local_id == 0) return;
    // A message the inbox does not take is lost and counted, and the reader is not woken for it.
    if (!inbox_.push(from, data)) {
        ++s_.stats.dropped_messages;
        return;
    }
    reads_.notify();
}

// Words are written lowest byte first whatever the machine: 0x01020304 becomes 04 03 02 01, and
// the four words of a player announcement make 16 bytes.
void PeerEngine::queue_system(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> data;
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i) data.push_back(static_cast<uint8_t>(w >> (8 * i)));
    queue_message(DPID_SYSMSG, data);
}

HResult PeerEngine::receive(Dpid* from, Dpid* to, uint32_t, void* buf, uint32_t* size) {
    if (!size) return DPERR_INVALIDPARAMS;
    std::lock_guard lock(mutex_);
    if (provider_ == ProviderKind::none) return DPERR_UNINITIALIZED;
    if (inbox_.empty()) return DPERR_NOMESSAGES;
    const auto m = inbox_.front();
    auto needed = static_cast<uint32_t>(m.data.size());
    // The message stays at the head until it fits. For one of 20 bytes and a buffer of 16, the
    // caller gets DPERR_BUFFERTOOSMALL with size set to 20 and can call again; a null buffer asks
    // for the size in the same way.
    if (!buf || *size < needed) {
        *size = needed;
        return DPERR_BUFFERTOOSMALL;
    }
    if (needed) std::memcpy(buf, m.data.data(), needed);
    *size = needed;
    if (from) *from = m.from;
    // This is our own player even when the message was sent to everyone or came from the system.
    if (to) *to = s_.local_id;
    inbox_.pop();
    return DP_OK;
}

// ---- frames ----

void PeerEngine::on_frame(const LinkPtr& link, Frame&& frame) {
    // The held call owns a copy of the link pointer and the frame, so both outlive the freeze even
    // if the link is dropped meanwhile.
    if (frozen_.frozen())
        return frozen_.hold(
            [this, link, frame]() mutable { handle_frame(link, std::move(frame)); });
    handle_frame(link, std::move(frame));
}

// Decoded payloads are used without a test, so a frame has to be well formed before it gets here.
// The mutex must be held.
void PeerEngine::handle_frame(const LinkPtr& link, Frame&& frame) {
    // A link may have been removed while its frame was held, and what it said no longer counts.
    if (!s_.links.count(link)) return;
    link->unanswered.reset();  // whatever it is, the other end took the link
    keep_alive_.heard(link);
    const auto& p = frame.payload;
    // The first frame decides what a newcomer is: join makes it a member of our session, hello a
    // link between players. Neither is accepted later, when the role is settled.
    if (link->role == LinkRole::incoming) {
        if (frame.type == FrameType::join) return mesh_.on_join(link, *decode_join(p));
        if (frame.type == FrameType::hello) return mesh_.on_hello(link, *decode_hello(p));
        return s_.unexpected(link);
    }
    switch (frame.type) {
        case FrameType::ping:
            return keep_alive_.on_ping(link, *decode_ping(p));
        case FrameType::data:
            return on_data(link, *view_data(frame.payload));
        case FrameType::join_ok:
            if (link != s_.host_link) return s_.unexpected(link);
            return mesh_.on_join_ok(link, *decode_join_ok(p));
        case FrameType::refused:
            if (link != s_.host_link) return s_.unexpected(link);
            return mesh_.on_refused(link, *decode_refused(p));
        case FrameType::player_request:
            // Only a host gives out players, and only one per member link: once on_player_request
            // has bound a player, a second request is unexpected.
            if (link->role != LinkRole::member || link->player != 0 || !s_.is_host)
                return s_.unexpected(link);
            return mesh_.on_player_request(link, *decode_player_request(p));
        case FrameType::player_ok:
            if (link != s_.host_link || !s_.waiting_player || s_.player_result)
                return s_.unexpected(link);
            return mesh_.on_player_ok(link, *decode_player_ok(p));
        case FrameType::introduce:
            // An introduction adds a player to the roster along with the secret its hello is
            // checked against, so it is acted on only when it comes from the host.
            if (!s_.from_host(link)) return keep_alive_.early_host_frame(link, std::move(frame));
            return mesh_.on_introduce(link, *decode_introduce(p));
        case FrameType::destroy:
            return keep_alive_.on_destroy(link, std::move(frame));
        case FrameType::leave:
            return on_leave(link);
        case FrameType::dropped:
            return keep_alive_.on_dropped(link);
        case FrameType::relay:
            return relay_.on_relay(link, std::move(*decode_relay(p)));
        case FrameType::relayed:
            return relay_.on_relayed(link, std::move(frame));
        case FrameType::roster:
            return keep_alive_.on_roster(link, std::move(frame));
        case FrameType::join:
        case FrameType::hello:
            return s_.unexpected(link);
    }
}

// Lets work that starts from a timer, such as the mesh's relinking, wait out a freeze just as
// frames do.
void PeerEngine::arrive(std::function<void()> call) {
    if (frozen_.frozen()) return frozen_.hold(std::move(call));
    call();
}

void PeerEngine::tick_locked() {
    if (frozen_.frozen()) return;
    // What has arrived counts before silence is judged: the thread that reads the links may be
    // busy elsewhere, or this tick may have run late, ahead of the reads that waited with it.
    reads_.service_ready();
    read_waiting_links();
    keep_alive_.tick();
}

void PeerEngine::on_link_closed(const LinkPtr& link, CloseReason reason) {
    if (frozen_.frozen())
        return frozen_.hold([this, link, reason] { handle_closed(link, reason); });
    handle_closed(link, reason);
}

// The reason is counted before the membership test, so a link that was already taken out of
// s_.links still shows in the statistics but has no further effect on the session.
void PeerEngine::handle_closed(const LinkPtr& link, CloseReason reason) {
    switch (reason) {
        case CloseReason::malformed:
            ++s_.stats.malformed_frames;
            break;
        case CloseReason::oversized:
            ++s_.stats.oversized_frames;
            break;
        case CloseReason::timeout:
            ++s_.stats.timeouts;
            break;
        case CloseReason::overflow:
            ++s_.stats.overflows;
            break;
        default:
            break;
    }
    if (!s_.links.count(link)) return;
    // Closed after we had fallen silent past the time-out: the other side dropped us. A stopped
    // process wakes to find all its links closed, which must not pass for everyone leaving.
    if (s_.open && keep_alive_.silent_past_deadline(*link)) {
        keep_alive_.note("link closed after our silence");
        return keep_alive_.lose_session();
    }
    s_.links.erase(link);
    keep_alive_.link_lost(link, reason != CloseReason::timeout);
}

// ---- leaving ----

HResult PeerEngine::destroy_player(Dpid id) {
    {
        // Checked in its own scope because close() needs the mutex free. Removing our player ends
        // the whole session for us, not just the player.
        std::lock_guard lock(mutex_);
        if (provider_ == ProviderKind::none) return DPERR_UNINITIALIZED;
        if (id == 0 || id != s_.local_id) return DPERR_INVALIDPLAYER;
    }
    close();
    return DP_OK;
}

void PeerEngine::on_leave(const LinkPtr& link) {
    keep_alive_.note("leave from " + std::to_string(link->player));
    // Taken out of s_.links first, so the close that follows is not handled as a second loss. The
    // leaving list keeps the link alive until what it still has to send is out.
    s_.links.erase(link);
    s_.leaving.push_back(link);
    link->close_after_flush();
    keep_alive_.link_lost(link, true);
    if (link->player) keep_alive_.remove_player(link->player);
}

// Must not run on the I/O thread: the caller sleeps between looks so that thread can send the
// leave frames. Links still open at the deadline are closed without waiting further.
HResult PeerEngine::close() {
    run_on_io([&] { leave_session(); });
    // Give the leave frames a moment to go out, so the others learn of it at once.
    auto deadline = std::chrono::steady_clock::now() + kLeaveFlushTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        bool done = run_on_io([&] {
            for (auto it = s_.leaving.begin(); it != s_.leaving.end();)
                it = (*it)->closed() ? s_.leaving.erase(it) : it + 1;
            return s_.leaving.empty();
        });
        if (done) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto mappers = run_on_io([&] {
        for (const auto& l : s_.leaving) l->close();
        s_.leaving.clear();
        auto retired = std::move(retired_mappers_);
        retired_mappers_.clear();
        return retired;
    });
    mappers.clear();  // joins their threads and starts the removals: not under the lock
    return DP_OK;
}

// Links go first, while they can still be told that we leave; the state they relied on is cleared
// after. Runs with the mutex held, and does no harm when no session is open.
void PeerEngine::leave_session() {
    leave_links();
    s_.roster.clear();
    inbox_.clear();
    reads_.set_event(nullptr);
    reads_.reads_to_io();
    s_.local_id = 0;
    keep_alive_.clear();
    s_.host_player = 0;
    relay_.clear();
    s_.open = false;
    s_.is_host = false;
    s_.lost = false;
    s_.session = SessionDesc{};
    // A thread still waiting in open or create_player is given a result and woken, instead of
    // sitting out its time-out. A result that is already there is kept.
    if (s_.waiting_join && !s_.join_result) s_.join_result = DPERR_NOCONNECTION;
    if (s_.waiting_player && !s_.player_result) s_.player_result = DPERR_NOCONNECTION;
    s_.results.notify_all();
}

void PeerEngine::leave_links() {
    auto leave = frame_of(FrameType::leave);
    for (const auto& link : s_.links) {
        // These links have not been taken into a session by either side, so there is nobody to say
        // goodbye to.
        if (link->role == LinkRole::connecting || link->role == LinkRole::incoming ||
            link->role == LinkRole::hello_wait) {
            link->close();
            continue;
        }
        link->send(leave);
        link->close_after_flush();
        s_.leaving.push_back(link);
    }
    s_.links.clear();
    s_.player_links.clear();
    s_.host_link.reset();
    s_.pending.clear();
    s_.pending_bytes.clear();
    mesh_.clear();
    listener_.close();
    // Only set aside here, because destroying a mapper joins its thread and the mutex is held;
    // close() does that after letting go of it.
    if (mapper_) retired_mappers_.push_back(std::move(mapper_));
}

// ---- for tests ----

void PeerEngine::tick() {
    run_on_io([&] { tick_locked(); });
}

// Thawing goes through the same path, so held work meets the state under the mutex as it would
// have on arrival.
void PeerEngine::freeze(bool frozen) {
    run_on_io([&] {
        if (frozen)
            frozen_.freeze();
        else
            frozen_.thaw();
    });
}

EngineStats PeerEngine::stats() const {
    std::lock_guard lock(mutex_);
    return s_.stats;
}

bool PeerEngine::is_host() const {
    std::lock_guard lock(mutex_);
    return s_.is_host;
}

uint16_t PeerEngine::listen_port() const {
    std::lock_guard lock(mutex_);
    return listener_.port();
}

// Zero while the host has made no player of its own, and when there is no session.
Dpid PeerEngine::host_player() const {
    std::lock_guard lock(mutex_);
    return s_.host_player;
}

Guid PeerEngine::session_instance() const {
    std::lock_guard lock(mutex_);
    return s_.session.instance;
}

}  // namespace net
