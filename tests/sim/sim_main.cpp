// session_sim: runs the session simulator.
//   session_sim --seed N [--row NAME] [--trace]   one schedule, replayed exactly
//   session_sim --swarm --seconds T [--first N] [--step K] [--last M]
//       schedules drawn from seeds N, N+K, N+2K, ... for T seconds (or up to seed M, when
//       given, however long that takes); each one that breaks a
//       promise prints the command that replays it. --plain: five players on a
//       quiet network instead, for the rate.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "simulator.h"

namespace {

int one(const sim::Scenario& s, uint64_t seed, bool trace, const std::string& row) {
    auto out = sim::run(s, seed, trace);
    if (trace) std::fputs(out.trace.c_str(), stdout);
    std::printf("%s seed %llu: %s, %llu events, %llu lines sent, %llu delivered, %llu views\n",
                row.empty() ? "swarm" : row.c_str(), static_cast<unsigned long long>(seed),
                out.ok ? "ok" : out.violation.c_str(), static_cast<unsigned long long>(out.events),
                static_cast<unsigned long long>(out.lines_sent),
                static_cast<unsigned long long>(out.lines_delivered),
                static_cast<unsigned long long>(out.views_installed));
    return out.ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t seed = 1, first = 1, step = 1, last = 0;
    double seconds = 0;
    bool swarm = false, trace = false, plain = false;
    std::string row;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&] { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--seed")
            seed = std::strtoull(value(), nullptr, 10);
        else if (a == "--first")
            first = std::strtoull(value(), nullptr, 10);
        else if (a == "--step")
            step = std::strtoull(value(), nullptr, 10);
        else if (a == "--last")
            last = std::strtoull(value(), nullptr, 10);
        else if (a == "--seconds")
            seconds = std::atof(value());
        else if (a == "--row")
            row = value();
        else if (a == "--swarm")
            swarm = true;
        else if (a == "--plain")
            plain = true;
        else if (a == "--trace")
            trace = true;
        else {
            std::fprintf(stderr,
                         "usage: %s --seed N [--row NAME] [--trace] | --swarm --seconds T "
                         "[--first N] [--step K] [--last M] [--plain]\n",
                         argv[0]);
            return 2;
        }
    }
    if (!swarm) {
        if (row.empty()) return one(sim::swarm(seed), seed, trace, "");
        for (const auto& s : sim::table())
            if (s.name == row) return one(s, seed, trace, row);
        std::fprintf(stderr, "no row %s\n", row.c_str());
        return 2;
    }
    auto start = std::chrono::steady_clock::now();
    uint64_t runs = 0, events = 0, violations = 0;
    for (uint64_t s = first; last == 0 || s <= last; s += step) {
        // --plain: five players, twenty seconds, no faults: the rate to compare with.
        auto out = sim::run(plain ? sim::plain() : sim::swarm(s), s);
        ++runs;
        events += out.events;
        if (!out.ok) {
            ++violations;
            std::printf("FAILED seed %llu: %s\nreplay: session_sim --seed %llu --trace\n",
                        static_cast<unsigned long long>(s), out.violation.c_str(),
                        static_cast<unsigned long long>(s));
        }
        double spent =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (last ? s + step > last : spent >= seconds) {
            std::printf("runs %llu seconds %.1f per_second %.0f events %llu violations %llu\n",
                        static_cast<unsigned long long>(runs), spent, runs / spent,
                        static_cast<unsigned long long>(events),
                        static_cast<unsigned long long>(violations));
            return violations ? 1 : 0;
        }
    }
}
