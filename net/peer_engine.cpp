#include "peer_engine.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <span>
#include <system_error>

#include "discovery.h"
#include "session_search.h"

namespace net {

namespace {

using asio::ip::tcp;
using asio::ip::udp;

Bytes shared(std::vector<uint8_t> v) {
    return std::make_shared<const std::vector<uint8_t>>(std::move(v));
}

Bytes frame_of(FrameType type, std::vector<uint8_t> payload = {}) {
    return shared(encode_frame(type, payload));
}

Token random_token(std::mt19937_64& rng) {
    Token t;
    for (size_t i = 0; i < t.size(); i += 8) {
        uint64_t v = rng();
        std::memcpy(t.data() + i, &v, 8);
    }
    return t;
}

bool tokens_equal(const Token& a, const Token& b) {
    uint8_t diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

bool is_loopback_or_unspecified(const asio::ip::address& a) {
    return a.is_loopback() || a.is_unspecified();
}

}  // namespace

EngineConfig default_config() {
    EngineConfig c;
    if (const char* p = std::getenv("QUILLO_DISCOVERY_PORT")) {
        char* end = nullptr;
        long v = std::strtol(p, &end, 10);
        if (end != p && *end == '\0' && v > 0 && v < 65536)
            c.discovery_port = static_cast<uint16_t>(v);
    }
    return c;
}

std::unique_ptr<Engine> make_engine() { return make_engine(default_config()); }

std::unique_ptr<Engine> make_engine(const EngineConfig& config) {
    try {
        return std::make_unique<PeerEngine>(config);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Lets a thread that waits for the player's event read the links meanwhile. It outlives the
// engine in the events it was given, so it lets go of the engine before the engine goes.
class PeerEngine::Pump : public EventPump {
  public:
    explicit Pump(PeerEngine& engine) : engine_(&engine) {}

    bool pump(AutoResetEvent& event, Deadline deadline) override {
        PeerEngine* engine;
        {
            std::lock_guard lock(mutex_);
            if (!engine_) return false;
            engine = engine_;
            ++inside_;
        }
        bool led = engine->lead_reads(event, deadline, sleeping_);
        std::lock_guard lock(mutex_);
        if (--inside_ == 0) left_.notify_all();
        return led;
    }

    void interrupt() override {
        if (sleeping_.load() == 0) return;
        std::lock_guard lock(mutex_);
        if (engine_) engine_->poller_.interrupt();
    }

    // The engine has taken the links back (reads_to_io): whoever is inside leaves soon.
    void detach() {
        std::unique_lock lock(mutex_);
        engine_ = nullptr;
        left_.wait(lock, [&] { return inside_ == 0; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable left_;
    PeerEngine* engine_;
    int inside_ = 0;
    std::atomic<int> sleeping_{0};
};

PeerEngine::PeerEngine(const EngineConfig& config)
    : config_(config),
      clock_(config.clock ? config.clock : std::make_shared<SteadyClock>()),
      work_(asio::make_work_guard(io_)),
      acceptor_(io_),
      responder_(io_, [this](const SearchRequest& r) { return answer_search(r); }),
      timer_(io_),
      accept_timer_(io_),
      io_watch_(io_),
      hand_back_timer_(io_),
      pump_(std::make_shared<Pump>(*this)),
      rng_(std::random_device{}()) {
    io_watch_fd_ = ::dup(poller_.io_fd());
    if (io_watch_fd_ < 0) throw std::system_error(errno, std::generic_category(), "dup");
    io_watch_.assign(io_watch_fd_);
    watch_links();
    thread_ = std::thread([this] { io_.run(); });
    if (config_.tick_interval.count() > 0) asio::post(io_, [this] { arm_timer(); });
}

PeerEngine::~PeerEngine() {
    close();
    pump_->detach();
    work_.reset();
    io_.stop();
    thread_.join();
    // The I/O thread is gone: what is left can be closed from here.
    std::lock_guard lock(mutex_);
    asio::error_code ec;
    timer_.cancel();
    hand_back_timer_.cancel();
    accept_timer_.cancel();
    acceptor_.close(ec);
    responder_.close();
    for (const auto& l : links_) l->close();
    for (const auto& l : leaving_) l->close();
    links_.clear();
    leaving_.clear();
    player_links_.clear();
    host_link_.reset();
    if (io_watch_.is_open()) io_watch_.release();
    ::close(io_watch_fd_);
}

LinkPtr PeerEngine::make_link(tcp::socket socket) {
    return std::make_shared<Link>(std::move(socket), *this, poller_, mutex_, *clock_,
                                  config_.max_frame_bytes, config_.max_link_queue_bytes);
}

// ---- reading the links ----

void PeerEngine::service(std::span<const epoll_event> events) {
    for (const auto& ev : events) {
        auto link = poller_.find(ev.data.u64);
        if (!link || link->closed()) continue;
        if (ev.events & EPOLLOUT) link->write_ready();
        if (ev.events & ~uint32_t(EPOLLOUT)) link->read_ready();
    }
}

// Reads and writes what the links have ready now, without sleeping.
void PeerEngine::service_ready() {
    std::array<epoll_event, 64> events;
    service(std::span(events.data(), size_t(poller_.ready(events))));
}

// The I/O thread reads the links whenever the poller has something for it.
void PeerEngine::watch_links() {
    // A wait that completed before a waiter took the links (and they came back) is stale:
    // only the newest one goes on watching.
    uint64_t watch = ++watches_;
    io_watch_.async_wait(asio::posix::descriptor_base::wait_read,
                         [this, watch](asio::error_code ec) { on_links_ready(watch, ec); });
}

void PeerEngine::on_links_ready(uint64_t watch, asio::error_code ec) {
    if (ec) return;
    std::shared_ptr<AutoResetEvent> wake;
    {
        readers_awake_.fetch_add(1);
        std::lock_guard lock(mutex_);
        if (reader_ != Reader::io || watch != watches_) return flush_deferred();
        handing_over_ = true;
        service_ready();
        handing_over_ = false;
        flush_deferred();
        if (std::exchange(wake_pending_, false)) wake = event_;
        watch_links();
    }
    if (wake) wake->set();
}

void PeerEngine::reads_to_io() {
    if (reader_ == Reader::io) return;
    reader_ = Reader::io;
    hand_back_timer_.cancel();
    asio::error_code ec;
    io_watch_.assign(io_watch_fd_, ec);
    watch_links();
    poller_.interrupt();  // a waiter asleep in the poller lets go
}

void PeerEngine::reads_to_waiter() {
    reader_ = Reader::waiter;
    // Out of the I/O thread's loop altogether: a descriptor that loop still watches would wake
    // it for every message too.
    if (io_watch_.is_open()) io_watch_.release();
    pump_entries_seen_ = pump_entries_;
    if (config_.tick_interval.count() == 0) arm_hand_back();
}

// A waiting thread that stops waiting for a while (its application is busy) must not hold up
// the links: the I/O thread takes them back when a whole period passed without a wait. The
// keep-alive timer looks every tick; an engine ticked by hand has a timer for it alone.
// True while the waiter keeps the links.
bool PeerEngine::check_hand_back() {
    if (reader_ != Reader::waiter) return false;
    if (pumps_inside_ == 0 && pump_entries_ == pump_entries_seen_) {
        reads_to_io();
        return false;
    }
    pump_entries_seen_ = pump_entries_;
    return true;
}

void PeerEngine::arm_hand_back() {
    hand_back_timer_.expires_after(kReadHandBack);
    hand_back_timer_.async_wait([this](asio::error_code ec) {
        if (ec) return;
        std::lock_guard lock(mutex_);
        if (check_hand_back()) arm_hand_back();
    });
}

bool PeerEngine::lead_reads(AutoResetEvent& event, EventPump::Deadline deadline,
                            std::atomic<int>& sleeping) {
    std::unique_lock lock(mutex_);
    if (event_.get() != &event) return false;
    if (reader_ == Reader::io) reads_to_waiter();
    ++pump_entries_;
    ++pumps_inside_;
    std::array<epoll_event, 64> events;
    bool led = true;
    while (!event.signalled()) {
        int timeout_ms = -1;
        if (deadline) {
            auto left = *deadline - std::chrono::steady_clock::now();
            if (left <= left.zero()) break;
            timeout_ms = int(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        }
        lock.unlock();
        // Paired with the event's set(): either it sees us asleep and interrupts, or we see it.
        sleeping.fetch_add(1);
        int n = event.signalled() ? 0 : poller_.wait(events, timeout_ms);
        sleeping.fetch_sub(1);
        readers_awake_.fetch_add(1);
        lock.lock();
        // Taken back meanwhile: what the poller reported stays ready for the I/O thread.
        if (reader_ != Reader::waiter || event_.get() != &event) {
            flush_deferred();
            led = false;
            break;
        }
        service(std::span(events.data(), size_t(n)));
        flush_deferred();
    }
    --pumps_inside_;
    return led;
}

void PeerEngine::set_event(std::shared_ptr<AutoResetEvent> event) {
    if (event_ && event_ != event) event_->set_pump(nullptr);
    event_ = std::move(event);
    if (event_) event_->set_pump(pump_);
}

void PeerEngine::arm_timer() {
    timer_.expires_after(config_.tick_interval);
    timer_.async_wait([this](asio::error_code ec) {
        if (ec) return;
        {
            std::lock_guard lock(mutex_);
            tick_locked();
            check_hand_back();
        }
        arm_timer();
    });
}

template <class F>
auto PeerEngine::run_on_io(F&& fn) -> decltype(fn()) {
    using R = decltype(fn());
    std::packaged_task<R()> task([this, &fn] {
        std::lock_guard lock(mutex_);
        return fn();
    });
    auto result = task.get_future();
    asio::post(io_, [&task] { task(); });
    return result.get();
}

// ---- providers and searching ----

HResult PeerEngine::enum_connections(const std::function<bool(const Provider&)>& cb) {
    for (const auto& p : provider_list())
        if (!cb(p)) break;
    return DP_OK;
}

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
    auto timeout = timeout_ms == 0 ? kSearchDefaultTimeout : std::chrono::milliseconds(timeout_ms);
    SessionSearch search(desc.application, std::move(targets),
                         (flags & DPENUMSESSIONS_AVAILABLE) != 0);
    r = search.run(timeout, [&](const SessionDesc& d) { return cb(&d, 0); });
    if (r == DPERR_USERCANCEL) return DP_OK;  // the callback ended the search
    if (failed(r)) return r;
    cb(nullptr, DPESC_TIMEDOUT);
    return DP_OK;
}

std::optional<SearchReply> PeerEngine::answer_search(const SearchRequest& request) {
    std::lock_guard lock(mutex_);
    if (frozen_ || !open_ || !is_host_ || request.application != session_.application ||
        !heard_by_most())
        return std::nullopt;
    SearchReply reply;
    reply.application = session_.application;
    reply.nonce = request.nonce;
    reply.instance = session_.instance;
    reply.flags = session_.flags;
    reply.max_players = session_.max_players;
    reply.current_players = static_cast<uint32_t>(roster_.size());
    reply.port = listen_port_;
    reply.name = session_.name;
    if (reply.port == 0) return std::nullopt;
    return reply;
}

// ---- opening a session ----

bool PeerEngine::start_listening() {
    asio::error_code ec;
    if (provider_ == ProviderKind::local) {
        acceptor_.open(tcp::v4(), ec);
        if (!ec) acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    } else {
        // One dual-stack listener takes IPv4 and IPv6; fall back to IPv4 without IPv6.
        acceptor_.open(tcp::v6(), ec);
        if (!ec) acceptor_.set_option(asio::ip::v6_only(false), ec);
        if (!ec) acceptor_.bind(tcp::endpoint(tcp::v6(), 0), ec);
        if (ec) {
            acceptor_.close(ec);
            acceptor_.open(tcp::v4(), ec);
            if (!ec) acceptor_.bind(tcp::endpoint(tcp::v4(), 0), ec);
        }
    }
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        acceptor_.close(ec);
        return false;
    }
    if (!responder_.open(config_.discovery_port, provider_ == ProviderKind::local,
                         config_.use_lan_interfaces)) {
        acceptor_.close(ec);
        return false;
    }
    listen_port_ = acceptor_.local_endpoint(ec).port();
    ++accept_epoch_;
    accept_next();
    return true;
}

void PeerEngine::accept_next() {
    acceptor_.async_accept([this](asio::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted) return;
        std::lock_guard lock(mutex_);
        if (!acceptor_.is_open()) return;
        if (out_of_descriptors(ec) && !shed_unadmitted()) {
            // The connection waits in the backlog; asking again at once would only spin.
            accept_timer_.expires_after(kAcceptBackoff);
            accept_timer_.async_wait([this, epoch = accept_epoch_](asio::error_code e) {
                std::lock_guard lock(mutex_);
                if (!e && epoch == accept_epoch_ && acceptor_.is_open()) accept_next();
            });
            return;
        }
        if (!ec && open_) admit(std::move(socket));
        accept_next();
    });
}

bool PeerEngine::out_of_descriptors(const asio::error_code& ec) {
    return ec && ec.category() == asio::error::get_system_category() &&
           (ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS ||
            ec.value() == ENOMEM);
}

bool PeerEngine::unadmitted(const Link& link) {
    return link.role == LinkRole::incoming || link.role == LinkRole::hello_wait ||
           (link.role == LinkRole::member && link.player == 0);
}

void PeerEngine::admit(tcp::socket socket) {
    auto link = make_link(std::move(socket));
    size_t same_address = 0;
    for (const auto& l : links_)
        if (unadmitted(*l) && l->remote_address == link->remote_address) ++same_address;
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
            session_.max_players = desc.max_players == 0 || desc.max_players > kMaxPlayers
                                       ? kMaxPlayers
                                       : desc.max_players;
            session_.current_players = 0;
            is_host_ = true;
            host_player_ = 0;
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
    JoinMsg join{session_.application, session_.instance, listen_port_};
    link->socket().async_connect(host, [this, link, join, after](asio::error_code error) {
        std::lock_guard lock(mutex_);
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
        fresh->send(frame_of(FrameType::join, encode(join)));
        if (after) fresh->send(*after);
    });
}

// The host let our join go while we took our time (a join must come to a player within its
// time-out): join again, once, with the player request right behind.
bool PeerEngine::rejoin() {
    asio::error_code ec;
    auto address = asio::ip::make_address(session_.host_address, ec);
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
    if (!joins_.allow(link->remote_address, clock_->now())) {
        ++stats_.refused_joins;
        return refuse(link, RefuseReason::full);
    }
    link->role = LinkRole::member;
    link->listen_port = m.listen_port;
    JoinOkMsg ok{session_.flags, session_.max_players, static_cast<uint32_t>(roster_.size()),
                 session_.name};
    link->send(frame_of(FrameType::join_ok, encode(ok)));
}

void PeerEngine::refuse(const LinkPtr& link, RefuseReason reason) {
    link->send(frame_of(FrameType::refused, encode(RefusedMsg{reason})));
    links_.erase(link);
    leaving_.push_back(link);
    link->close_after_flush();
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
        if (!open_ || local_id_ != 0) return DPERR_NOCONNECTION;
        if (is_host_) {
            if (roster_.size() >= session_.max_players) return DPERR_CANTADDPLAYER;
            RosterPlayer me;
            me.id = roster_.new_id(rng_);
            me.order = roster_.next_order();
            me.name = name;
            me.port = listen_port_;
            me.local = true;
            roster_.add(me);
            local_id_ = me.id;
            set_event(event);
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
        set_event(event);
        return DP_OK;
    });
    if (failed(started)) return started;
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, kConnectTimeout, [&] { return player_result_.has_value(); }))
        player_result_ = DPERR_TIMEOUT;
    waiting_player_ = false;
    HResult r = *player_result_;
    if (failed(r)) {
        set_event(nullptr);
        return r;
    }
    *id = local_id_;
    return DP_OK;
}

void PeerEngine::on_player_request(const LinkPtr& link, const PlayerRequestMsg& m) {
    if (roster_.size() >= session_.max_players) {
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
    me.port = listen_port_;
    me.token = m.token;
    me.local = true;
    local_id_ = m.id;
    roster_.add(me);
    for (const auto& e : m.players) {
        RosterPlayer p;
        p.id = e.id;
        p.order = e.order;
        p.name = e.name;
        p.address = e.address;
        p.port = e.port;
        if (!roster_.add(p)) continue;
        if (e.id == m.host) continue;
        grace_[p.id] = clock_->now() + kHelloTimeout;
        connect_to_player(p);
    }
    host_player_ = m.host;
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
    link->socket().async_connect(tcp::endpoint(address, p.port),
                                 [this, link, hello, id](asio::error_code error) {
                                     std::lock_guard lock(mutex_);
                                     if (link->closed() || !links_.count(link)) return;
                                     links_.erase(link);
                                     if (error || !roster_.contains(id) || player_links_.count(id))
                                         return link->close();
                                     auto fresh = make_link(std::move(link->socket()));
                                     link->close();
                                     fresh->role = LinkRole::mesh;
                                     links_.insert(fresh);
                                     fresh->send(frame_of(FrameType::hello, encode(hello)));
                                     bind(fresh, id);
                                     fresh->start();
                                 });
}

void PeerEngine::on_hello(const LinkPtr& link, const HelloMsg& m) {
    auto refuse_hello = [&] {
        ++stats_.refused_hellos;
        links_.erase(link);
        link->close();
    };
    if (!open_ || local_id_ == 0 || m.instance != session_.instance) return refuse_hello();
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
    if (p->token == Token{} || !tokens_equal(p->token, m.token)) return refuse_hello();
    link->role = LinkRole::mesh;
    bind(link, m.id);
}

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
            auto hello = *l->pending_hello;
            l->pending_hello.reset();
            l->role = LinkRole::incoming;
            on_hello(l, hello);
            if (!l->closed()) l->resume_reading();
        }
    }
}

void PeerEngine::bind(const LinkPtr& link, PlayerId id) {
    link->player = id;
    player_links_[id] = link;
    auto it = pending_.find(id);
    if (it != pending_.end()) {
        for (auto& f : it->second) link->send(f);
        pending_.erase(it);
        pending_bytes_.erase(id);
    }
}

RosterEntry PeerEngine::entry_of(const RosterPlayer& p) const {
    return RosterEntry{p.id, p.order, p.name, p.local ? std::string() : p.address, p.port};
}

HResult PeerEngine::enum_players(const std::function<bool(Dpid, const std::string&)>& cb,
                                 uint32_t) {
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

// ---- messages ----

HResult PeerEngine::send(Dpid from, Dpid to, uint32_t, const void* data, uint32_t size) {
    if (!data && size != 0) return DPERR_INVALIDPARAMS;
    if (size + size_t{5} > config_.max_frame_bytes) return DPERR_INVALIDPARAMS;
    const auto* bytes = static_cast<const uint8_t*>(data);
    {
        std::lock_guard lock(mutex_);
        if (provider_ == ProviderKind::none) return DPERR_UNINITIALIZED;
        if (!open_) return DPERR_NOCONNECTION;
        if (from == 0 || from != local_id_) return DPERR_INVALIDPLAYER;
        if (to != DPID_ALLPLAYERS && !roster_.contains(to)) return DPERR_INVALIDPLAYER;
        if (to == local_id_) {
            queue_message(local_id_, std::vector<uint8_t>(bytes, bytes + size));
            return DP_OK;
        }
    }
    auto frame = shared(encode_data_frame(to, std::span(bytes, size)));
    // Written from this thread where the link is idle: no hop through the I/O thread.
    std::lock_guard lock(mutex_);
    if (!open_ || local_id_ != from) return DPERR_NOCONNECTION;
    if (to == DPID_ALLPLAYERS)
        send_to_players(frame, local_id_);
    else
        send_to(to, frame);
    return DP_OK;
}

void PeerEngine::send_to(PlayerId id, const Bytes& frame) {
    auto it = player_links_.find(id);
    if (it != player_links_.end()) {
        if (readers_awake_.load() == 0) return it->second->send(frame);
        if (it->second->defer(frame)) deferred_.push_back(it->second);
        return;
    }
    if (!roster_.contains(id)) return;
    size_t& queued = pending_bytes_[id];
    if (queued + frame->size() > config_.max_link_queue_bytes) {
        ++stats_.overflows;
        return;
    }
    queued += frame->size();
    pending_[id].push_back(frame);
}

// Called once by each reader that woke (readers_awake_), under mutex_, before it sleeps again
// or leaves the links to another.
void PeerEngine::flush_deferred() {
    for (const auto& link : deferred_) link->flush();
    deferred_.clear();
    readers_awake_.fetch_sub(1);
}

void PeerEngine::send_to_players(const Bytes& frame, PlayerId except) {
    for (const auto& p : roster_.in_order())
        if (!p.local && p.id != except) send_to(p.id, frame);
}

void PeerEngine::on_data(const LinkPtr& link, DataMsg&& m) {
    if (link->player == 0) return unexpected(link);
    if (local_id_ == 0 || (m.to != DPID_ALLPLAYERS && m.to != local_id_)) return;
    // Never queued: a reader that allocates the size receive reports has no buffer for 0 bytes,
    // so an empty message would stay at the head for good. send refuses 0 bytes, so only a
    // hostile peer sends one.
    if (m.payload.empty()) return;
    queue_message(link->player, std::move(m.payload));
}

void PeerEngine::queue_message(PlayerId from, std::vector<uint8_t> data) {
    if (local_id_ == 0) return;
    if (inbox_bytes_ + data.size() > kMaxReceiveQueueBytes) {
        ++stats_.dropped_messages;
        return;
    }
    inbox_bytes_ += data.size();
    inbox_.push_back(Message{from, std::move(data)});
    if (handing_over_)
        wake_pending_ = true;
    else if (event_)
        event_->set();
}

void PeerEngine::queue_system(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> data;
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i) data.push_back(static_cast<uint8_t>(w >> (8 * i)));
    queue_message(DPID_SYSMSG, std::move(data));
}

HResult PeerEngine::receive(Dpid* from, Dpid* to, uint32_t, void* buf, uint32_t* size) {
    if (!size) return DPERR_INVALIDPARAMS;
    std::lock_guard lock(mutex_);
    if (provider_ == ProviderKind::none) return DPERR_UNINITIALIZED;
    if (inbox_.empty()) return DPERR_NOMESSAGES;
    auto& m = inbox_.front();
    auto needed = static_cast<uint32_t>(m.data.size());
    if (!buf || *size < needed) {
        *size = needed;
        return DPERR_BUFFERTOOSMALL;
    }
    if (needed) std::memcpy(buf, m.data.data(), needed);
    *size = needed;
    if (from) *from = m.from;
    if (to) *to = local_id_;
    inbox_bytes_ -= m.data.size();
    inbox_.pop_front();
    return DP_OK;
}

// ---- frames ----

bool PeerEngine::from_host(const LinkPtr& link) const {
    return (link == host_link_ && link->role == LinkRole::to_host) ||
           (link->player != 0 && link->player == host_player_);
}

void PeerEngine::unexpected(const LinkPtr& link) {
    ++stats_.unexpected_frames;
    link->fail(CloseReason::unexpected);
}

void PeerEngine::on_frame(const LinkPtr& link, Frame&& frame) {
    handle_frame(link, std::move(frame));
}

void PeerEngine::handle_frame(const LinkPtr& link, Frame&& frame) {
    if (frozen_) {
        thawed_.push_back([this, link, frame]() mutable { handle_frame(link, std::move(frame)); });
        return;
    }
    if (!links_.count(link)) return;
    const auto& p = frame.payload;
    if (link->role == LinkRole::incoming) {
        if (frame.type == FrameType::join) return on_join(link, *decode_join(p));
        if (frame.type == FrameType::hello) return on_hello(link, *decode_hello(p));
        return unexpected(link);
    }
    switch (frame.type) {
        case FrameType::ping:
            ++stats_.pings_received;
            if (auto hears = decode_ping(p)->hears; hears && link->player != 0)
                views_[link->player] = *hears;
            return;
        case FrameType::data:
            return on_data(link, std::move(*decode_data(p)));
        case FrameType::join_ok:
            if (link != host_link_) return unexpected(link);
            // A join made again for the player (see create_player): its request follows.
            if (waiting_player_ && local_id_ == 0 && !player_result_) return;
            if (!waiting_join_ || join_result_) return unexpected(link);
            {
                auto ok = *decode_join_ok(p);
                session_.flags = ok.flags;
                session_.max_players = ok.max_players;
                session_.current_players = ok.current_players;
                session_.name = ok.name;
                open_ = true;
                join_result_ = DP_OK;
                cv_.notify_all();
            }
            return;
        case FrameType::refused:
            if (link != host_link_) return unexpected(link);
            {
                auto reason = decode_refused(p)->reason;
                HResult r = reason == RefuseReason::full ? DPERR_CANTADDPLAYER : DPERR_NOSESSIONS;
                if (waiting_join_ && !join_result_) {
                    join_result_ = r;
                } else if (waiting_player_ && !player_result_) {
                    player_result_ = r;
                } else {
                    return unexpected(link);
                }
                cv_.notify_all();
            }
            return;
        case FrameType::player_request:
            if (link->role != LinkRole::member || link->player != 0 || !is_host_)
                return unexpected(link);
            return on_player_request(link, *decode_player_request(p));
        case FrameType::player_ok:
            if (link != host_link_ || !waiting_player_ || player_result_) return unexpected(link);
            return on_player_ok(link, *decode_player_ok(p));
        case FrameType::introduce:
            if (!from_host(link)) return early_host_frame(link, std::move(frame));
            return on_introduce(link, *decode_introduce(p));
        case FrameType::destroy:
            if (!from_host(link)) {
                // The next host tells us that most of the session no longer hears our host.
                if (is_next_host(link) && decode_destroy(p)->id == host_player_)
                    return remove_player(host_player_);
                return early_host_frame(link, std::move(frame));
            }
            {
                PlayerId id = decode_destroy(p)->id;
                if (id == local_id_) return lose_session();  // the host has given up on us
                remove_player(id);
            }
            return;
        case FrameType::leave: {
            links_.erase(link);
            leaving_.push_back(link);
            link->close_after_flush();
            link_lost(link, true);
            if (link->player) remove_player(link->player);
            return;
        }
        case FrameType::dropped:
            return on_dropped(link);
        case FrameType::join:
        case FrameType::hello:
            return unexpected(link);
    }
}

// The other side has dropped our player. The host speaks for the session; another player is
// believed only when we had been silent towards it past the time-out, so that no member can
// put another out of the session.
void PeerEngine::on_dropped(const LinkPtr& link) {
    if (open_ && (from_host(link) || silent_past_deadline(*link))) return lose_session();
    // Otherwise the sender has only stopped talking to us: it is out of our reach, not gone.
    links_.erase(link);
    link->close();
    link_lost(link, false);
}

// True when the other side's time-out for us has run out: we sent nothing on the link for
// longer than that (the heartbeats stopped, so this process was stopped or starved).
bool PeerEngine::silent_past_deadline(const Link& link) const {
    bool keeps_alive = link.role == LinkRole::member || link.role == LinkRole::to_host ||
                       link.role == LinkRole::mesh;
    return keeps_alive && clock_->now() - link.last_sent() > kKeepAliveTimeout;
}

// Our player has been dropped: the others have said goodbye to it, so it must not carry on as
// a copy of the session of its own (same instance and name, answering searches, admitting
// newcomers). It hears every other player destroyed, once, and keeps its inbox until close().
void PeerEngine::lose_session() {
    leave_links();
    open_ = false;
    is_host_ = false;
    early_host_frames_.clear();
    host_player_ = 0;
    lost_ = true;
    grace_.clear();
    views_.clear();
    for (const auto& q : roster_.in_order())
        if (!q.local) remove_player(q.id);
    if (waiting_player_ && !player_result_) player_result_ = DPERR_NOCONNECTION;
    cv_.notify_all();
}

void PeerEngine::on_link_closed(const LinkPtr& link, CloseReason reason) {
    handle_closed(link, reason);
}

void PeerEngine::handle_closed(const LinkPtr& link, CloseReason reason) {
    if (frozen_) {
        thawed_.push_back([this, link, reason] { handle_closed(link, reason); });
        return;
    }
    switch (reason) {
        case CloseReason::malformed:
            ++stats_.malformed_frames;
            break;
        case CloseReason::oversized:
            ++stats_.oversized_frames;
            break;
        case CloseReason::timeout:
            ++stats_.timeouts;
            break;
        case CloseReason::overflow:
            ++stats_.overflows;
            break;
        default:
            break;
    }
    if (!links_.count(link)) return;
    // Closed after we had fallen silent past the time-out: the other side dropped us. A stopped
    // process wakes to find all its links closed, which must not pass for everyone leaving.
    if (open_ && silent_past_deadline(*link)) return lose_session();
    links_.erase(link);
    link_lost(link, reason != CloseReason::timeout);
}

// A link is gone: decide what it means for the session.
void PeerEngine::link_lost(const LinkPtr& link, bool left) {
    if (link == host_link_) {
        host_link_.reset();
        if (waiting_join_ && !join_result_) join_result_ = DPERR_NOSESSIONS;
        if (waiting_player_ && !player_result_ && (local_id_ != 0 || !rejoin()))
            player_result_ = DPERR_NOCONNECTION;
        cv_.notify_all();
    }
    PlayerId id = link->player;
    if (id == 0) {
        if (link->role == LinkRole::to_host && local_id_ != 0 && host_player_ == 0) migrate();
        return;
    }
    auto it = player_links_.find(id);
    if (it == player_links_.end() || it->second != link) return;
    player_links_.erase(it);
    // The host decides about everyone but itself; everyone notices a host that left. A player
    // only out of reach is left to the keep-alive tick.
    if (left && (is_host_ || id == host_player_)) remove_player(id);
}

void PeerEngine::remove_player(PlayerId id) {
    if (!roster_.remove(id, clock_->now())) return;
    pending_.erase(id);
    pending_bytes_.erase(id);
    grace_.erase(id);
    views_.erase(id);
    auto it = player_links_.find(id);
    if (it != player_links_.end()) {
        auto link = it->second;
        player_links_.erase(it);
        links_.erase(link);
        // Best effort: it may still be listening. Closed gently, so that it reads this word
        // before the link ends (an abrupt close would pass for our leaving).
        link->send(frame_of(FrameType::dropped));
        leaving_.push_back(link);
        link->close_after_flush();
    }
    if (local_id_ != 0 && id != local_id_) queue_system({DPSYS_DESTROYPLAYERORGROUP, 1, id, 0});
    if (is_host_) send_to_players(frame_of(FrameType::destroy, encode(DestroyMsg{id})), id);
    if (id == host_player_) {
        host_player_ = 0;
        migrate();
    }
}

// The oldest remaining player becomes host; every engine makes the same choice.
void PeerEngine::migrate() {
    if (!open_ || is_host_) return;
    auto oldest = roster_.oldest();
    if (!oldest) return;
    host_player_ = *oldest;
    if (host_player_ == local_id_) become_host();
    replay_early_host_frames();
}

bool PeerEngine::is_next_host(const LinkPtr& link) const {
    if (link->player == 0 || host_player_ == 0) return false;
    for (const auto& p : roster_.in_order())
        if (p.id != host_player_) return p.id == link->player;
    return false;
}

void PeerEngine::early_host_frame(const LinkPtr& link, Frame&& frame) {
    if (!is_next_host(link) || early_host_frames_.size() >= kMaxEarlyHostFrames)
        return unexpected(link);
    early_host_frames_.emplace_back(link, std::move(frame));
}

void PeerEngine::replay_early_host_frames() {
    auto frames = std::move(early_host_frames_);
    early_host_frames_.clear();
    for (auto& [link, frame] : frames)
        if (link->player == host_player_ && !link->closed()) handle_frame(link, std::move(frame));
}

void PeerEngine::become_host() {
    is_host_ = true;
    queue_system({DPSYS_HOST});
    // Players still linking to us (they joined just before the old host went) get the time a
    // newcomer has to say hello; the keep-alive tick drops those that never come.
    auto until = clock_->now() + kHelloTimeout;
    for (const auto& p : roster_.in_order())
        if (!p.local && !player_links_.count(p.id)) grace_[p.id] = until;
}

bool PeerEngine::heard_within(PlayerId id, std::chrono::milliseconds within) const {
    auto it = player_links_.find(id);
    return it != player_links_.end() && !it->second->closed() &&
           clock_->now() - it->second->last_heard() <= within;
}

bool PeerEngine::in_grace(PlayerId id) const {
    auto it = grace_.find(id);
    return it != grace_.end() && clock_->now() < it->second;
}

bool PeerEngine::reachable(const RosterPlayer& p) const {
    return p.local || heard_within(p.id, kKeepAliveTimeout) || in_grace(p.id);
}

bool PeerEngine::most_of_session(const std::function<bool(const RosterPlayer&)>& ours) const {
    auto players = roster_.in_order();
    if (players.empty()) return true;
    size_t count = 0;
    for (const auto& p : players) count += ours(p) ? 1 : 0;
    return 2 * count > players.size() || (2 * count == players.size() && ours(players.front()));
}

bool PeerEngine::heard_by_most() const {
    return most_of_session([&](const RosterPlayer& p) {
        return p.local || heard_within(p.id, kRecentlyHeard) || in_grace(p.id);
    });
}

PlayerId PeerEngine::hears() const {
    if (is_host_) return local_id_;
    return heard_within(host_player_, kKeepAliveTimeout) ? host_player_ : 0;
}

PlayerId PeerEngine::next_host() const {
    for (const auto& p : roster_.in_order())
        if (p.id != host_player_) return p.id;
    return 0;
}

// What silence means for the session, each keep-alive tick. A player cut off from most of the
// others (by the network, or because it stopped) must not carry on as a copy of the session:
// it loses it, as a player the host dropped does. The host drops the players it no longer
// hears, and the next host replaces a host that most of the session no longer hears.
void PeerEngine::check_reachability() {
    if (local_id_ != 0 && !most_of_session([&](const RosterPlayer& p) { return reachable(p); }))
        return lose_session();
    if (is_host_) {
        std::vector<PlayerId> silent;
        for (const auto& p : roster_.in_order())
            if (!reachable(p)) silent.push_back(p.id);
        // Only while the rest is heard: when everybody falls silent at once, we are the one
        // cut off, and the majority rule above takes our player out instead.
        if (silent.empty() || !heard_by_most()) return;
        for (PlayerId id : silent) {
            ++stats_.timeouts;
            remove_player(id);
        }
        return;
    }
    const RosterPlayer* host = roster_.find(host_player_);
    if (!host || reachable(*host) || next_host() != local_id_) return;
    bool confirmed = most_of_session([&](const RosterPlayer& p) {
        if (p.local) return true;
        auto view = views_.find(p.id);
        return p.id != host_player_ && heard_within(p.id, kKeepAliveTimeout) &&
               view != views_.end() && view->second != host_player_;
    });
    if (confirmed) take_over();
}

// Most of the session no longer hears the host: as the next host we take its place and tell
// everyone, who follow us (see the destroy frame).
void PeerEngine::take_over() {
    PlayerId old = host_player_;
    ++stats_.timeouts;
    remove_player(old);  // we are the oldest player left: we become host
    if (is_host_) send_to_players(frame_of(FrameType::destroy, encode(DestroyMsg{old})), 0);
}

// ---- keep-alive ----

void PeerEngine::tick() {
    run_on_io([&] { tick_locked(); });
}

void PeerEngine::freeze(bool frozen) {
    run_on_io([&] {
        frozen_ = frozen;
        if (frozen) return;
        auto held = std::move(thawed_);
        thawed_.clear();
        for (auto& f : held) f();
    });
}

void PeerEngine::tick_locked() {
    if (frozen_) return;
    // What has arrived counts, even when the thread that reads the links is busy elsewhere.
    if (reader_ == Reader::waiter) service_ready();
    // Our heartbeats stopped past the time-out (the process was stopped): everyone has dropped
    // us by now, whatever our sockets may still hold.
    if (open_)
        for (const auto& link : links_)
            if (!link->closed() && silent_past_deadline(*link)) return lose_session();
    auto now = clock_->now();
    PlayerId view = hears();
    bool view_changed = std::exchange(view_, view) != view;
    auto ping = frame_of(FrameType::ping, encode(PingMsg{view}));
    for (const auto& link : std::vector<LinkPtr>(links_.begin(), links_.end())) {
        auto age = now - link->created();
        switch (link->role) {
            case LinkRole::connecting:
                if (age > kConnectTimeout && link != host_link_) {
                    links_.erase(link);
                    link->close();
                }
                continue;
            case LinkRole::member:
                // A join must come to a player within the time-out, whatever else it sends.
                if (link->player == 0 && age > kHelloTimeout) {
                    ++stats_.refused_joins;
                    links_.erase(link);
                    link->close();
                    continue;
                }
                break;
            case LinkRole::incoming:
            case LinkRole::hello_wait:
                if (age > kHelloTimeout) {
                    ++stats_.refused_hellos;
                    links_.erase(link);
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
        } else if (view_changed || now - link->last_sent() >= kHeartbeatInterval) {
            link->send(ping);
        }
    }
    if (open_) check_reachability();
    for (auto it = leaving_.begin(); it != leaving_.end();) {
        // A goodbye that nobody took in time (the other end stopped, or is cut off) is given up.
        if (now - (*it)->last_sent() > kKeepAliveTimeout) (*it)->close();
        it = (*it)->closed() ? leaving_.erase(it) : it + 1;
    }
}

// ---- leaving ----

HResult PeerEngine::destroy_player(Dpid id) {
    {
        std::lock_guard lock(mutex_);
        if (provider_ == ProviderKind::none) return DPERR_UNINITIALIZED;
        if (id == 0 || id != local_id_) return DPERR_INVALIDPLAYER;
    }
    close();
    return DP_OK;
}

HResult PeerEngine::close() {
    run_on_io([&] { leave_session(); });
    // Give the leave frames a moment to go out, so the others learn of it at once.
    auto deadline = std::chrono::steady_clock::now() + kLeaveFlushTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        bool done = run_on_io([&] {
            for (auto it = leaving_.begin(); it != leaving_.end();)
                it = (*it)->closed() ? leaving_.erase(it) : it + 1;
            return leaving_.empty();
        });
        if (done) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    run_on_io([&] {
        for (const auto& l : leaving_) l->close();
        leaving_.clear();
    });
    return DP_OK;
}

void PeerEngine::leave_session() {
    leave_links();
    roster_.clear();
    inbox_.clear();
    inbox_bytes_ = 0;
    set_event(nullptr);
    reads_to_io();
    local_id_ = 0;
    early_host_frames_.clear();
    host_player_ = 0;
    grace_.clear();
    views_.clear();
    open_ = false;
    is_host_ = false;
    lost_ = false;
    session_ = SessionDesc{};
    if (waiting_join_ && !join_result_) join_result_ = DPERR_NOCONNECTION;
    if (waiting_player_ && !player_result_) player_result_ = DPERR_NOCONNECTION;
    cv_.notify_all();
}

// Says goodbye on every link, lets go of them all and stops listening.
void PeerEngine::leave_links() {
    auto leave = frame_of(FrameType::leave);
    for (const auto& link : links_) {
        if (link->role == LinkRole::connecting || link->role == LinkRole::incoming ||
            link->role == LinkRole::hello_wait) {
            link->close();
            continue;
        }
        link->send(leave);
        link->close_after_flush();
        leaving_.push_back(link);
    }
    links_.clear();
    player_links_.clear();
    host_link_.reset();
    pending_.clear();
    pending_bytes_.clear();
    asio::error_code ec;
    acceptor_.close(ec);
    responder_.close();
    listen_port_ = 0;
}

// ---- for tests ----

EngineStats PeerEngine::stats() const {
    std::lock_guard lock(mutex_);
    return stats_;
}

bool PeerEngine::is_host() const {
    std::lock_guard lock(mutex_);
    return is_host_;
}

uint16_t PeerEngine::listen_port() const {
    std::lock_guard lock(mutex_);
    return listen_port_;
}

Dpid PeerEngine::host_player() const {
    std::lock_guard lock(mutex_);
    return host_player_;
}

Guid PeerEngine::session_instance() const {
    std::lock_guard lock(mutex_);
    return session_.instance;
}

}  // namespace net
