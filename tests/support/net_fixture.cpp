/*
 * Builds hosts and joiners as real engines in one process, gathers what each player receives, and
 * offers a raw socket client for scripted exchanges. A test gets a Peer from host(), passes it to
 * join(), and then waits on conditions over the messages that drain() has collected in `got`.
 * Engines made through config() share the fixture's discovery port, clock and trace, and the trace
 * is printed when the test fails.
 */
#include "net_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <cstdio>

namespace net::testing {

// The condition is tested before the clock, so it runs at least once even with a deadline of zero.
// With 12 ms it is tested at about 0, 5, 10 and 15 ms before the function gives up.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A message too short for value i gives 0xFFFFFFFF instead of a read past the end; i = 2 needs 12
// bytes. The bytes 01 02 00 00 give 0x0201, or 513.
uint32_t Received::word(size_t i) const {
    if (data.size() < 4 * (i + 1)) return 0xFFFFFFFF;
    return uint32_t(data[4 * i]) | uint32_t(data[4 * i + 1]) << 8 |
           uint32_t(data[4 * i + 2]) << 16 | uint32_t(data[4 * i + 3]) << 24;
}

std::vector<Received> Peer::drain() {
    std::vector<Received> out;
    for (;;) {
        Dpid from = 0, to = 0;
        uint32_t size = 0;
        // Without a buffer the call only reports the size, and DPERR_BUFFERTOOSMALL means that a
        // message is waiting. Any other result, an empty queue or an error, ends the drain.
        HResult r = engine->receive(&from, &to, DPRECEIVE_ALL, nullptr, &size);
        if (r != DPERR_BUFFERTOOSMALL) break;
        Received m;
        m.data.resize(size);
        if (engine->receive(&from, &to, DPRECEIVE_ALL, m.data.data(), &size) != DP_OK) break;
        m.from = from;
        out.push_back(std::move(m));
    }
    got.insert(got.end(), out.begin(), out.end());
    return out;
}

bool Peer::wait_for(const std::function<bool(const std::vector<Received>&)>& cond,
                    std::chrono::milliseconds deadline) {
    // Sleeps on the player's event between drains, as the chat's receive thread does.
    auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        // The condition sees everything in `got`, including messages from before this call, so an
        // old message can satisfy it at once. Draining comes before the deadline check, so even a
        // zero deadline gets one look.
        drain();
        if (cond(got)) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // One wake of an auto-reset event can stand for several messages, which is why drain()
        // empties the queue each time and does not take just one.
        event->wait_for(left);
    }
}

// Value 0 of a system message is compared with the type and value 2 with the player; player 0
// matches any. Only messages already drained into `got` are counted.
size_t Peer::count_system(uint32_t type, Dpid player) const {
    size_t n = 0;
    for (const auto& m : got)
        if (m.from == DPID_SYSMSG && m.word(0) == type && (player == 0 || m.word(2) == player)) ++n;
    return n;
}

std::vector<std::string> Peer::lines_from(Dpid sender) const {
    std::vector<std::string> out;
    for (const auto& m : got)
        if (m.from == sender) out.emplace_back(m.data.begin(), m.data.end());
    return out;
}

HResult Peer::send_text(Dpid to, const std::string& text) {
    return engine->send(id, to, 0, text.data(), static_cast<uint32_t>(text.size()));
}

// The counter makes each marker new in this process, because lines_from() searches all of `got`
// and a repeated text would match an old message. A failed ASSERT leaves only this function, so
// the caller goes on unless it checks for the failure.
void settle(Peer& from, std::initializer_list<Peer*> listeners) {
    static std::atomic<int> n = 0;
    std::string marker = "marker" + std::to_string(++n);
    ASSERT_EQ(from.send_text(DPID_ALLPLAYERS, marker), DP_OK);
    for (Peer* p : listeners)
        ASSERT_TRUE(p->wait_for([&](auto&) {
            auto l = p->lines_from(from.id);
            return std::find(l.begin(), l.end(), marker) != l.end();
        }));
}

// Each player in turn sends its own marker and the others wait for it, which tests both directions
// of each pair. Three players make three sends and six waits.
void meshed(std::initializer_list<Peer*> players) {
    for (Peer* from : players) {
        std::vector<Peer*> others;
        for (Peer* p : players)
            if (p != from) others.push_back(p);
        static std::atomic<int> n = 0;
        std::string marker = "mesh" + std::to_string(++n);
        ASSERT_EQ(from->send_text(DPID_ALLPLAYERS, marker), DP_OK);
        for (Peer* p : others)
            ASSERT_TRUE(p->wait_for([&](auto&) {
                auto l = p->lines_from(from->id);
                return std::find(l.begin(), l.end(), marker) != l.end();
            }));
    }
}

std::function<void(const std::string&)> TraceLog::for_engine() {
    int engine = 0;
    {
        std::lock_guard lock(mutex_);
        engine = ++engines_;
    }
    // The returned function shares ownership of the log, so an engine that outlives the fixture
    // can still write to it. This needs the TraceLog to be held by a shared_ptr already.
    return [log = shared_from_this(), engine](const std::string& line) {
        // The time is taken before the lock, so lines from two engines can stand slightly out of
        // time order.
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - log->start_)
                      .count();
        std::lock_guard lock(log->mutex_);
        if (log->lines_.size() >= kKeptLines) log->lines_.pop_front();
        log->lines_.push_back(std::to_string(ms) + " ms engine " + std::to_string(engine) + ": " +
                              line);
    };
}

void TraceLog::print() const {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    std::fprintf(stderr, "The engines' trace (%zu lines):\n%s", lines_.size(), all.c_str());
}

void NetTest::SetUp() { port_ = free_udp_port(); }

void NetTest::TearDown() {
    if (HasFailure()) trace_->print();
}

// Each call takes a new engine number from trace_, so call it once per engine. A null clock_ is
// passed on as it is; ManualTimeTest sets one in its SetUp().
EngineConfig NetTest::config() const {
    EngineConfig c;
    c.discovery_port = port_;
    c.clock = clock_;
    c.tick_interval = tick_;
    c.use_lan_interfaces = false;  // loopback only: nothing leaves this machine
    c.max_link_queue_bytes = link_queue_;
    c.max_players = kTestMaxPlayers;
    c.trace = trace_->for_engine();
    return c;
}

std::vector<uint8_t> NetTest::connection(ProviderKind provider) {
    std::vector<uint8_t> found;
    EngineConfig c;
    c.use_lan_interfaces = false;
    PeerEngine probe(c);
    int index = provider == ProviderKind::tcpip ? 0 : 1;
    probe.enum_connections([&](const Provider& p) {
        // The position in the enumeration picks the provider: TCP/IP must come first and the local
        // one second. For local, index is 1 at the first provider, 0 at the second, which is kept,
        // and negative after that. The result is empty if the position is never reached.
        if (index-- == 0) found = p.connection;
        return true;
    });
    return found;
}

std::unique_ptr<PeerEngine> NetTest::make(ProviderKind provider) {
    auto e = std::make_unique<PeerEngine>(config());
    EXPECT_EQ(e->initialize_connection(connection(provider), 0), DP_OK);
    return e;
}

std::vector<SessionDesc> NetTest::search(PeerEngine& e, uint32_t timeout_ms) {
    std::vector<SessionDesc> found;
    SessionDesc want;
    want.application = kTestApplication;
    bool timed_out = false;
    HResult r = e.enum_sessions(
        want, timeout_ms,
        [&](const SessionDesc* d, uint32_t flags) {
            // The timeout call carries no session, so it must be handled before *d is copied.
            // Returning false ends the search there.
            if (flags & DPESC_TIMEDOUT) {
                EXPECT_EQ(d, nullptr);
                timed_out = true;
                return false;
            }
            found.push_back(*d);
            return true;
        },
        DPENUMSESSIONS_AVAILABLE);
    EXPECT_EQ(r, DP_OK);
    EXPECT_TRUE(timed_out);
    return found;
}

std::unique_ptr<Peer> NetTest::host(uint32_t max_players, ProviderKind provider) {
    auto p = std::make_unique<Peer>();
    p->engine = make(provider);
    SessionDesc d;
    d.flags = DPSESSION_MIGRATEHOST | DPSESSION_KEEPALIVE;
    d.application = kTestApplication;
    d.max_players = max_players;
    d.name = "Quillo:Ver1.2";
    EXPECT_EQ(p->engine->open(d, DPOPEN_CREATE), DP_OK);
    EXPECT_EQ(p->engine->create_player(&p->id, "player", p->event, nullptr, 0, 0), DP_OK);
    return p;
}

// Instance and port are read from the running engine, so the host must have opened its session
// first. With the address filled in, join() needs no search.
SessionDesc NetTest::desc_of(const Peer& host) const {
    SessionDesc d;
    d.application = kTestApplication;
    d.instance = host.engine->session_instance();
    d.host_address = "127.0.0.1";
    d.host_port = host.engine->listen_port();
    return d;
}

std::unique_ptr<Peer> NetTest::join(const Peer& host, ProviderKind provider) {
    auto p = std::make_unique<Peer>();
    p->engine = make(provider);
    EXPECT_EQ(p->engine->open(desc_of(host), DPOPEN_JOIN), DP_OK);
    EXPECT_EQ(p->engine->create_player(&p->id, "player", p->event, nullptr, 0, 0), DP_OK);
    return p;
}

RawClient::RawClient(uint16_t port, const char* source) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);  // a failure reads as closed
    socket_ = std::make_unique<SealedSocket>(fd);
}

RawClient::~RawClient() = default;

void RawClient::send_bytes(const std::vector<uint8_t>& bytes) { socket_->send(bytes); }

void RawClient::send_raw(const std::vector<uint8_t>& bytes) { socket_->send_raw(bytes); }

void RawClient::send_hello(const Guid& instance, PlayerId id, const Token& secret) {
    send(FrameType::hello, encode(HelloMsg{instance, id, hello_proof(secret, socket_->own_key())}));
}

void RawClient::send(FrameType type, const std::vector<uint8_t>& payload) {
    send_bytes(encode_frame(type, payload));
}

std::optional<Frame> RawClient::read(std::chrono::milliseconds deadline) {
    return socket_->read_frame(std::chrono::steady_clock::now() + deadline);
}

// Frames that arrive while waiting are read and thrown away, so read the ones that matter first.
// Each read gets the full deadline: with 10 s, one begun at 9 s may last until 19 s.
bool RawClient::closed_by_engine(std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!socket_->eof() && std::chrono::steady_clock::now() < end) read(deadline);
    return socket_->eof();
}

void RawClient::reset() {
    // Lingering for zero seconds makes the close send a reset instead of an orderly end, so the
    // option has to be set before socket_ is dropped.
    linger abort{1, 0};
    ::setsockopt(socket_->fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    socket_.reset();
}

// The two requests go in this order, each waiting for its answer. A closed connection, a timeout
// or any other frame type gives nullopt.
std::optional<PlayerOkMsg> raw_player(RawClient& raw, PeerEngine& host) {
    raw.send(FrameType::join, encode(JoinMsg{kTestApplication, host.session_instance(), 1}));
    auto ok = raw.read();
    if (!ok || ok->type != FrameType::join_ok) return std::nullopt;
    raw.send(FrameType::player_request, encode(PlayerRequestMsg{"player"}));
    auto player = raw.read();
    if (!player || player->type != FrameType::player_ok) return std::nullopt;
    return decode_player_ok(player->payload);
}

}  // namespace net::testing
