// Round-trip time of one 308-byte chat packet between two engines on loopback, beside a raw
// TCP ping-pong of the same size (two threads, blocking sockets, TCP_NODELAY) in the same run.
//
// Where the scheduler puts the threads moves both figures more than anything the code does:
// two raw threads that happen to share a CPU answer twice as fast as two on different CPUs.
// So every thread gets a CPU of its own, the same for both sides (the senders on the first,
// the answering threads on the second, the two engines' I/O threads on the third and fourth),
// and both ping-pongs run in alternating blocks over the same stretch of time.
// Then the same again with the threads left to the scheduler, as the chat runs.
// `engine_bench [rounds] [--free]`: --free runs the second part only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "chat/chat_engine.h"
#include "net/config.h"
#include "net/engine.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kPacketSize = 308;
constexpr int kWarmup = 500;
constexpr int kBlock = 250;

struct Percentiles {
    double p50_us = 0;
    double p99_us = 0;
};

Percentiles percentiles(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, size_t(q * double(v.size())))]; };
    return {at(0.50), at(0.99)};
}

constexpr int kCpusUsed = 4;
bool g_pin = true;

int allowed_cpus() {
    cpu_set_t allowed;
    return sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 0;
}

// Puts the calling thread (and the threads it starts from now on) on the n-th CPU this
// process may use; false when not pinning or there are not that many.
bool pin_to(int n) {
    if (!g_pin) return false;
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed) || n-- > 0) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        return pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
    }
    return false;
}

// --- raw TCP baseline -------------------------------------------------------------------------

void set_nodelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A blocking TCP pair on loopback whose far end echoes every packet from its own thread.
class RawPingPong {
  public:
    RawPingPong() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            die("raw listener");
        pin_to(1);
        echo_ = std::thread([this] {
            int fd = ::accept(listener_, nullptr, nullptr);
            set_nodelay(fd);
            std::array<uint8_t, kPacketSize> buf{};
            while (read_exact(fd, buf.data(), buf.size()) &&
                   write_exact(fd, buf.data(), buf.size())) {
            }
            ::close(fd);
        });
        pin_to(0);
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            die("raw connect");
        set_nodelay(fd_);
    }
    ~RawPingPong() {
        ::close(fd_);
        echo_.join();
        ::close(listener_);
    }

    // One round trip, in microseconds.
    double round_trip(uint8_t mark) {
        out_[0] = mark;
        auto t0 = Clock::now();
        if (!write_exact(fd_, out_.data(), out_.size()) || !read_exact(fd_, in_.data(), in_.size()))
            die("raw ping-pong");
        auto t1 = Clock::now();
        if (in_[0] != mark) die("raw echo mismatch");
        return std::chrono::duration<double, std::micro>(t1 - t0).count();
    }

  private:
    int listener_ = -1;
    int fd_ = -1;
    std::thread echo_;
    std::array<uint8_t, kPacketSize> out_{}, in_{};
};

// --- through the engine ------------------------------------------------------------------------

// Takes the next message out with the two-call receive; false when the queue is empty.
bool receive_one(net::Engine& e, net::Dpid* from, std::vector<uint8_t>& buf) {
    net::Dpid to = 0;
    uint32_t size = 0;
    if (e.receive(from, &to, net::DPRECEIVE_ALL, nullptr, &size) != net::DPERR_BUFFERTOOSMALL)
        return false;
    buf.resize(size);
    check(e.receive(from, &to, net::DPRECEIVE_ALL, buf.data(), &size), "receive");
    buf.resize(size);
    return true;
}

// Waits on the player's event until a player message (not a system message) arrives.
bool wait_player_message(net::Engine& e, net::AutoResetEvent& event, std::vector<uint8_t>& buf) {
    for (;;) {
        net::Dpid from = 0;
        while (receive_one(e, &from, buf))
            if (from != net::DPID_SYSMSG) return true;
        if (!event.wait()) return false;
    }
}

net::SessionDesc chat_session() {
    net::SessionDesc desc;
    desc.flags = net::DPSESSION_MIGRATEHOST | net::DPSESSION_KEEPALIVE;
    desc.application = kQuilloApplication;
    desc.max_players = 50;
    desc.name = "Quillo:Ver1.2";
    return desc;
}

// Two engines in one session on this computer; the guest's receive thread answers every
// packet it gets.
class EnginePingPong {
  public:
    EnginePingPong() {
        uint16_t port = free_udp_port();
        pin_to(2);  // the host engine's I/O thread
        host_ = engine_on_this_computer(port);
        check(host_->open(chat_session(), net::DPOPEN_CREATE), "open create");
        check(host_->create_player(&host_id_, "player", host_event_, nullptr, 0, 0),
              "create_player");

        pin_to(3);  // the guest engine's I/O thread
        guest_ = engine_on_this_computer(port);
        pin_to(0);
        std::optional<net::SessionDesc> found;
        net::SessionDesc want;
        want.application = kQuilloApplication;
        check(guest_->enum_sessions(
                  want, 0,
                  [&](const net::SessionDesc* d, uint32_t) {
                      if (d) found = *d;
                      return !d;
                  },
                  net::DPENUMSESSIONS_AVAILABLE),
              "enum_sessions");
        if (!found) die("no session found");
        check(guest_->open(*found, net::DPOPEN_JOIN), "open join");
        check(guest_->create_player(&guest_id_, "player", guest_event_, nullptr, 0, 0),
              "create_player");

        // The host hears of the guest through its create message before anything is sent.
        std::vector<uint8_t> buf;
        net::Dpid from = 0;
        bool seen = false;
        while (!seen) {
            while (!seen && receive_one(*host_, &from, buf))
                seen = from == net::DPID_SYSMSG && buf.size() >= 12 &&
                       buf[0] == net::DPSYS_CREATEPLAYERORGROUP;
            if (!seen && !host_event_->wait_for(std::chrono::seconds(10)))
                die("the host never saw the guest");
        }

        pin_to(1);
        echo_ = std::thread([this] {
            std::vector<uint8_t> buf;
            while (wait_player_message(*guest_, *guest_event_, buf))
                check(guest_->send(guest_id_, net::DPID_ALLPLAYERS, 0, buf.data(),
                                   uint32_t(buf.size())),
                      "guest send");
        });
        pin_to(0);
    }
    ~EnginePingPong() {
        guest_event_->close();
        echo_.join();
        guest_->close();
        host_->close();
    }

    // One round trip: send, event, two-call receive, answer; in microseconds.
    double round_trip(uint8_t mark) {
        out_[0] = mark;
        auto t0 = Clock::now();
        check(host_->send(host_id_, net::DPID_ALLPLAYERS, 0, out_.data(), kPacketSize),
              "host send");
        if (!wait_player_message(*host_, *host_event_, in_)) die("host event closed");
        auto t1 = Clock::now();
        if (in_.size() != kPacketSize || in_[0] != mark) die("engine echo mismatch");
        return std::chrono::duration<double, std::micro>(t1 - t0).count();
    }

  private:
    std::unique_ptr<net::Engine> host_, guest_;
    std::shared_ptr<net::AutoResetEvent> host_event_ = std::make_shared<net::AutoResetEvent>();
    std::shared_ptr<net::AutoResetEvent> guest_event_ = std::make_shared<net::AutoResetEvent>();
    net::Dpid host_id_ = 0, guest_id_ = 0;
    std::thread echo_;
    std::vector<uint8_t> out_ = std::vector<uint8_t>(kPacketSize), in_;
};

// Both run in alternating blocks over the same stretch of time, so that whatever else the
// machine does weighs on both alike.
struct Pass {
    Percentiles raw, engine;
};

Pass measure(int rounds) {
    RawPingPong raw;
    EnginePingPong engine;
    for (int i = 0; i < kWarmup; ++i) {
        raw.round_trip(uint8_t(i));
        engine.round_trip(uint8_t(i));
    }
    std::vector<double> raw_rtts, engine_rtts;
    for (int done = 0; done < rounds; done += kBlock) {
        int n = std::min(kBlock, rounds - done);
        for (int i = 0; i < n; ++i) raw_rtts.push_back(raw.round_trip(uint8_t(i)));
        for (int i = 0; i < n; ++i) engine_rtts.push_back(engine.round_trip(uint8_t(i)));
    }
    return {percentiles(raw_rtts), percentiles(engine_rtts)};
}

void print_pass(const char* how, const Pass& p) {
    std::printf("%s:\n", how);
    std::printf("  raw TCP  RTT p50 %8.1f us  p99 %8.1f us\n", p.raw.p50_us, p.raw.p99_us);
    std::printf("  engine   RTT p50 %8.1f us  p99 %8.1f us\n", p.engine.p50_us, p.engine.p99_us);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5000;
    bool free_only = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--free")
            free_only = true;
        else if (std::atoi(argv[i]) > 0)
            rounds = std::atoi(argv[i]);
    }
    cpu_set_t all;
    if (sched_getaffinity(0, sizeof all, &all) != 0) die("sched_getaffinity");

    std::printf("%d round trips of %u bytes on loopback after %d warm-up, in blocks of %d\n",
                rounds, kPacketSize, kWarmup, kBlock);
    std::optional<Pass> pinned;
    if (!free_only && allowed_cpus() >= kCpusUsed) {
        pinned = measure(rounds);
        print_pass("one CPU per thread", *pinned);
    }
    // Then the same with the threads left to the scheduler, as the chat runs.
    g_pin = false;
    pthread_setaffinity_np(pthread_self(), sizeof all, &all);
    Pass free = measure(rounds);
    print_pass("threads left to the scheduler", free);
    std::printf("unpinned engine/raw RTT p50 ratio: %.2f\n", free.engine.p50_us / free.raw.p50_us);
    if (pinned)
        std::printf("engine/raw RTT p50 ratio: %.2f\n", pinned->engine.p50_us / pinned->raw.p50_us);
    return 0;
}
