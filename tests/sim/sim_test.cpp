// The simulator's fixed rows and seeds: what CI runs of it.
#include <gtest/gtest.h>

#include "simulator.h"

namespace sim {
namespace {

std::string report(const Scenario& s, uint64_t seed, const Outcome& out) {
    auto again = run(s, seed, true);
    return out.violation + "\nreplay: session_sim --seed " + std::to_string(seed) +
           (s.name == "swarm" ? "" : " --row " + s.name) + " --trace\n" + again.trace;
}

// Each row under a few seeds (timings and jitter differ).
TEST(Simulator, EveryRowKeepsThePromises) {
    for (const auto& s : table())
        for (uint64_t seed = 1; seed <= 20; ++seed) {
            auto out = run(s, seed);
            ASSERT_TRUE(out.ok) << s.name << ": " << report(s, seed, out);
            ASSERT_GT(out.lines_delivered, 0u) << s.name;
        }
}

TEST(Simulator, FixedSwarmSeedsKeepThePromises) {
    for (uint64_t seed = 1; seed <= 300; ++seed) {
        auto s = swarm(seed);
        auto out = run(s, seed);
        ASSERT_TRUE(out.ok) << "seed " << seed << ": " << report(s, seed, out);
    }
}

TEST(Simulator, ASeedReplaysExactly) {
    for (uint64_t seed : {7u, 99u}) {
        auto a = run(swarm(seed), seed, true);
        auto b = run(swarm(seed), seed, true);
        EXPECT_EQ(a.events, b.events);
        EXPECT_EQ(a.trace, b.trace);
        EXPECT_FALSE(a.trace.empty());
    }
}

}  // namespace
}  // namespace sim
