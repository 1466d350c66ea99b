// A join/leave flood against a host with one member: 60,000 raw clients join, take a player and
// leave, 50 from each loopback address (the most one address gets at once). Prints the heap the
// process holds after the flood beside what the removed ids alone would hold if they were kept
// for ever (an unbounded set, filled side by side with the same ids).
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

#include "bench_support.h"
#include "chat/chat_engine.h"
#include "net/frame.h"
#include "net/peer_engine.h"
#include "tests/support/sealed_socket.h"

namespace {

size_t heap_in_use() { return mallinfo2().uordblks; }

// One cycle from `source`: connect, join, take a player, leave. The player's id, or 0.
net::PlayerId cycle(uint32_t source, uint16_t port, const net::Guid& instance) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(source);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    net::PlayerId id = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return id;
    }
    net::testing::SealedSocket raw(fd);
    auto send = [&](net::FrameType type, const std::vector<uint8_t>& payload) {
        raw.send(net::encode_frame(type, payload));
    };
    send(net::FrameType::join, net::encode(net::JoinMsg{kQuilloApplication, instance, 1}));
    send(net::FrameType::player_request, net::encode(net::PlayerRequestMsg{"flood"}));
    auto ok = raw.read_frame();
    if (ok && ok->type == net::FrameType::join_ok) ok = raw.read_frame();
    if (ok && ok->type == net::FrameType::player_ok) id = net::decode_player_ok(ok->payload)->id;
    send(net::FrameType::leave, {});
    ::shutdown(fd, SHUT_WR);
    while (raw.read_frame()) {
    }
    return id;
}

std::unique_ptr<net::PeerEngine> engine(uint16_t discovery_port) {
    net::EngineConfig c;
    c.discovery_port = discovery_port;
    c.use_lan_interfaces = false;
    c.max_players = kQuilloMaxPlayers;
    auto e = std::make_unique<net::PeerEngine>(c);
    std::vector<uint8_t> local;
    e->enum_connections([&](const net::Provider& p) {
        local = p.connection;  // the last one: this computer only
        return true;
    });
    check(e->initialize_connection(local, 0), "initialize_connection");
    return e;
}

}  // namespace

int main(int argc, char** argv) {
    const int cycles = argc > 1 ? std::atoi(argv[1]) : 60000;
    const int per_address = int(kQuilloMaxPlayers);
    const uint16_t port = free_udp_port();

    auto host = engine(port);
    net::SessionDesc desc;
    desc.flags = net::DPSESSION_MIGRATEHOST | net::DPSESSION_KEEPALIVE;
    desc.application = kQuilloApplication;
    desc.name = "Quillo:Ver1.2";
    check(host->open(desc, net::DPOPEN_CREATE), "open create");
    auto host_event = std::make_shared<net::AutoResetEvent>();
    net::Dpid host_id = 0;
    check(host->create_player(&host_id, "host", host_event, nullptr, 0, 0), "create_player");
    auto member = engine(port);
    desc.instance = host->session_instance();
    desc.host_address = "127.0.0.1";
    desc.host_port = host->listen_port();
    check(member->open(desc, net::DPOPEN_JOIN), "open join");
    auto member_event = std::make_shared<net::AutoResetEvent>();
    net::Dpid member_id = 0;
    check(member->create_player(&member_id, "member", member_event, nullptr, 0, 0),
          "create_player");

    // Both players read what they hear, as the chat does.
    auto drain = [](net::Engine& e) {
        std::vector<uint8_t> buf(1024);
        for (;;) {
            net::Dpid from = 0, to = 0;
            uint32_t size = uint32_t(buf.size());
            if (e.receive(&from, &to, 0, buf.data(), &size) == net::DPERR_NOMESSAGES) return;
        }
    };

    std::vector<net::PlayerId> ids;
    ids.reserve(size_t(cycles));
    const int warm_up = 1000;
    size_t before = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < warm_up + cycles; ++i) {
        if (i == warm_up) {
            drain(*host);
            drain(*member);
            before = heap_in_use();
            t0 = std::chrono::steady_clock::now();
        }
        uint32_t source = 0x7F010000 + uint32_t(i / per_address);  // 127.1.x.y
        net::PlayerId id = cycle(source, host->listen_port(), host->session_instance());
        if (id != 0 && i >= warm_up) ids.push_back(id);
        if (i % 256 == 0) {
            drain(*host);
            drain(*member);
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    drain(*host);
    drain(*member);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double grown = (double(heap_in_use()) - double(before)) / 1024.0;
    // The baseline: the same ids in a set that never forgets, as the roster kept them.
    const size_t h0 = heap_in_use();
    const std::set<net::PlayerId> unbounded(ids.begin(), ids.end());
    const double baseline = double(heap_in_use() - h0) / 1024.0;
    std::printf("join/leave flood: %d cycles, %zu players, in %.1f s (%.0f a second)\n", cycles,
                ids.size(), seconds, cycles / seconds);
    std::printf(
        "heap grown: %+.1f KB (target under 1024 KB); removed ids never forgotten "
        "(baseline): %.1f KB; ratio %.3f\n",
        grown, baseline, grown / baseline);
    host->close();
    member->close();
    return grown < 1024 ? 0 : 1;
}
