// A full session of 50 players (50 engines in this process, on loopback): every player sends
// chat-sized lines to all, as fast as the slowest reader lets it. Checks that each line reaches
// every other player, in each sender's order, and prints the throughput, the CPU time spent per
// delivered line and how long the 50th player took to join.
//
// The baseline in the same run is a ZeroMQ PUB/SUB mesh of as many nodes (one context each, as
// separate processes would have): every node publishes its lines and subscribes to all others,
// with the same lines, the same window and the same checks. It runs twice: in the clear, and
// encrypted with CURVE (every publisher a CURVE server with keys of its own), as the engine's
// links are.
// `session_bench [lines] [players] [--engine]`: --engine runs the engine alone, for a profiler.
#include <sys/resource.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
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
    Tally() {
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

// Every member sends `lines` lines to all through `send_line`, never more than kWindow ahead
// of the slowest reader; returns when every line has arrived everywhere or nothing has moved
// for ten seconds.
RunResult run_mesh(
    const std::vector<Tally*>& tallies, uint32_t lines,
    const std::function<void(int index, const std::vector<uint8_t>& line)>& send_line,
    std::atomic<bool>& stop) {
    int n = int(tallies.size());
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
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            if (stop) return;
            put_le32(line.data() + 4, seq);
            send_line(index, line);
        }
    };

    RunResult r;
    double cpu0 = cpu_seconds();
    auto t0 = Clock::now();
    std::vector<std::thread> senders;
    for (int i = 0; i < n; ++i) senders.emplace_back(sender, i);
    uint64_t want = uint64_t(n) * uint64_t(n - 1) * lines, last = 0;
    auto last_move = Clock::now();
    uint64_t got = 0;
    for (;;) {
        got = 0;
        for (int t = 0; t < n; ++t)
            for (int s = 0; s < n; ++s) got += tallies[size_t(t)]->delivered[s].load();
        if (got == want) break;
        if (got != last) last_move = Clock::now(), last = got;
        if (Clock::now() - last_move > std::chrono::seconds(10)) {
            std::printf("stalled at %llu of %llu lines\n", (unsigned long long)got,
                        (unsigned long long)want);
            int shown = 0;
            for (int t = 0; t < n; ++t)
                for (int s = 0; s < n; ++s)
                    if (t != s && tallies[size_t(t)]->delivered[s].load() < lines && shown++ < 20)
                        std::printf("  player %d has %u lines of player %d\n", t,
                                    tallies[size_t(t)]->delivered[s].load(), s);
            stop = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    r.seconds = ms_since(t0) / 1000.0;
    r.cpu_seconds = cpu_seconds() - cpu0;
    for (auto& t : senders) t.join();
    r.complete = got == want;
    r.delivered = double(got);
    for (auto* t : tallies) r.faults += t->faults.load();
    return r;
}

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

struct EngineRun {
    RunResult run;
    double last_join_ms = 0, last_known_ms = 0;
};

EngineRun run_engine(uint32_t lines) {
    uint16_t port = free_udp_port();
    EngineRun e;
    // Players join one after the other, as users would.
    for (int i = 0; i < players_n; ++i) {
        auto t0 = Clock::now();
        e.last_join_ms = join(i, port);
        // Every earlier player hears of the newcomer before the next one comes.
        if (!wait_until(
                [&] {
                    for (int k = 0; k < i; ++k)
                        if (players[size_t(k)]->creates.load() < i - k) return false;
                    return true;
                },
                std::chrono::seconds(30)))
            die("player " + std::to_string(i) + " was not announced to everybody");
        e.last_known_ms = ms_since(t0);
    }

    std::vector<Tally*> tallies;
    for (auto& p : players) tallies.push_back(&p->tally);
    std::atomic<bool> stop{false};
    e.run = run_mesh(
        tallies, lines,
        [](int index, const std::vector<uint8_t>& line) {
            Player& me = *players[size_t(index)];
            check(me.engine->send(me.id, net::DPID_ALLPLAYERS, 0, line.data(), kLineSize), "send");
        },
        stop);

    int destroys = 0;
    for (auto& p : players) destroys += p->destroys.load();
    if (destroys) std::printf("%d destroy messages: players were dropped\n", destroys);
    for (auto& p : players) p->engine->close();
    for (auto& p : players) {
        p->event->close();
        p->receiver.join();
    }
    players.clear();
    return e;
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

RunResult run_zeromq(uint32_t lines, bool curve) {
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
    // A publisher drops lines for subscribers not connected yet: wait for every subscription.
    for (auto& n : nodes)
        for (int k = 1; k < players_n; ++k) {
            uint8_t msg[8];
            zcheck(zmq_recv(n->pub, msg, sizeof msg, 0) >= 1 && msg[0] == 1, "subscription");
        }

    std::atomic<bool> stop{false};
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
    RunResult r = run_mesh(
        tallies, lines,
        [&](int index, const std::vector<uint8_t>& line) {
            zcheck(zmq_send(nodes[size_t(index)]->pub, line.data(), line.size(), 0) ==
                       int(line.size()),
                   "zmq_send");
        },
        stop);
    done = true;
    for (auto& n : nodes) {
        n->receiver.join();
        zmq_close(n->pub);
        zmq_close(n->sub);
        zmq_ctx_term(n->context);
    }
    return r;
}

bool report_failure(const char* who, const RunResult& r) {
    if (r.complete && r.faults == 0) return false;
    std::printf("%s FAILED: %s, %d lines out of order or from the wrong sender\n", who,
                r.complete ? "every line arrived" : "lines missing", r.faults);
    if (!first_fault.empty()) std::printf("first: %s\n", first_fault.c_str());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    uint32_t lines = argc > 1 ? uint32_t(std::atoi(argv[1])) : 1000;
    if (lines == 0) lines = 1000;
    if (argc > 2) players_n = std::clamp(std::atoi(argv[2]), 2, kMaxPlayers);

    EngineRun e = run_engine(lines);
    if (report_failure("engine", e.run)) return 1;
    if (argc > 3 && std::string(argv[3]) == "--engine") {
        std::printf("engine: %.0f lines per second, %.2f us CPU per line\n", e.run.per_second(),
                    e.run.cpu_us_per_line());
        return 0;
    }
    RunResult z = run_zeromq(lines, false);
    if (report_failure("ZeroMQ", z)) return 1;
    RunResult c = run_zeromq(lines, true);
    if (report_failure("ZeroMQ CURVE", c)) return 1;

    std::printf(
        "%d players, %u lines of %u bytes each from every player, all in each sender's "
        "order\n",
        players_n, lines, kLineSize);
    std::printf("%-34s %14s %14s %14s\n", "", "engine", "ZeroMQ mesh", "ZeroMQ CURVE");
    std::printf("%-34s %14.0f %14.0f %14.0f\n", "lines delivered per second", e.run.per_second(),
                z.per_second(), c.per_second());
    std::printf("%-34s %14.2f %14.2f %14.2f\n", "CPU per delivered line (us)",
                e.run.cpu_us_per_line(), z.cpu_us_per_line(), c.cpu_us_per_line());
    std::printf("%-34s %14.2f %14.2f %14.2f\n", "seconds for all lines", e.run.seconds, z.seconds,
                c.seconds);
    std::printf("last player: joined in %.1f ms (target 500 ms), known to all after %.1f ms\n",
                e.last_join_ms, e.last_known_ms);
    std::printf("fan-out N=%d throughput ratio to ZeroMQ: %.2f\n", players_n,
                e.run.per_second() / z.per_second());
    std::printf("fan-out N=%d CPU per line ratio to ZeroMQ: %.2f\n", players_n,
                e.run.cpu_us_per_line() / z.cpu_us_per_line());
    std::printf("fan-out N=%d throughput ratio to ZeroMQ CURVE: %.2f\n", players_n,
                e.run.per_second() / c.per_second());
    std::printf("fan-out N=%d CPU per line ratio to ZeroMQ CURVE: %.2f\n", players_n,
                e.run.cpu_us_per_line() / c.cpu_us_per_line());
    return 0;
}
