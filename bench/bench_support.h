#pragma once
// What the engine benchmarks share: ending with a message when a step fails, and a search
// port of their own so that a benchmark never meets another program's sessions.
#include <errno.h>  // program_invocation_short_name

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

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
