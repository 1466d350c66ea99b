// A full session of 50 players (50 engines in this process, on loopback): every player sends
// 1,000 chat-sized lines to all. Checks that each line reaches every other player, in each
// sender's order, and prints the throughput and how long the 50th player took to join.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
constexpr int kPlayers = 50;
constexpr uint32_t kLineSize = 308;
// Lines a sender may have in flight before every other player has taken them: the chat has no
// flow control of its own, but a benchmark that outruns its readers measures queueing only.
constexpr uint32_t kWindow = 256;


double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

struct Player {
    std::unique_ptr<net::Engine> engine;
    std::shared_ptr<net::AutoResetEvent> event = std::make_shared<net::AutoResetEvent>();
    net::Dpid id = 0;
    std::thread receiver;
    std::atomic<int> creates{0};   // create messages seen
    std::atomic<int> destroys{0};  // destroy messages seen: nobody should leave
    // Per sender index: lines taken so far (the next expected sequence number).
    std::unique_ptr<std::atomic<uint32_t>[]> delivered { new std::atomic<uint32_t>[ kPlayers ] };
    std::atomic<int> faults{0};
};

std::vector<std::unique_ptr<Player>> players;
std::atomic<bool> stop{false};  // a stalled run gives up
std::mutex fault_mutex;
std::string first_fault;

void note_fault(const std::string& what) {
    std::lock_guard lock(fault_mutex);
    if (first_fault.empty()) first_fault = what;
}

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
            uint32_t sender = size == kLineSize ? le32(buf.data()) : kPlayers;
            if (sender >= kPlayers || players[sender]->id != from ||
                le32(buf.data() + 4) != me.delivered[sender].load()) {
                ++me.faults;
                note_fault("player " + std::to_string(me.id) + " got " + std::to_string(size) +
                           " bytes from " + std::to_string(from) + " claiming sender " +
                           std::to_string(sender) + " line " +
                           std::to_string(size == kLineSize ? le32(buf.data() + 4) : 0) +
                           " when it expected line " +
                           std::to_string(sender < kPlayers ? me.delivered[sender].load() : 0));
                continue;
            }
            me.delivered[sender].fetch_add(1, std::memory_order_release);
        }
    }
}

std::unique_ptr<net::Engine> local_engine(uint16_t port) {
    net::EngineConfig config;
    config.discovery_port = port;
    config.max_players = kQuilloMaxPlayers;
    auto engine = net::make_engine(config);
    if (!engine) die("make_engine");
    // Providers: "TCP/IP" first, then the one for this computer only.
    std::vector<std::vector<uint8_t>> providers;
    engine->enum_connections([&](const net::Provider& p) {
        providers.push_back(p.connection);
        return true;
    });
    if (providers.size() < 2) die("no local provider");
    check(engine->initialize_connection(providers[1], 0), "initialize_connection");
    return engine;
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

net::SessionDesc search(net::Engine& engine) {
    net::SessionDesc want;
    want.application = kQuilloApplication;
    std::optional<net::SessionDesc> found;
    check(engine.enum_sessions(
              want, 0,
              [&](const net::SessionDesc* d, uint32_t) {
                  if (d) found = *d;
                  return false;  // the first one will do
              },
              net::DPENUMSESSIONS_AVAILABLE),
          "enum_sessions");
    if (!found) die("no session found");
    return *found;
}

// Adds player `index`; returns the milliseconds from open to the player's creation.
double join(int index, uint16_t port) {
    auto p = std::make_unique<Player>();
    for (int s = 0; s < kPlayers; ++s) p->delivered[s] = 0;
    p->engine = local_engine(port);
    Clock::time_point t0;
    if (index == 0) {
        net::SessionDesc desc;
        desc.flags = net::DPSESSION_MIGRATEHOST | net::DPSESSION_KEEPALIVE;
        desc.application = kQuilloApplication;
        desc.max_players = kPlayers;
        desc.name = "Quillo:Ver1.2";
        t0 = Clock::now();
        check(p->engine->open(desc, net::DPOPEN_CREATE), "open create");
    } else {
        net::SessionDesc found = search(*p->engine);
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

// Sends `lines` lines to all, never more than kWindow ahead of the slowest reader.
void send_loop(int index, uint32_t lines) {
    Player& me = *players[size_t(index)];
    std::vector<uint8_t> line(kLineSize, 'x');
    put_le32(line.data(), uint32_t(index));
    for (uint32_t seq = 0; seq < lines; ++seq) {
        for (;;) {
            uint32_t slowest = lines;
            for (int r = 0; r < kPlayers; ++r)
                if (r != index)
                    slowest = std::min(slowest, players[size_t(r)]->delivered[index].load(
                                                    std::memory_order_acquire));
            if (seq < slowest + kWindow || stop) break;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        put_le32(line.data() + 4, seq);
        check(me.engine->send(me.id, net::DPID_ALLPLAYERS, 0, line.data(), kLineSize), "send");
    }
}

}  // namespace

int main(int argc, char** argv) {
    uint32_t lines = argc > 1 ? uint32_t(std::atoi(argv[1])) : 1000;
    if (lines == 0) lines = 1000;
    uint16_t port = free_udp_port();

    // Players join one after the other, as users would.
    double last_join_ms = 0, last_known_ms = 0;
    for (int i = 0; i < kPlayers; ++i) {
        auto t0 = Clock::now();
        last_join_ms = join(i, port);
        // Every earlier player hears of the newcomer before the next one comes.
        if (!wait_until(
                [&] {
                    for (int k = 0; k < i; ++k)
                        if (players[size_t(k)]->creates.load() < i - k) return false;
                    return true;
                },
                std::chrono::seconds(30)))
            die("player " + std::to_string(i) + " was not announced to everybody");
        last_known_ms = ms_since(t0);
    }

    auto t_run = Clock::now();
    std::vector<std::thread> senders;
    for (int i = 0; i < kPlayers; ++i) senders.emplace_back(send_loop, i, lines);
    // Wait for every line everywhere; give up when nothing moves for a while.
    uint64_t want = uint64_t(kPlayers) * (kPlayers - 1) * lines, last = 0;
    auto last_move = Clock::now();
    bool all = false;
    while (!all) {
        uint64_t got = 0;
        for (int r = 0; r < kPlayers; ++r)
            for (int s = 0; s < kPlayers; ++s) got += players[size_t(r)]->delivered[s].load();
        all = got == want;
        if (got != last) last_move = Clock::now(), last = got;
        if (Clock::now() - last_move > std::chrono::seconds(10)) {
            std::printf("stalled at %llu of %llu lines\n", (unsigned long long)got,
                        (unsigned long long)want);
            int shown = 0;
            for (int r = 0; r < kPlayers; ++r)
                for (int s = 0; s < kPlayers; ++s)
                    if (r != s && players[size_t(r)]->delivered[s].load() < lines && shown++ < 20)
                        std::printf("  player %d has %u lines of player %d\n", r,
                                    players[size_t(r)]->delivered[s].load(), s);
            stop = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    double run_s = ms_since(t_run) / 1000.0;
    for (auto& t : senders) t.join();

    int faults = 0, destroys = 0;
    for (auto& p : players) faults += p->faults.load(), destroys += p->destroys.load();
    if (destroys) std::printf("%d destroy messages: players were dropped\n", destroys);
    for (auto& p : players) p->engine->close();
    for (auto& p : players) {
        p->event->close();
        p->receiver.join();
    }
    if (!all || faults != 0) {
        std::printf("FAILED: %s, %d lines out of order or from the wrong sender\n",
                    all ? "every line arrived" : "lines missing", faults);
        if (!first_fault.empty()) std::printf("first: %s\n", first_fault.c_str());
        return 1;
    }

    double delivered = double(kPlayers) * (kPlayers - 1) * lines;
    std::printf("%d players, %u lines of %u bytes each, all in each sender's order\n", kPlayers,
                lines, kLineSize);
    std::printf("throughput: %.0f lines delivered per second (%.0f lines in %.2f s)\n",
                delivered / run_s, delivered, run_s);
    std::printf("50th player: joined in %.1f ms (target 500 ms), known to all after %.1f ms\n",
                last_join_ms, last_known_ms);
    return 0;
}
