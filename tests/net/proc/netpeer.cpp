// A tiny session member for tests across processes: creates or joins a session, prints every
// event on stdout, one line each, and obeys commands on stdin.
//
//   netpeer [--provider local|tcp] [--port N] [--host TEXT] [--search-ms N]
//           create|join|search|survey
//
// "search" is no player: it searches as the chat does (every session the search lists, until
// its final time-out call), prints what it heard and ends.
// "survey" is no player: for --search-ms it sends a session search to the IPv4 address --host
// (a LAN's broadcast address) every search repeat and prints every answer as it comes, with no
// merging of answers that name one session, then "done".
//
// Every output line starts with the monotonic clock in microseconds (the same clock in every
// process of the machine, so a test can time events against its own actions):
//   <t_us> found <ms since the search began>        join: the first session found
//   <t_us> ready <own id>                           player created
//   <t_us> create <id> | destroy <id> | host | sys <type>
//   <t_us> msg <from> <text>
//   <t_us> players <id>...                          answer to "players"
//   <t_us> unlisted <result>                        "players" failed (the session is lost)
//   <t_us> session <instance> <address> <ms>        search: one session listed, ms after
//                                                   the search began
//   <t_us> timedout                                 search: the final time-out call
//   <t_us> searched <ms> <sessions>                 search: it returned, after ms
//   <t_us> answer <instance> <address> <port>       survey: one host's answer
//   <t_us> unsent <result>                          a send failed; the peer goes on
//   <t_us> error <what> <result>                    then exit 2
//   <t_us> trace <text>                             the engine's word on who is in and why
//   <t_us> reach <text>...                          answer to "reach": what friends type into
//                                                   the host box, best first
// Commands: "send <text>" (to all players), "players", "reach", "quit" (also on end of input).
#include <asio.hpp>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/config.h"
#include "net/discovery.h"
#include "net/engine.h"
#include "net/timings.h"
#include "tests/net/test_session.h"

namespace {

std::mutex out_mutex;

void say(const char* fmt, ...) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::steady_clock::now().time_since_epoch())
                  .count();
    std::lock_guard lock(out_mutex);
    std::printf("%lld ", static_cast<long long>(us));
    va_list args;
    va_start(args, fmt);
    std::vprintf(fmt, args);
    va_end(args);
    std::printf("\n");
    std::fflush(stdout);
}

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void check(net::HResult r, const char* what) {
    if (net::failed(r)) {
        say("error %s 0x%08X", what, static_cast<uint32_t>(r));
        std::_Exit(2);
    }
}

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

// The receive thread: the two-call receive after every signal, as the chat does it.
void receive_loop(net::Engine& engine, std::shared_ptr<net::AutoResetEvent> event) {
    std::vector<uint8_t> buf;
    while (event->wait()) {
        for (;;) {
            net::Dpid from = 0, to = 0;
            uint32_t size = 0;
            if (engine.receive(&from, &to, net::DPRECEIVE_ALL, nullptr, &size) !=
                net::DPERR_BUFFERTOOSMALL)
                break;
            buf.assign(size, 0);
            if (net::failed(engine.receive(&from, &to, net::DPRECEIVE_ALL, buf.data(), &size)))
                break;
            buf.resize(size);
            if (from != net::DPID_SYSMSG) {
                say("msg %u %s", from, std::string(buf.begin(), buf.end()).c_str());
                continue;
            }
            uint32_t type = buf.size() >= 4 ? le32(buf, 0) : 0;
            if (type == net::DPSYS_CREATEPLAYERORGROUP && buf.size() >= 12)
                say("create %u", le32(buf, 8));
            else if (type == net::DPSYS_DESTROYPLAYERORGROUP && buf.size() >= 12)
                say("destroy %u", le32(buf, 8));
            else if (type == net::DPSYS_HOST)
                say("host");
            else
                say("sys %u", type);
        }
    }
}

// Every answer to a search, one line each, for `ms` milliseconds.
void survey(const std::string& address, uint16_t port, uint32_t ms) {
    using asio::ip::udp;
    asio::io_context io;
    udp::socket socket(io, udp::endpoint(udp::v4(), 0));
    socket.set_option(asio::socket_base::broadcast(true));
    const auto request = net::testing::test_request(0x5eed);
    auto datagram = net::encode_request(request);
    asio::error_code bad;
    udp::endpoint all(asio::ip::make_address_v4(address, bad), port);
    if (bad) {
        say("error address 0");
        return;
    }
    std::array<uint8_t, net::kMaxDatagramBytes> buf;
    udp::endpoint from;
    std::function<void()> receive = [&] {
        socket.async_receive_from(asio::buffer(buf), from, [&](asio::error_code ec, size_t n) {
            if (ec) return;
            auto reply =
                net::decode_reply(std::span(buf.data(), n), net::testing::test_search_keys());
            if (reply && reply->nonce == request.nonce)
                say("answer %s %s %u", reply->instance.str().c_str(),
                    from.address().to_string().c_str(), reply->port);
            receive();
        });
    };
    receive();
    asio::steady_timer repeat(io);
    std::function<void()> send = [&] {
        asio::error_code ec;
        socket.send_to(asio::buffer(datagram), all, 0, ec);
        repeat.expires_after(net::kSearchRepeat);
        repeat.async_wait([&](asio::error_code e) {
            if (!e) send();
        });
    };
    send();
    io.run_for(std::chrono::milliseconds(ms));
    say("done");
}

struct Options {
    std::string provider = "local";
    std::optional<uint16_t> port;
    std::string host;
    uint32_t search_ms = 0;
    std::string mode;
    net::Guid application = net::testing::kTestApplication;
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: netpeer [--provider local|tcp] [--port N] [--host TEXT] "
                 "[--search-ms N] [--application GUID] create|join|search|survey\n");
    std::exit(64);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (a == "--provider")
            o.provider = value();
        else if (a == "--port")
            o.port = static_cast<uint16_t>(std::stoul(value()));
        else if (a == "--host")
            o.host = value();
        else if (a == "--search-ms")
            o.search_ms = static_cast<uint32_t>(std::stoul(value()));
        else if (a == "--application")
            o.application = net::Guid::parse(value()).value_or(o.application);
        else if (a == "create" || a == "join" || a == "search" || a == "survey")
            o.mode = a;
        else
            usage();
    }
    if (o.mode.empty() || (o.provider != "local" && o.provider != "tcp")) usage();
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt = parse(argc, argv);
    if (opt.mode == "survey") {
        survey(opt.host, opt.port.value_or(net::kDiscoveryPort), opt.search_ms);
        return 0;
    }

    net::EngineConfig config;
    if (opt.port) config.discovery_port = *opt.port;
    config.max_players = net::testing::kTestMaxPlayers;
    // Why the session changed, beside what the application saw, for a failing test's report.
    config.trace = [](const std::string& line) { say("trace %s", line.c_str()); };
    auto engine = net::make_engine(config);
    if (!engine) {
        say("error make_engine 0");
        return 2;
    }

    // The providers come as "TCP/IP" first and "this computer" second.
    std::vector<std::vector<uint8_t>> providers;
    check(engine->enum_connections([&](const net::Provider& p) {
        providers.push_back(p.connection);
        return true;
    }),
          "enum_connections");
    size_t index = opt.provider == "tcp" ? 0 : 1;
    if (providers.size() <= index) {
        say("error provider 0");
        return 2;
    }
    check(engine->initialize_connection(providers[index], 0), "initialize_connection");
    engine->set_address_prompt([&] { return std::optional<std::string>(opt.host); });

    if (opt.mode == "search") {
        net::SessionDesc want;
        want.application = opt.application;
        size_t listed = 0;
        bool timed_out = false;
        auto t0 = std::chrono::steady_clock::now();
        check(engine->enum_sessions(
                  want, opt.search_ms,
                  [&](const net::SessionDesc* d, uint32_t flags) {
                      if (flags & net::DPESC_TIMEDOUT) {
                          // Once only, and last.
                          say(timed_out || d ? "error timedout 0" : "timedout");
                          timed_out = true;
                          return false;
                      }
                      if (!d || timed_out) {
                          say("error listed 0");
                          return false;
                      }
                      ++listed;
                      say("session %s %s %.1f", d->instance.str().c_str(), d->host_address.c_str(),
                          ms_since(t0));
                      return true;
                  },
                  net::DPENUMSESSIONS_AVAILABLE),
              "enum_sessions");
        say("searched %.1f %zu", ms_since(t0), listed);
        return 0;
    }

    if (opt.mode == "create") {
        net::SessionDesc desc;
        desc.flags = net::DPSESSION_MIGRATEHOST | net::DPSESSION_KEEPALIVE;
        desc.application = opt.application;
        desc.max_players = 50;
        desc.name = "Quillo:Ver1.2";
        check(engine->open(desc, net::DPOPEN_CREATE), "open");
    } else {
        net::SessionDesc want;
        want.application = opt.application;
        std::optional<net::SessionDesc> found;
        auto t0 = std::chrono::steady_clock::now();
        check(engine->enum_sessions(
                  want, opt.search_ms,
                  [&](const net::SessionDesc* d, uint32_t) {
                      if (!d) return false;
                      found = *d;
                      auto ms = std::chrono::duration<double, std::milli>(
                                    std::chrono::steady_clock::now() - t0)
                                    .count();
                      say("found %.1f", ms);
                      return false;  // the first one will do
                  },
                  net::DPENUMSESSIONS_AVAILABLE),
              "enum_sessions");
        if (!found) check(net::DPERR_NOSESSIONS, "enum_sessions");
        check(engine->open(*found, net::DPOPEN_JOIN), "open");
    }

    auto event = std::make_shared<net::AutoResetEvent>();
    net::Dpid own = 0;
    check(engine->create_player(&own, "player", event, nullptr, 0, 0), "create_player");
    say("ready %u", own);
    std::thread receiver(receive_loop, std::ref(*engine), event);

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.rfind("send ", 0) == 0) {
            std::string text = line.substr(5);
            net::HResult r = engine->send(own, net::DPID_ALLPLAYERS, 0, text.data(),
                                          static_cast<uint32_t>(text.size()));
            // As in the chat, a failed send is reported and the program goes on.
            if (net::failed(r)) say("unsent 0x%08X", static_cast<uint32_t>(r));
        } else if (line == "players") {
            std::string ids;
            net::HResult r = engine->enum_players(
                [&](net::Dpid id, const std::string&) {
                    ids += " " + std::to_string(id);
                    return true;
                },
                0);
            if (net::failed(r))
                say("unlisted 0x%08X", static_cast<uint32_t>(r));
            else
                say("players%s", ids.c_str());
        } else if (line == "reach") {
            std::string texts;
            for (const auto& t : engine->host_box_addresses()) texts += " " + t;
            say("reach%s", texts.c_str());
        } else if (line == "quit") {
            break;
        }
    }
    engine->destroy_player(own);
    engine->close();
    event->close();
    receiver.join();
    engine.reset();
    say("bye");
    return 0;
}
