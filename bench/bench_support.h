#pragma once
// What the engine benchmarks share: ending with a message when a step fails, and a search
// port of their own so that a benchmark never meets another program's sessions.
#include <arpa/inet.h>
#include <errno.h>  // program_invocation_short_name
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "net/results.h"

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

// A UDP port that is free on loopback right now.
inline uint16_t free_udp_port() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}
