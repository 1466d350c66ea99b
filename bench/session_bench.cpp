// Sessions of 2 to 50 players (engines in this process, on loopback), each size measured two
// ways: saturated, every player sending chat-sized lines to all as fast as the slowest reader
// lets it; and paced like a chat, one line a millisecond from the players in turn, each line on
// its own. Checks that each line reaches every other player, in each sender's order, and
// prints the throughput and the CPU time spent per delivered line.
//
// Beside the engine, in the same run and in turns with it (engine, ZeroMQ, ZeroMQ CURVE, the
// floor, then again, several rounds), the same lines, window and checks over:
// - a ZeroMQ PUB/SUB mesh of as many nodes (one context each, as separate processes would
//   have): every node publishes its lines and subscribes to all others; in the clear, and
//   encrypted with CURVE (every publisher a CURVE server with keys of its own);
// - the floor: a plain TCP mesh, one connection per pair of nodes, every line sealed on its own
//   with libsodium's AES-256-GCM for each receiver, read by one thread per node. Paced, each
//   line is written at once; saturated, a sender writes a receiver's records once they fill
//   16 KiB or before it waits for its readers, the fewest writes a mesh can make. It is what
//   any encrypted mesh must at least do.
// Each figure is the median of the rounds, with their minimum and maximum beside it.
// `session_bench [rounds] [players...]`: the sizes to measure (default 2 3 5 8 9 10 25 50);
// `session_bench --engine [players] [lines|paced]` runs the engine alone, for a profiler.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <zmq.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "chat/chat_engine.h"
#include "net/config.h"
#include "net/engine.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMaxPlayers = 50;
constexpr uint32_t kLineSize = 308;
// Lines a sender may have in flight before every other player has taken them: the chat has no
// flow control of its own, but a benchmark that outruns its readers measures queueing only.
constexpr uint32_t kWindow = 256;
// Saturated: about this many deliveries at each size (at least kMinLines from every player).
constexpr uint64_t kSaturatedDeliveries = 200000;
constexpr uint32_t kMinLines = 1000;
// Paced: this many lines, one a millisecond.
constexpr uint32_t kPacedLines = 1000;
constexpr auto kPace = std::chrono::milliseconds(1);

int players_n = kMaxPlayers;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

std::mutex fault_mutex;
std::string first_fault;

void note_fault(const std::string& what) {
    std::lock_guard lock(fault_mutex);
    if (first_fault.empty()) first_fault = what;
}

// What one member of a mesh has taken: per sender index, the next expected line.
struct Tally {
    std::unique_ptr<std::atomic<uint32_t>[]> delivered { new std::atomic<uint32_t>[ kMaxPlayers ] };
    std::atomic<int> faults{0};
    Tally() { reset(); }
    void reset() {
        for (int s = 0; s < kMaxPlayers; ++s) delivered[s] = 0;
    }

    // Checks a line that `from_ok` says came from the sender it names, in that sender's order.
    void take(int me, const uint8_t* data, size_t size,
              const std::function<bool(uint32_t sender)>& from_ok) {
        uint32_t sender = size == kLineSize ? le32(data) : uint32_t(players_n);
        if (sender >= uint32_t(players_n) || int(sender) == me || !from_ok(sender) ||
            le32(data + 4) != delivered[sender].load()) {
            ++faults;
            note_fault("player " + std::to_string(me) + " got " + std::to_string(size) +
                       " bytes claiming sender " + std::to_string(sender) + " line " +
                       std::to_string(size == kLineSize ? le32(data + 4) : 0) +
                       " when it expected line " +
                       std::to_string(sender < uint32_t(players_n) ? delivered[sender].load() : 0));
            return;
        }
        delivered[sender].fetch_add(1, std::memory_order_release);
    }
};

struct RunResult {
    bool complete = false;
    int faults = 0;
    double seconds = 0;
    double cpu_seconds = 0;
    double delivered = 0;
    double per_second() const { return delivered / seconds; }
    double cpu_us_per_line() const { return cpu_seconds * 1e6 / delivered; }
};

using SendLine = std::function<void(int index, const std::vector<uint8_t>& line)>;
// Writes what a mesh that batches by hand still holds for member `index` (the floor).
using Flush = std::function<void(int index)>;

uint64_t delivered_in_all(const std::vector<Tally*>& tallies) {
    uint64_t got = 0;
    for (auto* t : tallies)
        for (int s = 0; s < kMaxPlayers; ++s) got += t->delivered[s].load();
    return got;
}

// Waits until `want` lines have arrived in all or nothing has moved for ten seconds.
bool wait_for_all(const std::vector<Tally*>& tallies, uint64_t want, std::atomic<bool>& stop) {
    uint64_t last = 0;
    auto last_move = Clock::now();
    for (;;) {
        uint64_t got = delivered_in_all(tallies);
        if (got == want) return true;
        if (got != last) last_move = Clock::now(), last = got;
        if (Clock::now() - last_move > std::chrono::seconds(10)) {
            std::printf("stalled at %llu of %llu lines\n", (unsigned long long)got,
                        (unsigned long long)want);
            stop = true;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

RunResult finish(const std::vector<Tally*>& tallies, uint64_t want, double cpu0,
                 Clock::time_point t0, bool complete) {
    RunResult r;
    r.seconds = ms_since(t0) / 1000.0;
    r.cpu_seconds = cpu_seconds() - cpu0;
    r.delivered = double(delivered_in_all(tallies));
    r.complete = complete && uint64_t(r.delivered) == want;
    for (auto* t : tallies) r.faults += t->faults.load();
    return r;
}

// Every member sends `lines` lines to all through `send_line`, never more than kWindow ahead
// of the slowest reader.
RunResult run_saturated(const std::vector<Tally*>& tallies, uint32_t lines,
                        const SendLine& send_line, const Flush& flush = {}) {
    int n = int(tallies.size());
    for (auto* t : tallies) t->reset();
    std::atomic<bool> stop{false};
    auto sender = [&](int index) {
        std::vector<uint8_t> line(kLineSize, 'x');
        put_le32(line.data(), uint32_t(index));
        for (uint32_t seq = 0; seq < lines; ++seq) {
            for (;;) {
                uint32_t slowest = lines;
                for (int r = 0; r < n; ++r)
                    if (r != index)
                        slowest = std::min(slowest, tallies[size_t(r)]->delivered[index].load(
                                                        std::memory_order_acquire));
                if (seq < slowest + kWindow || stop) break;
                if (flush) flush(index);
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            if (stop) return;
            put_le32(line.data() + 4, seq);
            send_line(index, line);
        }
        if (flush) flush(index);
    };
    double cpu0 = cpu_seconds();
    auto t0 = Clock::now();
    std::vector<std::thread> senders;
    for (int i = 0; i < n; ++i) senders.emplace_back(sender, i);
    uint64_t want = uint64_t(n) * uint64_t(n - 1) * lines;
    bool complete = wait_for_all(tallies, want, stop);
    RunResult r = finish(tallies, want, cpu0, t0, complete);
    for (auto& t : senders) t.join();
    return r;
}

// kPacedLines lines, one each kPace, from the members in turn.
RunResult run_paced(const std::vector<Tally*>& tallies, const SendLine& send_line,
                    const Flush& flush = {}) {
    int n = int(tallies.size());
    for (auto* t : tallies) t->reset();
    std::atomic<bool> stop{false};
    std::vector<std::vector<uint8_t>> lines(size_t(n), std::vector<uint8_t>(kLineSize, 'p'));
    std::vector<uint32_t> seq(size_t(n), 0);
    for (int i = 0; i < n; ++i) put_le32(lines[size_t(i)].data(), uint32_t(i));
    double cpu0 = cpu_seconds();
    auto t0 = Clock::now();
    for (uint32_t k = 0; k < kPacedLines; ++k) {
        std::this_thread::sleep_until(t0 + k * kPace);
        int index = int(k % uint32_t(n));
        auto& line = lines[size_t(index)];
        put_le32(line.data() + 4, seq[size_t(index)]++);
        send_line(index, line);
        if (flush) flush(index);
    }
    uint64_t want = uint64_t(n - 1) * kPacedLines;
    bool complete = wait_for_all(tallies, want, stop);
    return finish(tallies, want, cpu0, t0, complete);
}

uint32_t saturated_lines(int n) {
    return std::max<uint32_t>(kMinLines,
                              uint32_t(kSaturatedDeliveries / (uint64_t(n) * uint64_t(n - 1))));
}

// One mesh's figures at one size.
struct Figures {
    RunResult saturated, paced;
};

// ---- the engine ----

struct Player {
    std::unique_ptr<net::Engine> engine;
    std::shared_ptr<net::AutoResetEvent> event = std::make_shared<net::AutoResetEvent>();
    net::Dpid id = 0;
    int index = 0;
    std::thread receiver;
    std::atomic<int> creates{0};   // create messages seen
    std::atomic<int> destroys{0};  // destroy messages seen: nobody should leave
    Tally tally;
};

std::vector<std::unique_ptr<Player>> players;

// The receive thread: the chat's two-call receive, checking each line's sender and order.
void receive_loop(Player& me) {
    std::vector<uint8_t> buf;
    while (me.event->wait()) {
        for (;;) {
            net::Dpid from = 0, to = 0;
            uint32_t size = 0;
            if (me.engine->receive(&from, &to, net::DPRECEIVE_ALL, nullptr, &size) !=
                net::DPERR_BUFFERTOOSMALL)
                break;
            buf.resize(size);
            check(me.engine->receive(&from, &to, net::DPRECEIVE_ALL, buf.data(), &size), "receive");
            if (from == net::DPID_SYSMSG) {
                uint32_t type = size >= 4 ? le32(buf.data()) : 0;
                if (type == net::DPSYS_CREATEPLAYERORGROUP) ++me.creates;
                if (type == net::DPSYS_DESTROYPLAYERORGROUP) ++me.destroys;
                continue;
            }
            me.tally.take(me.index, buf.data(), size,
                          [&](uint32_t sender) { return players[sender]->id == from; });
        }
    }
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Adds player `index`; returns the milliseconds from open to the player's creation.
double join(int index, uint16_t port) {
    auto p = std::make_unique<Player>();
    p->index = index;
    p->engine = engine_on_this_computer(port);
    Clock::time_point t0;
    if (index == 0) {
        net::SessionDesc desc;
        desc.flags = net::DPSESSION_MIGRATEHOST | net::DPSESSION_KEEPALIVE;
        desc.application = kQuilloApplication;
        desc.max_players = kMaxPlayers;
        desc.name = "Quillo:Ver1.2";
        t0 = Clock::now();
        check(p->engine->open(desc, net::DPOPEN_CREATE), "open create");
    } else {
        net::SessionDesc found = find_session(*p->engine, kQuilloApplication);
        t0 = Clock::now();
        check(p->engine->open(found, net::DPOPEN_JOIN), "open join");
    }
    check(p->engine->create_player(&p->id, "player", p->event, nullptr, 0, 0), "create_player");
    double ms = ms_since(t0);
    Player& me = *p;
    players.push_back(std::move(p));
    me.receiver = std::thread(receive_loop, std::ref(me));
    return ms;
}

double last_join_ms = 0, last_known_ms = 0;  // of the newest session of 50

void engine_send(int index, const std::vector<uint8_t>& line) {
    Player& me = *players[size_t(index)];
    check(me.engine->send(me.id, net::DPID_ALLPLAYERS, 0, line.data(), kLineSize), "send");
}

void start_engines() {
    uint16_t port = free_udp_port();
    // Players join one after the other, as users would.
    for (int i = 0; i < players_n; ++i) {
        auto t0 = Clock::now();
        last_join_ms = join(i, port);
        // Every earlier player hears of the newcomer before the next one comes.
        if (!wait_until(
                [&] {
                    for (int k = 0; k < i; ++k)
                        if (players[size_t(k)]->creates.load() < i - k) return false;
                    return true;
                },
                std::chrono::seconds(30))) {
            for (int k = 0; k < i; ++k)
                if (players[size_t(k)]->creates.load() < i - k)
                    std::printf("player %d saw %d players come and %d go\n", k,
                                players[size_t(k)]->creates.load(),
                                players[size_t(k)]->destroys.load());
            std::fflush(stdout);
            die("player " + std::to_string(i) + " was not announced to everybody");
        }
        last_known_ms = ms_since(t0);
    }
}

void stop_engines() {
    int destroys = 0;
    for (auto& p : players) destroys += p->destroys.load();
    if (destroys) std::printf("%d destroy messages: players were dropped\n", destroys);
    for (auto& p : players) p->engine->close();
    for (auto& p : players) {
        p->event->close();
        p->receiver.join();
    }
    players.clear();
}

std::vector<Tally*> engine_tallies() {
    std::vector<Tally*> tallies;
    for (auto& p : players) tallies.push_back(&p->tally);
    return tallies;
}

Figures run_engine() {
    start_engines();
    Figures f;
    f.saturated = run_saturated(engine_tallies(), saturated_lines(players_n), engine_send);
    f.paced = run_paced(engine_tallies(), engine_send);
    stop_engines();
    return f;
}

// ---- the ZeroMQ mesh ----

void zcheck(bool ok, const char* what) {
    if (!ok) die(std::string(what) + ": " + zmq_strerror(zmq_errno()));
}

struct Node {
    void* context = nullptr;
    void* pub = nullptr;  // an XPUB, so that it can tell when every subscriber is connected
    void* sub = nullptr;
    std::string endpoint;
    std::thread receiver;
    Tally tally;
};

// A CURVE key pair in Z85 text, as the socket options take it.
struct CurveKeys {
    char public_key[41] = {}, secret_key[41] = {};
    CurveKeys() { zcheck(zmq_curve_keypair(public_key, secret_key) == 0, "zmq_curve_keypair"); }
};

Figures run_zeromq(bool curve) {
    if (curve && !zmq_has("curve")) die("this libzmq has no CURVE");
    std::vector<std::unique_ptr<Node>> nodes;
    std::vector<CurveKeys> keys(curve ? size_t(players_n) : 0);
    for (int i = 0; i < players_n; ++i) {
        auto n = std::make_unique<Node>();
        n->context = zmq_ctx_new();
        zcheck(n->context, "zmq_ctx_new");
        n->pub = zmq_socket(n->context, ZMQ_XPUB);
        n->sub = zmq_socket(n->context, ZMQ_SUB);
        zcheck(n->pub && n->sub, "zmq_socket");
        // The window bounds what waits; a high-water mark would drop lines instead.
        int zero = 0, one = 1, linger = 0, timeout_ms = 100;
        zmq_setsockopt(n->pub, ZMQ_SNDHWM, &zero, sizeof zero);
        zmq_setsockopt(n->sub, ZMQ_RCVHWM, &zero, sizeof zero);
        zmq_setsockopt(n->pub, ZMQ_XPUB_VERBOSE, &one, sizeof one);
        zmq_setsockopt(n->pub, ZMQ_LINGER, &linger, sizeof linger);
        zmq_setsockopt(n->sub, ZMQ_LINGER, &linger, sizeof linger);
        zmq_setsockopt(n->sub, ZMQ_RCVTIMEO, &timeout_ms, sizeof timeout_ms);
        zmq_setsockopt(n->sub, ZMQ_SUBSCRIBE, "", 0);
        if (curve) {
            const CurveKeys& own = keys[size_t(i)];
            zmq_setsockopt(n->pub, ZMQ_CURVE_SERVER, &one, sizeof one);
            zmq_setsockopt(n->pub, ZMQ_CURVE_SECRETKEY, own.secret_key, 40);
            // The subscriber's key pair as a client; each publisher's key is set before
            // connecting to it.
            zmq_setsockopt(n->sub, ZMQ_CURVE_PUBLICKEY, own.public_key, 40);
            zmq_setsockopt(n->sub, ZMQ_CURVE_SECRETKEY, own.secret_key, 40);
        }
        zcheck(zmq_bind(n->pub, "tcp://127.0.0.1:*") == 0, "zmq_bind");
        char endpoint[256];
        size_t len = sizeof endpoint;
        zcheck(zmq_getsockopt(n->pub, ZMQ_LAST_ENDPOINT, endpoint, &len) == 0, "endpoint");
        n->endpoint = endpoint;
        nodes.push_back(std::move(n));
    }
    for (int i = 0; i < players_n; ++i)
        for (int k = 0; k < players_n; ++k)
            if (k != i) {
                if (curve)
                    zmq_setsockopt(nodes[size_t(i)]->sub, ZMQ_CURVE_SERVERKEY,
                                   keys[size_t(k)].public_key, 40);
                zcheck(zmq_connect(nodes[size_t(i)]->sub, nodes[size_t(k)]->endpoint.c_str()) == 0,
                       "zmq_connect");
            }
    // A publisher drops lines for subscribers not connected yet: wait for every subscription,
    // but not for ever (under load a run once waited 19 minutes for one that never came).
    for (auto& n : nodes) {
        const int wait_ms = 30000;
        zmq_setsockopt(n->pub, ZMQ_RCVTIMEO, &wait_ms, sizeof wait_ms);
        for (int k = 1; k < players_n; ++k) {
            uint8_t msg[8];
            zcheck(zmq_recv(n->pub, msg, sizeof msg, 0) >= 1 && msg[0] == 1, "subscription");
        }
    }

    std::atomic<bool> done{false};
    for (int i = 0; i < players_n; ++i) {
        Node& me = *nodes[size_t(i)];
        me.receiver = std::thread([&me, i, &done] {
            uint8_t buf[kLineSize + 1];
            while (!done) {
                int n = zmq_recv(me.sub, buf, sizeof buf, 0);
                if (n < 0) continue;  // the time-out looks at `done` again
                me.tally.take(i, buf, size_t(n), [](uint32_t) { return true; });
            }
        });
    }
    std::vector<Tally*> tallies;
    for (auto& n : nodes) tallies.push_back(&n->tally);
    // One thread sends on a publisher at a time: the paced run sends for everyone in turn.
    auto send = [&](int index, const std::vector<uint8_t>& line) {
        zcheck(zmq_send(nodes[size_t(index)]->pub, line.data(), line.size(), 0) == int(line.size()),
               "zmq_send");
    };
    Figures f;
    f.saturated = run_saturated(tallies, saturated_lines(players_n), send);
    f.paced = run_paced(tallies, send);
    done = true;
    for (auto& n : nodes) {
        n->receiver.join();
        zmq_close(n->pub);
        zmq_close(n->sub);
        zmq_ctx_term(n->context);
    }
    return f;
}

// ---- the floor: TCP and AES-256-GCM, nothing else ----

constexpr size_t kRecordBytes = 4 + kLineSize + crypto_aead_aes256gcm_ABYTES;

// One direction of a connection: its key and counter nonce.
struct Sealer {
    crypto_aead_aes256gcm_state key{};
    std::array<uint8_t, crypto_aead_aes256gcm_NPUBBYTES> nonce{};
};

constexpr size_t kFloorBatch = 16 * 1024;

struct FloorNode {
    std::vector<int> fds;                  // to each other node, -1 for itself
    std::vector<Sealer> out, in;           // per other node
    std::vector<std::vector<uint8_t>> rx;  // bytes read from each, not opened yet
    std::vector<std::vector<uint8_t>> tx;  // sealed for each, not written yet
    std::thread receiver;
    Tally tally;
};

int no_delay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

Figures run_floor() {
    if (sodium_init() < 0 || !crypto_aead_aes256gcm_is_available()) die("no AES-256-GCM here");
    const int n = players_n;
    std::vector<std::unique_ptr<FloorNode>> nodes;
    for (int i = 0; i < n; ++i) {
        auto node = std::make_unique<FloorNode>();
        node->fds.assign(size_t(n), -1);
        node->out.resize(size_t(n));
        node->in.resize(size_t(n));
        node->rx.resize(size_t(n));
        node->tx.resize(size_t(n));
        nodes.push_back(std::move(node));
    }
    // One connection per pair, and a key per direction.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) != 0)
        die("floor listener");
    for (int a = 0; a < n; ++a)
        for (int b = a + 1; b < n; ++b) {
            int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (c < 0 || ::connect(c, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
                die("floor connect");
            int s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (s < 0) die("floor accept");
            no_delay(c);
            no_delay(s);
            nodes[size_t(a)]->fds[size_t(b)] = c;
            nodes[size_t(b)]->fds[size_t(a)] = s;
            for (auto [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
                std::array<uint8_t, crypto_aead_aes256gcm_KEYBYTES> key;
                crypto_aead_aes256gcm_keygen(key.data());
                crypto_aead_aes256gcm_beforenm(&nodes[size_t(from)]->out[size_t(to)].key,
                                               key.data());
                crypto_aead_aes256gcm_beforenm(&nodes[size_t(to)]->in[size_t(from)].key,
                                               key.data());
            }
        }
    ::close(listener);

    std::atomic<bool> done{false};
    for (int i = 0; i < n; ++i) {
        FloorNode& me = *nodes[size_t(i)];
        me.receiver = std::thread([&me, i, n, &done] {
            int ep = ::epoll_create1(EPOLL_CLOEXEC);
            for (int k = 0; k < n; ++k) {
                if (k == i) continue;
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.u32 = uint32_t(k);
                ::epoll_ctl(ep, EPOLL_CTL_ADD, me.fds[size_t(k)], &ev);
            }
            std::array<epoll_event, 64> events;
            std::array<uint8_t, 64 * 1024> buf;
            uint8_t plain[kLineSize];
            while (!done) {
                int ready = ::epoll_wait(ep, events.data(), int(events.size()), 100);
                for (int e = 0; e < ready; ++e) {
                    uint32_t k = events[size_t(e)].data.u32;
                    ssize_t got = ::recv(me.fds[k], buf.data(), buf.size(), MSG_DONTWAIT);
                    if (got <= 0) continue;
                    auto& rx = me.rx[k];
                    rx.insert(rx.end(), buf.data(), buf.data() + got);
                    size_t pos = 0;
                    Sealer& in = me.in[k];
                    while (rx.size() - pos >= kRecordBytes) {
                        const uint8_t* rec = rx.data() + pos;
                        if (le32(rec) != kLineSize + crypto_aead_aes256gcm_ABYTES ||
                            crypto_aead_aes256gcm_decrypt_afternm(plain, nullptr, nullptr, rec + 4,
                                                                  kRecordBytes - 4, nullptr, 0,
                                                                  in.nonce.data(), &in.key) != 0)
                            die("floor record does not open");
                        sodium_increment(in.nonce.data(), in.nonce.size());
                        me.tally.take(i, plain, kLineSize,
                                      [k](uint32_t sender) { return sender == k; });
                        pos += kRecordBytes;
                    }
                    rx.erase(rx.begin(), rx.begin() + ptrdiff_t(pos));
                }
            }
            ::close(ep);
        });
    }
    std::vector<Tally*> tallies;
    for (auto& node : nodes) tallies.push_back(&node->tally);
    auto write = [&](FloorNode& me, int k) {
        auto& tx = me.tx[size_t(k)];
        if (!write_exact(me.fds[size_t(k)], tx.data(), tx.size())) die("floor write");
        tx.clear();
    };
    auto send = [&](int index, const std::vector<uint8_t>& line) {
        FloorNode& me = *nodes[size_t(index)];
        for (int k = 0; k < n; ++k) {
            if (k == index) continue;
            Sealer& out = me.out[size_t(k)];
            auto& tx = me.tx[size_t(k)];
            size_t at = tx.size();
            tx.resize(at + kRecordBytes);
            put_le32(tx.data() + at, uint32_t(kRecordBytes - 4));
            crypto_aead_aes256gcm_encrypt_afternm(tx.data() + at + 4, nullptr, line.data(),
                                                  kLineSize, nullptr, 0, nullptr, out.nonce.data(),
                                                  &out.key);
            sodium_increment(out.nonce.data(), out.nonce.size());
            if (tx.size() >= kFloorBatch) write(me, k);
        }
    };
    auto flush = [&](int index) {
        FloorNode& me = *nodes[size_t(index)];
        for (int k = 0; k < n; ++k)
            if (!me.tx[size_t(k)].empty()) write(me, k);
    };
    Figures f;
    f.saturated = run_saturated(tallies, saturated_lines(n), send, flush);
    f.paced = run_paced(tallies, send, flush);
    done = true;
    for (auto& node : nodes) {
        node->receiver.join();
        for (int fd : node->fds)
            if (fd >= 0) ::close(fd);
    }
    return f;
}

// ---- the report ----

bool check_run(const char* who, const char* how, const RunResult& r) {
    if (r.complete && r.faults == 0) return true;
    std::printf("%s FAILED %s at %d players: %s, %d lines out of order or from the wrong sender\n",
                who, how, players_n, r.complete ? "every line arrived" : "lines missing", r.faults);
    std::lock_guard lock(fault_mutex);
    if (!first_fault.empty()) std::printf("first: %s\n", first_fault.c_str());
    first_fault.clear();
    return false;
}

struct Spread {
    double min = 0, median = 0, max = 0;
};

Spread spread(std::vector<double> v) {
    if (v.empty()) return {NAN, NAN, NAN};  // every round failed
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

enum Mesh { kEngine, kZeroMq, kCurve, kFloor, kMeshes };
const char* const kMeshNames[kMeshes] = {"engine", "ZeroMQ", "ZeroMQ CURVE", "TCP+AES floor"};

// Every round of every mesh at one size.
struct SizeFigures {
    int players = 0;
    std::vector<Figures> rounds[kMeshes];
    Spread cpu(Mesh m, bool paced) const {
        std::vector<double> v;
        for (const auto& f : rounds[m])
            v.push_back((paced ? f.paced : f.saturated).cpu_us_per_line());
        return spread(v);
    }
    Spread rate(Mesh m) const {
        std::vector<double> v;
        for (const auto& f : rounds[m]) v.push_back(f.saturated.per_second());
        return spread(v);
    }
};

SizeFigures measure(int players, int rounds) {
    players_n = players;
    SizeFigures s;
    s.players = players;
    for (int round = 0; round < rounds; ++round)
        for (int m = 0; m < kMeshes; ++m) {
            Figures f = m == kEngine   ? run_engine()
                        : m == kZeroMq ? run_zeromq(false)
                        : m == kCurve  ? run_zeromq(true)
                                       : run_floor();
            bool ok = check_run(kMeshNames[m], "saturated", f.saturated);
            ok = check_run(kMeshNames[m], "paced", f.paced) && ok;
            // A mesh beside the engine that loses lines is reported, and its round left out.
            if (!ok && m == kEngine) std::exit(1);
            if (ok) s.rounds[m].push_back(f);
        }
    return s;
}

void print_table(const SizeFigures& s) {
    std::printf("%d players (saturated: %u lines from each; paced: %u lines, one a ms)\n",
                s.players, saturated_lines(s.players), kPacedLines);
    std::printf("  %-14s %30s %30s %30s\n", "", "saturated lines/s", "saturated CPU us/line",
                "paced CPU us/line");
    for (int m = 0; m < kMeshes; ++m) {
        auto r = s.rate(Mesh(m));
        auto c = s.cpu(Mesh(m), false);
        auto p = s.cpu(Mesh(m), true);
        std::printf("  %-14s %9.0f [%9.0f-%9.0f] %9.2f [%8.2f-%8.2f] %9.2f [%8.2f-%8.2f]\n",
                    kMeshNames[m], r.median, r.min, r.max, c.median, c.min, c.max, p.median, p.min,
                    p.max);
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--engine") {
        players_n = argc > 2 ? std::clamp(std::atoi(argv[2]), 2, kMaxPlayers) : kMaxPlayers;
        const bool paced = argc > 3 && std::string(argv[3]) == "paced";
        uint32_t lines = argc > 3 && !paced ? uint32_t(std::max(1, std::atoi(argv[3])))
                                            : saturated_lines(players_n);
        start_engines();
        RunResult r = paced ? run_paced(engine_tallies(), engine_send)
                            : run_saturated(engine_tallies(), lines, engine_send);
        stop_engines();
        if (!check_run("engine", paced ? "paced" : "saturated", r)) return 1;
        std::printf("engine, %d players: %.0f lines per second, %.2f us CPU per line\n", players_n,
                    r.per_second(), r.cpu_us_per_line());
        return 0;
    }
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::vector<int> sizes;
    for (int i = 2; i < argc; ++i) sizes.push_back(std::clamp(std::atoi(argv[i]), 2, kMaxPlayers));
    if (sizes.empty()) sizes = {2, 3, 5, 8, 9, 10, 25, 50};

    std::printf(
        "%u-byte lines, every line checked at every player in its sender's order; "
        "%d rounds, the meshes in turns; median [min-max]\n",
        kLineSize, rounds);
    std::vector<SizeFigures> all;
    for (int players : sizes) {
        all.push_back(measure(players, rounds));
        print_table(all.back());
        if (players == kMaxPlayers)
            std::printf(
                "  last player: joined in %.1f ms (target 500 ms), known to all after "
                "%.1f ms\n",
                last_join_ms, last_known_ms);
    }
    // The ratios, of the medians.
    auto print_ratios = [&](bool paced) {
        for (const auto& s : all) {
            double e = s.cpu(kEngine, paced).median;
            std::printf(
                "%s N=%d engine CPU per line ratio: to ZeroMQ %.2f, to ZeroMQ CURVE %.2f, to the "
                "floor %.2f",
                paced ? "paced" : "saturated", s.players, e / s.cpu(kZeroMq, paced).median,
                e / s.cpu(kCurve, paced).median, e / s.cpu(kFloor, paced).median);
            if (!paced)
                std::printf("; throughput ratio to ZeroMQ %.2f",
                            s.rate(kEngine).median / s.rate(kZeroMq).median);
            std::printf("\n");
        }
    };
    print_ratios(false);
    const SizeFigures* full = nullptr;
    for (const auto& s : all)
        if (s.players == kMaxPlayers) full = &s;
    if (full) {
        std::printf("saturated engine CPU per line beside N=%d's:", kMaxPlayers);
        for (const auto& s : all)
            std::printf(" N=%d %.2f", s.players,
                        s.cpu(kEngine, false).median / full->cpu(kEngine, false).median);
        std::printf("\n");
    }
    print_ratios(true);
    return 0;
}
