// The rows the simulator always runs, and the schedules a seed draws.
#include <algorithm>

#include "simulator.h"

namespace sim {

namespace {

// Base of the builders below. A player index of -1 means that the action names no player there,
// and a length of 0 that none was given.
Action at(double t, Action::Kind k, int a = -1, int b = -1, double length = 0) {
    Action x;
    x.at = t;
    x.kind = k;
    x.a = a;
    x.b = b;
    x.length = length;
    return x;
}
// The side that is cut off travels in group, while a and b stay at -1.
Action cut(double t, std::vector<int> group) {
    Action x = at(t, Action::cut);
    x.group = std::move(group);
    return x;
}
Action loss(double t, double length, int percent) {
    Action x = at(t, Action::loss, -1, -1, length);
    x.percent = percent;
    return x;
}
// The rate is carried in percent, the same field that loss uses for its share, so what percent
// means depends on the kind of the action.
Action flood(double t, int who, double length, int per_second) {
    Action x = at(t, Action::flood, who, -1, length);
    x.percent = per_second;
    return x;
}
// Here percent holds KiB per second. Code that reads the field has to look at the kind first.
Action slow(double t, int who, double length, int kib_per_second) {
    Action x = at(t, Action::slow, who, -1, length);
    x.percent = kib_per_second;
    return x;
}
// The quiet action is placed four seconds before the end, from the length the scenario has at this
// moment; changing seconds afterwards does not move it. Actions pushed onto a finished row land
// behind quiet in the list, whatever their time.
Scenario row(std::string name, int players, std::vector<Action> actions) {
    Scenario s;
    s.name = std::move(name);
    s.players = players;
    s.actions = std::move(actions);
    s.actions.push_back(at(s.seconds - 4, Action::quiet));
    return s;
}

}  // namespace

Scenario plain() { return row("Plain", 5, {}); }

// Players are counted from 0: player 0 starts as the host and player 1 is next in line. Newcomers
// take the indexes after the starting ones, so a row of 4 players joins 4, 5 and 6. Names must
// stay distinct, as session_sim --row runs the first match.
std::vector<Scenario> table() {
    std::vector<Scenario> rows;
    // The engine's partition tests (tests/net/proc/partition_test.cpp), now with the side cut
    // off going on and merging back.
    rows.push_back(row("ACutOffMemberGoesOnAndMergesBack", 4,
                       {cut(3, {3}), at(7, Action::heal), at(8, Action::join, 4),
                        at(8.5, Action::join, 5), at(9, Action::join, 6)}));
    rows.push_back(row("ACutOffHostGoesOnAndMergesBack", 4,
                       {cut(3, {0}), at(7, Action::heal), at(8, Action::join, 4),
                        at(8.5, Action::join, 5), at(9, Action::join, 6)}));
    // The link from the newcomer to player 1 is cut 0.1 s before it joins, and the host dies 0.05
    // s after, so player 3 has hardly any time to link with the others.
    rows.push_back(row("AMemberStillLinkingWhenTheHostDiesStaysInThePlace", 3,
                       {at(2.9, Action::cut_one, 3, 1), at(3, Action::join, 3),
                        at(3.05, Action::kill, 0), at(4, Action::heal)}));
    // Both stalls run from 3 to 6 s, so the host is cut off at 5.5 s while they still hold back
    // what it sent to players 2 and 3.
    rows.push_back(row("AfterATakeOverEveryoneListsThePlayersOfTheNewHost", 5,
                       {cut(3, {4}), at(3, Action::stall, 0, 2, 3), at(3, Action::stall, 0, 3, 3),
                        cut(5.5, {0}), at(9, Action::heal)}));
    // The cut names player 3 before it exists, so that when it joins at 3.1 s it is on the host's
    // side.
    rows.push_back(row("ANewcomerTheHostTakesInJustAfterItIsCutOffMergesBack", 3,
                       {cut(3, {0, 3}), at(3.1, Action::join, 3), at(8, Action::heal)}));
    rows.push_back(
        row("APlayerLostBeforeATakeOverLeavesOnePlace", 5,
            {at(3, Action::cut_one, 0, 4), cut(3.5, {0, 3}), cut(3.6, {4}), at(9, Action::heal)}));
    // The stall runs from 3 to 7 s, and the two one-way cuts fall inside it, half a second after
    // it starts.
    rows.push_back(row("AMemberThatTookTheNextHostOutFollowsItsTakeOver", 5,
                       {at(3, Action::stall, 1, 0, 4), at(3.5, Action::cut_one, 0, 3),
                        at(3.5, Action::cut_one, 0, 4), at(9, Action::heal)}));
    // Only the direction from player 2 to the host is held back, so the two disagree on whether
    // the other can be heard.
    rows.push_back(row("AMemberOnlyTheHostStopsHearingMergesBack", 4,
                       {at(3, Action::stall, 2, 0, 3), at(9, Action::heal)}));
    // Loss: every segment that is lost holds back its stream for TCP's retransmission.
    rows.push_back(row("TenPercentLossOnEveryLink", 5, {loss(2, 12, 10), at(14, Action::heal)}));
    rows.push_back(row("ThirtyPercentLossOnEveryLink", 5, {loss(2, 12, 30), at(14, Action::heal)}));
    // The engine's fault tests (tests/net/proc/fault_test.cpp).
    rows.push_back(row("AKilledMemberIsDestroyedAtOnce", 4, {at(3, Action::kill, 2)}));
    rows.push_back(row("AFrozenMemberIsDestroyedAndMergesBackWhenItWakes", 4,
                       {at(3, Action::freeze, 2, -1, 5)}));
    rows.push_back(row("AKilledHostPassesToTheOldestMember", 4, {at(3, Action::kill, 0)}));
    // Faults beyond those.
    rows.push_back(row("TheHostAndTheNextHostFrozenTogether", 5,
                       {at(3, Action::freeze, 0, -1, 6), at(3, Action::freeze, 1, -1, 6)}));
    rows.push_back(row("AHostFrozenForThirtySeconds", 4, {at(2, Action::freeze, 0, -1, 30)}));
    // With the player already there this makes a place of twenty-one, and all the joins carry the
    // same time.
    auto burst = row("TwentyJoinsAtOnce", 1, {});
    for (int i = 1; i <= 20; ++i) burst.actions.push_back(at(2, Action::join, i));
    rows.push_back(burst);
    auto relay = row("APairThatCannotLinkTalksThroughTheHost", 5,
                     {at(3, Action::cut_pair, 3, 4), at(13, Action::heal)});
    // Beyond the usual promises, the run must also keep the two players talking through a relay.
    relay.relayed_must_hold = true;
    rows.push_back(relay);
    rows.push_back(row(
        "JoinsDuringAPartition", 4,
        {cut(3, {0, 1}), at(4, Action::join, 4), at(4.2, Action::join, 5), at(9, Action::heal)}));
    rows.push_back(row("AResetLinkBetweenMembers", 4, {at(3, Action::reset, 3, 2)}));
    rows.push_back(row("AHalfClosedLinkToTheHost", 4, {at(3, Action::half_close, 1, 0)}));
    rows.push_back(row("AStarvedMember", 4, {at(3, Action::starve, 2, -1, 6)}));
    rows.push_back(row("AnEvenSplitGoesOnOnBothSides", 4, {cut(3, {0, 1}), at(9, Action::heal)}));
    rows.push_back(row("APlaceOfTwoWhoseHostSleeps", 2, {at(3, Action::freeze, 0, -1, 4)}));
    // The leave comes 0.1 s after the host dies, so it falls while the others are still settling
    // on a new one.
    rows.push_back(row("AMemberLeavesDuringATakeOver", 5,
                       {at(3, Action::kill, 0), at(3.1, Action::leave, 2)}));
    // Homes behind routers that drop what they did not ask for: the newer of a pair dials, and
    // when it cannot, the older dials it; only a pair that can dial neither way is relayed.
    auto dial_back =
        row("AnOlderPlayerNobodyCanDialDialsTheNewerOnes", 4, {at(0.06, Action::firewall, 1)});
    dial_back.direct_must_hold = true;
    rows.push_back(dial_back);
    // There is no heal here, so the pair still cannot link after the host that relayed for it is
    // gone, and the relay has to pass to the next one.
    auto relay_kept =
        row("ARelayOutlivesItsHost", 5, {at(3, Action::cut_pair, 3, 4), at(6, Action::kill, 0)});
    relay_kept.relayed_must_hold = true;
    rows.push_back(relay_kept);
    // The next host cannot be dialled, its link to a relayed player breaks, and the host dies.
    auto relayed_and_new_host = row("ARelayedPlayerAndItsNewHostLink", 5,
                                    {at(0.06, Action::firewall, 1), at(3, Action::cut_pair, 3, 4),
                                     at(5, Action::reset, 4, 1), at(6, Action::kill, 0)});
    relayed_and_new_host.relayed_must_hold = true;
    rows.push_back(relayed_and_new_host);
    // A receiver that cannot keep up with a flood is taken out openly, and merges back; those
    // that keep up stay.
    auto slow_one = row("AReceiverThatCannotKeepUpIsTakenOutAndMergesBack", 4,
                        {flood(3, 1, 8, 200), slow(3, 3, 8, 2560)});
    // Flood and slow receiver cover the same time, 3 to 11 s. Player 3 is the one player that may
    // be taken out.
    slow_one.only_out = 3;
    rows.push_back(slow_one);
    // A player that found the place by a search, and a place it never shared a player with.
    rows.push_back(row("PlacesThatNeverSharedAPlayerMerge", 4,
                       {cut(2, {0, 1}), at(5, Action::join, 4), at(7, Action::kill, 2),
                        at(7, Action::kill, 3), at(9, Action::heal)}));
    rows.push_back(row("AConnectToAFrozenPlayerIsTakenWhenItWakes", 4,
                       {at(3, Action::reset, 3, 2), at(3, Action::freeze, 2, -1, 1.5)}));
    return rows;
}

// A schedule drawn from the seed: players, network, and a mix of faults that all end by 14 s,
// then time to heal.
Scenario swarm(uint64_t seed) {
    // The seed decides the whole schedule through this one stream. A draw added, removed or moved
    // shifts all that follow it, which gives every seed another schedule and makes the seeds kept
    // in the tests stand for nothing.
    Rng draws{seed * 0x9E3779B97F4A7C15ull + 1};
    auto uniform = [&] { return draws.uniform(); };
    auto below = [&](int n) { return static_cast<int>(draws.below(static_cast<uint64_t>(n))); };
    Scenario sc;
    sc.name = "swarm";
    // One schedule in eight has 2 to 9 players, the others 5. There are never fewer than two,
    // which the choice of a second player below needs.
    sc.players = below(8) == 0 ? 2 + below(8) : 5;
    const double delays[] = {0.1, 1, 5, 30};
    sc.delay_ms = delays[below(4)];
    sc.jitter_ms = sc.delay_ms * uniform();
    // This count grows with each join that is drawn, while sc.players stays the number at the
    // start. Later faults can therefore pick a newcomer, even at a time before it has joined.
    int players = sc.players;
    int faults = 1 + below(6);
    double last_wake = 0;
    for (int f = 0; f < faults; ++f) {
        double t = 1.5 + 11 * uniform();
        int a = below(players), b = below(players);
        // Moves on to the next index, around the end if need be: with 5 players, 4 and 4 become 4
        // and 0.
        if (b == a) b = (a + 1) % players;
        switch (below(13)) {
            case 0: {
                std::vector<int> group;
                // Each player is in the group with even odds, so the group can also turn out empty
                // or hold everybody.
                for (int i = 0; i < players; ++i)
                    if (below(2)) group.push_back(i);
                sc.actions.push_back(cut(t, group));
                break;
            }
            case 1:
                sc.actions.push_back(at(t, Action::cut_one, a, b));
                break;
            case 2:
                sc.actions.push_back(at(t, Action::cut_pair, a, b));
                break;
            case 3: {
                // Multiplying two draws favours short freezes: two draws of 0.5 give 8.25 s,
                // though up to 30 s is possible. A freeze can thus outlast the heal at 14 s, which
                // is why last_wake is kept.
                double length = 1 + 29 * uniform() * uniform();
                last_wake = std::max(last_wake, t + length);
                sc.actions.push_back(at(t, Action::freeze, a, -1, length));
                break;
            }
            case 4:
                sc.actions.push_back(at(t, Action::kill, a));
                break;
            case 5:
                sc.actions.push_back(at(t, Action::leave, a));
                break;
            case 6:
                sc.actions.push_back(at(t, Action::stall, a, b, 0.5 + 3 * uniform()));
                break;
            case 7:
                sc.actions.push_back(loss(t, 1 + 5 * uniform(), 5 + below(30)));
                break;
            case 8:
                sc.actions.push_back(at(t, Action::reset, a, b));
                break;
            case 9:
                sc.actions.push_back(at(t, Action::half_close, a, b));
                break;
            case 10:
                sc.actions.push_back(at(t, Action::starve, a, -1, 1 + 4 * uniform()));
                break;
            case 11: {
                // Two times in three a single player joins, otherwise a burst of 1 to 20 at the
                // same moment.
                int n = below(3) ? 1 : 1 + below(20);
                for (int k = 0; k < n; ++k) sc.actions.push_back(at(t, Action::join, players++));
                break;
            }
            case 12: {  // the host and the next host at once
                double length = 1 + 10 * uniform();
                last_wake = std::max(last_wake, t + length);
                // Both freezes share one start and one length, so the two also wake together.
                sc.actions.push_back(at(t, Action::freeze, 0, -1, length));
                sc.actions.push_back(at(t, Action::freeze, 1, -1, length));
                break;
            }
        }
    }
    // Faults added later draw from a stream of their own, so that the mix above stays as it was.
    Rng later{seed * 0xD1B54A32D192ED03ull + 7};
    auto below2 = [&](int n) { return static_cast<int>(later.below(static_cast<uint64_t>(n))); };
    // One schedule in four gets a firewall, within the first two seconds.
    if (below2(4) == 0)
        sc.actions.push_back(at(0.02 * below2(100), Action::firewall, below2(players)));
    if (below2(8) == 0) {
        double t = 1.5 + 0.1 * below2(90), length = 1 + below2(5);
        // The offset is between 1 and sc.players - 1, so the slow player is never the flooding
        // one. With 5 players, who = 3 and a draw of 2 give (3 + 1 + 2) % 5 = 1.
        int who = below2(sc.players), slow_one = (who + 1 + below2(sc.players - 1)) % sc.players;
        sc.actions.push_back(flood(t, who, length, 50 + below2(200)));
        sc.actions.push_back(slow(t, slow_one, length, 1024 + below2(3072)));
    }
    sc.actions.push_back(at(14, Action::heal));
    // A late wake extends the run: with last_wake at 30 it lasts 38 s and quiet comes at 34, so
    // the woken player has four seconds before it.
    sc.seconds = std::max(20.0, last_wake + 8);
    sc.actions.push_back(at(sc.seconds - 4, Action::quiet));
    // Faults were drawn at random times and appended as they came. The sort does not keep the
    // order of equal times, so nothing may depend on which of two simultaneous actions comes
    // first.
    std::sort(sc.actions.begin(), sc.actions.end(),
              [](const Action& x, const Action& y) { return x.at < y.at; });
    return sc;
}

}  // namespace sim
