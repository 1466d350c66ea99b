#pragma once
// What the engine benchmarks share: ending with a message when a step fails, a search port of
// their own so that a benchmark never meets another program's sessions, and whole reads and
// writes on blocking sockets.
#include <errno.h>  // program_invocation_short_name
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/config.h"
#include "net/engine.h"
#include "net/results.h"
#include "tests/support/free_port.h"

[[noreturn]] inline void die(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
    std::exit(1);
}

inline void check(net::HResult r, const char* what) {
    if (net::failed(r)) {
        char b[32];
        std::snprintf(b, sizeof b, " failed: 0x%08X", uint32_t(r));
        die(what + std::string(b));
    }
}

// Moves all n bytes with `step` (read or write of a blocking descriptor); false when the
// descriptor ends or fails first.
template <typename Byte, typename Step>
bool all_bytes(int fd, Byte* p, std::size_t n, Step step) {
    while (n > 0) {
        const ssize_t done = step(fd, p, n);
        if (done <= 0) return false;
        p += done;
        n -= std::size_t(done);
    }
    return true;
}

inline bool read_exact(int fd, uint8_t* p, std::size_t n) { return all_bytes(fd, p, n, ::read); }

inline bool write_exact(int fd, const uint8_t* p, std::size_t n) {
    return all_bytes(fd, p, n, ::write);
}

// An engine on the provider for this computer only, searching on `port`.
inline std::unique_ptr<net::Engine> engine_on_this_computer(uint16_t port) {
    net::EngineConfig config;
    config.discovery_port = port;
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

// The first session of `application` that a search finds.
inline net::SessionDesc find_session(net::Engine& engine, const net::Guid& application) {
    net::SessionDesc want;
    want.application = application;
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
