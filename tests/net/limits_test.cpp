// The small pure pieces that keep a flood from growing the engine: the rate limiter and the
// bounded memory of removed players.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "net/rate_limiter.h"
#include "net/removed_ids.h"
#include "net/roster.h"

namespace net {
namespace {

using Ms = std::chrono::milliseconds;

Clock::TimePoint at(int ms) { return Clock::TimePoint(Ms(ms)); }

TEST(RateLimiter, BurstThenOnePerIntervalForABoundedNumberOfSources) {
    RateLimiter limiter(3, Ms(100), 2);
    struct Step {
        const char* source;
        int ms;
        bool allowed;
    } steps[] = {
        {"a", 0, true},    {"a", 0, true},    {"a", 0, true},    // the burst
        {"a", 0, false},   {"a", 99, false},  {"a", 100, true},  // then one per interval
        {"a", 100, false}, {"b", 100, true},                     // each source on its own
        {"c", 100, false},  // two busy sources already: a newcomer waits
        {"c", 1000, true},  // a and b have gone idle and are forgotten
        {"a", 1000, true}, {"a", 1000, true}, {"a", 1000, true}, {"a", 1000, false},
    };
    for (const auto& s : steps)
        EXPECT_EQ(limiter.allow(s.source, at(s.ms)), s.allowed) << s.source << " at " << s.ms;
    EXPECT_LE(limiter.sources(), 2u);
}

// Many busy sources share a total: together they get about the total, not each its own rate,
// and a newcomer still gets its first turn at once.
TEST(RateLimiter, ManySourcesShareATotalAndANewcomerStillGetsItsTurn) {
    RateLimiter limiter(20, Ms(10), 1024, 100);  // alone, a source would get 100 a second
    size_t allowed = 0;
    for (int ms = 0; ms < 2000; ++ms)
        for (int s = 0; s < 50; ++s) allowed += limiter.allow("busy" + std::to_string(s), at(ms));
    // A first turn each, the total's quarter-second burst, then the total.
    EXPECT_LE(allowed, 50u + 25u + 200u);
    EXPECT_GE(allowed, 150u);
    EXPECT_FALSE(limiter.allow("busy0", at(2000)));
    EXPECT_TRUE(limiter.allow("newcomer", at(2000)));
}

TEST(RemovedIds, RemembersForTheHoldTimeAndUpToTheCapacity) {
    RemovedIds ids(Ms(10000), 3);
    struct Step {
        uint32_t insert;
        int ms;
        std::vector<uint32_t> present, absent;
    } steps[] = {
        {1, 0, {1}, {2}},           {2, 0, {1, 2}, {}},
        {2, 500, {1, 2}, {}},                                   // inserted once
        {3, 1000, {1, 2, 3}, {}},   {4, 2000, {2, 3, 4}, {1}},  // full: the oldest goes
        {5, 12000, {5}, {2, 3, 4}},                             // past the hold time
    };
    for (const auto& s : steps) {
        ids.insert(s.insert, at(s.ms));
        for (uint32_t id : s.present) EXPECT_TRUE(ids.contains(id)) << id << " at " << s.ms;
        for (uint32_t id : s.absent) EXPECT_FALSE(ids.contains(id)) << id << " at " << s.ms;
    }
    EXPECT_EQ(ids.size(), 1u);
}

// 60,000 players join and leave at 2,100 a second: the roster refuses each gone id while it is
// fresh, and remembers no more than its bound.
TEST(RemovedIds, ARosterUnderAJoinFloodStaysSmall) {
    Roster roster;
    std::mt19937_64 rng(7);
    auto now = at(0);
    for (int i = 0; i < 60000; ++i) {
        RosterPlayer p;
        p.id = roster.new_id(rng);
        p.order = roster.next_order();
        ASSERT_TRUE(roster.add(p));
        now += std::chrono::microseconds(476);
        ASSERT_TRUE(roster.remove(p.id, now));
        ASSERT_TRUE(roster.was_removed(p.id));
        ASSERT_FALSE(roster.add(p));  // never back while anyone could speak for it
    }
    EXPECT_EQ(roster.size(), 0u);
    EXPECT_LE(roster.removed_remembered(), kMaxRemovedIds);
}

}  // namespace
}  // namespace net
