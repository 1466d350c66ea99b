// The simulator's fixed rows and seeds: what CI runs of it.
#include <gtest/gtest.h>

#include "simulator.h"

namespace sim {
namespace {

// The tests run without a trace, so a failed schedule is run once more with tracing on, and the
// same seed brings back the same run. The message joins the violation, the command to replay it
// and that trace. A swarm schedule follows from its seed alone, so its command needs no --row.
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
            // The message is built only when the check fails, so passing runs do not pay for the
            // second run in report.
            ASSERT_TRUE(out.ok) << s.name << ": " << report(s, seed, out);
            // A run in which no line reached anybody could keep its promises without showing
            // anything, so at least one delivery is required.
            ASSERT_GT(out.lines_delivered, 0u) << s.name;
        }
}

// Seeds whose schedules each found a fault of its own on the way, kept as rows: the shape each
// found, and what mended it.
TEST(Simulator, SeedsThatFoundAShapeKeepThePromises) {
    // The shape is only printed on failure. What is tested is the schedule that swarm draws from
    // the seed, so an entry covers its shape only as long as those draws stay the same.
    const struct {
        uint64_t seed;
        const char* shape;
    } found[] = {
        {441, "loss ends but its retransmissions still arrive: judged too early"},
        {470, "a newcomer that joined a side whose only other player left"},
        {472, "a player promised to two proposers and was installed by both"},
        {608, "the install to a woken player was lost on a second link closed for a first"},
        {852, "a host took a merge that left its own players without a host"},
        {1013, "a line lost where the host's link to its receiver broke, a later one shown"},
        {1031, "a relayed pair whose link to the host formed again sent nothing again"},
        {1762, "a host that moved on without its players kept them waiting"},
        {1974, "lines relayed while the host's link to the receiver broke"},
        {2109, "a take-over waited for players cut off a moment after the host"},
        {2181, "two hosts each counted a player both views held and both won the merge"},
        {2689, "a player just reached through the host counted as heard for a take-over"},
        {2997, "a player without a view yet told others an empty view"},
        {631, "a player the host stopped counting waited for those that went on without it"},
        {4812, "a host that could not hear a player never said so while it typed"},
        {44192, "a player its host could not hear waited for an older one to take over"},
        {65612, "lines passed on through the host put off the heartbeats that say our view"},
        {81607, "a player cut off from its host learned only by heartbeats that the rest went on"},
        {89, "a probe put off while nobody was known never came once somebody was"},
        {169729, "a promise held to a proposer that had given its proposal up and gone on"},
        {54730, "a take-over cut short by a second cut: its time runs from the second"},
        {10131, "a connect lost in a cut: TCP sends it again once the cut heals"},
        {6518, "the view a host will merge into, told on a link a second link replaced"},
        {8790, "a sender kept what a newcomer to its view had had of its lines before"},
        {132855, "lines of a view the receiver had left since held back the sender's new ones"},
        {85278, "a host that took over waited for its next probe to look for the other places"},
        {106806, "players told of a view to merge into waited for their probe to dial its players"},
        {5001097,
         "hosts merging with a view waited for its frozen player, which its host still listed"},
        {5133446, "players whose host froze took unions that waited for it, and never took over"},
        {51849968, "two hosts listing each other told each other of a third view for ever"},
        {153919,
         "a host's link that spoke again after a cut, handing over what it held back "
         "from before the host froze, kept its player from following a take-over"},
        {69633,
         "a host that lost a merge to one that just took over waited for its probe to "
         "tell it its view"},
        {63056045,
         "hosts that lost merges, each waiting for its probe to say its view, left a "
         "union proposed and run out again and again"},
    };
    for (const auto& f : found) {
        // One seed both draws the schedule and drives the run, just as session_sim --seed does, so
        // the printed command replays the same case.
        auto s = swarm(f.seed);
        auto out = run(s, f.seed);
        // Unlike the assertions in the other loops, this one lets the loop go on, so a single run
        // reports every seed of the list that fails.
        EXPECT_TRUE(out.ok) << "seed " << f.seed << " (" << f.shape
                            << "): " << report(s, f.seed, out);
    }
}

// Swarm seeds 1 to 24,000 in four parts that CTest runs side by side, some 10 s each.
class FixedSwarmSeeds : public ::testing::TestWithParam<uint64_t> {};

// Each part covers its own 6000 seeds: parameter 0 takes 1 to 6000 and parameter 3 takes 18001 to
// 24000. A part stops at its first failing seed, while the other parts are separate tests and
// still run.
TEST_P(FixedSwarmSeeds, KeepThePromises) {
    constexpr uint64_t kPerPart = 6000;
    for (uint64_t seed = 1 + GetParam() * kPerPart; seed <= (GetParam() + 1) * kPerPart; ++seed) {
        auto s = swarm(seed);
        auto out = run(s, seed);
        ASSERT_TRUE(out.ok) << "seed " << seed << ": " << report(s, seed, out);
    }
}

// The end of the range is left out, so the parameters are 0 to 3. The number of seeds covered is
// this count times kPerPart.
INSTANTIATE_TEST_SUITE_P(Simulator, FixedSwarmSeeds, ::testing::Range<uint64_t>(0, 4));

// Replay commands are of use only if a seed fixes everything that happens, so two runs in one
// process must agree in event count and in the full trace. State carried over from the first run
// into the second would show up here as a difference.
TEST(Simulator, ASeedReplaysExactly) {
    for (uint64_t seed : {7u, 99u}) {
        auto a = run(swarm(seed), seed, true);
        auto b = run(swarm(seed), seed, true);
        EXPECT_EQ(a.events, b.events);
        EXPECT_EQ(a.trace, b.trace);
        // Two empty traces would also be equal, so this makes sure that the comparison had
        // something to compare.
        EXPECT_FALSE(a.trace.empty());
    }
}

}  // namespace
}  // namespace sim
