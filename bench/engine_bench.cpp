// Round-trip time of one 308-byte chat packet between two engines on loopback, beside a raw
// TCP ping-pong of the same size (two threads, blocking sockets, TCP_NODELAY) in the same run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/config.h"
#include "net/engine.h"
#include "bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kPacketSize = 308;
constexpr int kWarmup = 500;

struct Percentiles {
    double p50_us = 0;
    double p99_us = 0;
};

Percentiles percentiles(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, size_t(q * double(v.size())))]; };
    return {at(0.50), at(0.99)};
}


// --- raw TCP baseline -------------------------------------------------------------------------

void set_nodelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool read_exact(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t got = ::read(fd, p, n);
        if (got <= 0) return false;
        p += got;
        n -= size_t(got);
    }
    return true;
}

bool write_exact(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t put = ::write(fd, p, n);
        if (put <= 0) return false;
        p += put;
        n -= size_t(put);
    }
    return true;
}

std::vector<double> raw_tcp_rtts(int rounds) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        die("raw listener");

    std::thread echo([listener] {
        int fd = ::accept(listener, nullptr, nullptr);
        set_nodelay(fd);
        std::array<uint8_t, kPacketSize> buf{};
        while (read_exact(fd, buf.data(), buf.size()) && write_exact(fd, buf.data(), buf.size())) {
        }
        ::close(fd);
    });

    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("raw connect");
    set_nodelay(fd);
    std::array<uint8_t, kPacketSize> out{}, in{};
    std::vector<double> rtts;
    rtts.reserve(size_t(rounds));
    for (int i = 0; i < kWarmup + rounds; ++i) {
        out[0] = uint8_t(i);
        auto t0 = Clock::now();
        if (!write_exact(fd, out.data(), out.size()) || !read_exact(fd, in.data(), in.size()))
            die("raw ping-pong");
        auto t1 = Clock::now();
        if (in[0] != out[0]) die("raw echo mismatch");
        if (i >= kWarmup)
            rtts.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    ::close(fd);
    echo.join();
    ::close(listener);
    return rtts;
}

// --- through the engine ------------------------------------------------------------------------

std::unique_ptr<net::Engine> local_engine(uint16_t discovery_port) {
    net::EngineConfig config;
    config.discovery_port = discovery_port;
    auto engine = net::make_engine(config);
    if (!engine) die("make_engine");
    // The last provider is the one for this computer only.
    std::vector<uint8_t> connection;
    engine->enum_connections([&](const net::Provider& p) {
        connection = p.connection;
        return true;
    });
    check(engine->initialize_connection(connection, 0), "initialize_connection");
    return engine;
}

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
    desc.application = net::kQuilloApplication;
    desc.max_players = 50;
    desc.name = "Quillo:Ver1.2";
    return desc;
}

std::vector<double> engine_rtts(int rounds) {
    uint16_t port = free_udp_port();
    auto host = local_engine(port);
    check(host->open(chat_session(), net::DPOPEN_CREATE), "open create");
    auto host_event = std::make_shared<net::AutoResetEvent>();
    net::Dpid host_id = 0;
    check(host->create_player(&host_id, "player", host_event, nullptr, 0, 0), "create_player");

    auto guest = local_engine(port);
    std::optional<net::SessionDesc> found;
    net::SessionDesc want;
    want.application = net::kQuilloApplication;
    check(guest->enum_sessions(
              want, 0,
              [&](const net::SessionDesc* d, uint32_t) {
                  if (d) found = *d;
                  return !d;
              },
              net::DPENUMSESSIONS_AVAILABLE),
          "enum_sessions");
    if (!found) die("no session found");
    check(guest->open(*found, net::DPOPEN_JOIN), "open join");
    auto guest_event = std::make_shared<net::AutoResetEvent>();
    net::Dpid guest_id = 0;
    check(guest->create_player(&guest_id, "player", guest_event, nullptr, 0, 0), "create_player");

    // The host hears of the guest through its create message before anything is sent.
    {
        std::vector<uint8_t> buf;
        net::Dpid from = 0;
        bool seen = false;
        while (!seen) {
            while (!seen && receive_one(*host, &from, buf))
                seen = from == net::DPID_SYSMSG && buf.size() >= 12 &&
                       buf[0] == net::DPSYS_CREATEPLAYERORGROUP;
            if (!seen && !host_event->wait_for(std::chrono::seconds(10)))
                die("the host never saw the guest");
        }
    }

    // The guest's receive thread answers every packet it gets.
    std::thread echo([&] {
        std::vector<uint8_t> buf;
        while (wait_player_message(*guest, *guest_event, buf))
            check(guest->send(guest_id, net::DPID_ALLPLAYERS, 0, buf.data(), uint32_t(buf.size())),
                  "guest send");
    });

    std::vector<uint8_t> out(kPacketSize), in;
    std::vector<double> rtts;
    rtts.reserve(size_t(rounds));
    for (int i = 0; i < kWarmup + rounds; ++i) {
        out[0] = uint8_t(i);
        auto t0 = Clock::now();
        check(host->send(host_id, net::DPID_ALLPLAYERS, 0, out.data(), kPacketSize), "host send");
        if (!wait_player_message(*host, *host_event, in)) die("host event closed");
        auto t1 = Clock::now();
        if (in.size() != kPacketSize || in[0] != out[0]) die("engine echo mismatch");
        if (i >= kWarmup)
            rtts.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    guest_event->close();
    echo.join();
    guest->close();
    host->close();
    return rtts;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 5000;
    if (rounds <= 0) rounds = 5000;

    Percentiles raw = percentiles(raw_tcp_rtts(rounds));
    Percentiles eng = percentiles(engine_rtts(rounds));

    std::printf("%d round trips of %u bytes on loopback after %d warm-up\n", rounds, kPacketSize,
                kWarmup);
    std::printf("raw TCP  RTT p50 %8.1f us  p99 %8.1f us\n", raw.p50_us, raw.p99_us);
    std::printf("engine   RTT p50 %8.1f us  p99 %8.1f us\n", eng.p50_us, eng.p99_us);
    std::printf("engine/raw RTT p50 ratio: %.2f\n", eng.p50_us / raw.p50_us);
    return 0;
}
