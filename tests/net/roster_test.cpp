// The roster alone: which players it takes, the host every engine picks from it, and the ids
// and join places the host hands out.
#include "net/roster.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "net/timings.h"

namespace net {
namespace {

using Ms = std::chrono::milliseconds;

Clock::TimePoint at(Ms t) { return Clock::TimePoint(t); }

RosterPlayer player(PlayerId id, uint64_t order) {
    RosterPlayer p;
    p.id = id;
    p.order = order;
    return p;
}

std::vector<PlayerId> ids_in_order(const Roster& r) {
    std::vector<PlayerId> ids;
    for (const RosterPlayer& p : r.in_order()) ids.push_back(p.id);
    return ids;
}

TEST(Roster, TakesAPlayerOnlyUnderAFreeIdThatNobodyHadLately) {
    struct Case {
        const char* what;
        PlayerId id;
        bool taken;
    } cases[] = {
        {"id 0 is nobody", 0, false},
        {"an id in use", 5, false},
        {"a gone id", 7, false},
        {"a fresh id", 9, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Roster r;
        ASSERT_TRUE(r.add(player(5, 1)));
        ASSERT_TRUE(r.add(player(7, 2)));
        ASSERT_TRUE(r.remove(7, at(Ms(0))));
        ASSERT_FALSE(r.remove(7, at(Ms(0))));  // gone already
        EXPECT_EQ(r.add(player(c.id, 3)), c.taken);
        EXPECT_EQ(r.contains(c.id), c.taken || c.id == 5);
        EXPECT_EQ(r.size(), c.taken ? 2u : 1u);
    }

    // A gone id is held until the hold is over; a removal after that forgets it, and it may
    // come back.
    Roster r;
    for (PlayerId id : {7, 8, 9}) ASSERT_TRUE(r.add(player(id, id)));
    ASSERT_TRUE(r.remove(7, at(Ms(0))));
    ASSERT_TRUE(r.remove(8, at(kRemovedIdHold - Ms(1))));
    EXPECT_TRUE(r.was_removed(7));
    EXPECT_FALSE(r.add(player(7, 10)));
    ASSERT_TRUE(r.remove(9, at(kRemovedIdHold)));
    EXPECT_FALSE(r.was_removed(7));
    EXPECT_TRUE(r.was_removed(8));
    EXPECT_TRUE(r.add(player(7, 10)));
}

// Host migration: the oldest remaining player by join order, ties (which the host never makes)
// broken by the lower id, so that every engine makes the same choice from the same roster.
TEST(Roster, TheOldestIsTheFirstInJoinOrderOnEveryEngine) {
    struct Case {
        const char* what;
        std::vector<RosterPlayer> players;  // in the order this engine heard of them
        std::vector<PlayerId> gone;
        std::vector<PlayerId> in_order;
    } cases[] = {
        {"nobody", {}, {}, {}},
        {"heard of in join order", {player(30, 1), player(10, 2), player(20, 3)}, {}, {30, 10, 20}},
        {"heard of late", {player(20, 3), player(10, 2), player(30, 1)}, {}, {30, 10, 20}},
        {"the host left", {player(30, 1), player(10, 2), player(20, 3)}, {30}, {10, 20}},
        {"all but the newest left", {player(30, 1), player(10, 2), player(20, 3)}, {30, 10}, {20}},
        {"same place", {player(20, 4), player(10, 4), player(30, 5)}, {}, {10, 20, 30}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Roster r;
        for (const RosterPlayer& p : c.players) ASSERT_TRUE(r.add(p));
        for (PlayerId id : c.gone) ASSERT_TRUE(r.remove(id, at(Ms(0))));
        EXPECT_EQ(ids_in_order(r), c.in_order);
        if (c.in_order.empty())
            EXPECT_FALSE(r.oldest());
        else
            EXPECT_EQ(r.oldest(), c.in_order.front());
    }
}

// A player the host took out comes back as it was (its token included) while its id is held;
// one that left, or one whose id is no longer held, does not.
TEST(Roster, GivesBackOnlyAPlayerTheHostTookOutLately) {
    Roster r;
    RosterPlayer taken = player(7, 2);
    taken.token[0] = 9;
    for (const RosterPlayer& p : {player(5, 1), taken, player(8, 3), player(9, 4)})
        ASSERT_TRUE(r.add(p));
    ASSERT_TRUE(r.remove(9, at(Ms(0)), true));
    ASSERT_TRUE(r.remove(8, at(Ms(0))));  // it left
    ASSERT_TRUE(r.remove(7, at(Ms(1)), true));
    ASSERT_TRUE(r.remove(5, at(kRemovedIdHold), true));  // 9's id is no longer held
    EXPECT_FALSE(r.restore(8));
    EXPECT_FALSE(r.restore(9));
    EXPECT_FALSE(r.restore(6));
    ASSERT_TRUE(r.restore(7));
    EXPECT_FALSE(r.was_removed(7));
    EXPECT_EQ(r.find(7)->token, taken.token);
    EXPECT_EQ(ids_in_order(r), std::vector<PlayerId>{7});
    EXPECT_FALSE(r.restore(7));  // back already
}

// A newcomer's place comes after everybody who ever joined, also after those who left, so a
// player who left never hands the host's place to somebody who came after him.
TEST(Roster, NewPlacesComeAfterEveryPlaceGivenAndClearStartsAgain) {
    Roster r;
    EXPECT_EQ(r.next_order(), 1u);
    ASSERT_TRUE(r.add(player(1, 3)));
    ASSERT_TRUE(r.add(player(2, 1)));  // heard of after a later one
    EXPECT_EQ(r.next_order(), 4u);
    ASSERT_TRUE(r.remove(1, at(Ms(0))));
    EXPECT_EQ(r.next_order(), 4u);

    r.clear();
    EXPECT_EQ(r.size(), 0u);
    EXPECT_FALSE(r.was_removed(1));
    EXPECT_EQ(r.next_order(), 1u);
    EXPECT_TRUE(r.add(player(1, 1)));
}

// The host's fresh ids skip the ids in use and those of players gone lately.
TEST(Roster, NewIdsSkipTheIdsInUseAndTheGoneOnes) {
    std::mt19937_64 rng(42);
    std::mt19937_64 ahead = rng;  // the same draws, seen in advance
    const auto first = static_cast<PlayerId>(ahead());
    const auto second = static_cast<PlayerId>(ahead());
    const auto third = static_cast<PlayerId>(ahead());
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);

    Roster r;
    ASSERT_TRUE(r.add(player(first, 1)));
    ASSERT_TRUE(r.add(player(second, 2)));
    ASSERT_TRUE(r.remove(second, at(Ms(0))));
    EXPECT_EQ(r.new_id(rng), third);
}

}  // namespace
}  // namespace net
