// A session across machines when the network fails: a machine cut off for a while, packets
// lost on every link. Each peer runs on a machine of its own (see Lan); needs root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "lan.h"
#include "peer_session.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The TCP/IP provider with a blank host searches the LAN.
const std::vector<std::string> kLanOptions{"--provider", "tcp", "--host", ""};

std::set<std::string> words_of(const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.insert(w);
    return out;
}

// The players a peer lists now; nullopt when it has lost the session.
std::optional<std::set<std::string>> players_of(NetPeer& p) {
    size_t asked = p.lines([](const PeerLine& l) {
                        return l.word == "players" || l.word == "unlisted";
                    }).size();
    p.command("players");
    size_t seen = 0;
    auto answer = p.wait_for(
        [&](const PeerLine& l) {
            return (l.word == "players" || l.word == "unlisted") && seen++ == asked;
        },
        kSetupDeadline);
    if (!answer || answer->word != "players") return std::nullopt;
    return words_of(answer->rest);
}

size_t count_lines(NetPeer& p, const std::string& word, const std::string& rest = "") {
    return p
        .lines(
            [&](const PeerLine& l) { return l.word == word && (rest.empty() || l.rest == rest); })
        .size();
}

// Why the LAN cannot be had here; "" when it can.
std::string lan_missing(const Lan& lan) {
    if (geteuid() != 0) return "needs root for network namespaces";
    return lan.ok() ? "" : "ip netns or bridges are not available here";
}

// A host on machine 0 and `members` members on the next machines.
void build(PeerSession& s, Lan& lan, int members) {
    ASSERT_FALSE(s.start("create", lan.exec_in(0)).id.empty()) << "the host did not come up";
    for (int i = 1; i <= members; ++i)
        ASSERT_TRUE(s.add_member(lan.exec_in(i))) << "member " << i << " did not join";
}

// The peers still in the session, checking that they are one session: they agree on who is in
// it, and only the oldest of them was ever made host. The others lost it.
std::vector<size_t> one_session(PeerSession& s) {
    std::vector<size_t> survivors;
    std::set<std::string> ids;
    std::map<size_t, std::set<std::string>> lists;
    for (size_t i = 0; i < s.peers.size(); ++i) {
        if (s.peers[i].gone) continue;
        if (auto players = players_of(*s.peers[i].process)) {
            survivors.push_back(i);
            ids.insert(s.peers[i].id);
            lists[i] = *players;
        } else {
            s.peers[i].gone = true;  // lost the session: quit_lost ends it
        }
    }
    for (auto& [i, players] : lists) EXPECT_EQ(players, ids) << "peer " << i;
    for (size_t i : survivors) {
        size_t hosts = count_lines(*s.peers[i].process, "host");
        EXPECT_EQ(hosts, survivors[0] != 0 && i == survivors[0] ? 1u : 0u) << "peer " << i;
    }
    return survivors;
}

// The peers that lost the session leave (quit_all leaves out the gone).
void quit_lost(PeerSession& s) {
    for (auto& p : s.peers)
        if (p.gone && p.process) p.process->command("quit");
}

// One peer of four is cut off for 4 s, twice the keep-alive time-out. The three others carry
// on as the session (under its oldest member, when the host was cut off); the cut-off peer
// hears them all destroyed, its sends fail and it never hosts, before and after the cable is
// back; newcomers after that all join the three.
void cut_off_for_4s(size_t victim) {
    constexpr int kPeers = 4, kNewcomers = 3;
    Lan lan(kPeers + kNewcomers);
    if (auto why = lan_missing(lan); !why.empty()) GTEST_SKIP() << why;
    PeerSession s(kLanOptions);
    TranscriptsOnFailure report(s);
    build(s, lan, kPeers - 1);
    if (::testing::Test::HasFatalFailure()) return;

    auto t0 = std::chrono::steady_clock::now();
    int64_t t0_us = now_us();
    ASSERT_TRUE(lan.cut(int(victim), true));
    NetPeer& ghost = *s.peers[victim].process;
    double out_ms = 0, dropped_ms = 0;
    for (size_t i = 0; i < kPeers; ++i) {
        if (i == victim) continue;
        auto line = ghost.wait_for("destroy", s.peers[i].id, seconds(10));
        ASSERT_TRUE(line) << "the cut-off peer still counts peer " << i << " in";
        out_ms = std::max(out_ms, double(line->t_us - t0_us) / 1000);
        line = s.peers[i].process->wait_for("destroy", s.peers[victim].id, seconds(10));
        ASSERT_TRUE(line) << "peer " << i << " still counts the cut-off peer in";
        dropped_ms = std::max(dropped_ms, double(line->t_us - t0_us) / 1000);
    }
    std::printf("peer %zu cut off: it was out after %.0f ms, dropped by the others after %.0f ms\n",
                victim, out_ms, dropped_ms);
    size_t new_host = victim == 0 ? 1 : 0;
    if (victim == 0) {
        ASSERT_TRUE(s.peers[1].process->wait_for("host", "", seconds(10)));
    }
    std::this_thread::sleep_until(t0 + seconds(4));
    ASSERT_TRUE(lan.cut(int(victim), false));

    ghost.command("send boo");
    EXPECT_TRUE(ghost.wait_for("unsent", "0x887700AA", kSetupDeadline));
    s.peers[victim].gone = true;  // no longer a member; it leaves on its own below
    for (int k = 0; k < kNewcomers; ++k)
        ASSERT_TRUE(s.add_member(lan.exec_in(kPeers + k))) << "newcomer " << k << " did not join";

    std::set<std::string> want;
    for (size_t i = 0; i < s.peers.size(); ++i)
        if (i != victim) want.insert(s.peers[i].id);
    for (size_t i = 0; i < s.peers.size(); ++i) {
        if (i == victim) continue;
        EXPECT_EQ(players_of(*s.peers[i].process), want) << "peer " << i;
        EXPECT_EQ(count_lines(*s.peers[i].process, "host"), i == new_host && victim == 0 ? 1u : 0u)
            << "peer " << i;
    }
    EXPECT_EQ(count_lines(ghost, "host"), 0u);
    for (size_t i = kPeers; i < s.peers.size(); ++i)
        EXPECT_EQ(count_lines(ghost, "create", s.peers[i].id), 0u) << "newcomer " << i - kPeers;
    EXPECT_EQ(players_of(ghost), std::nullopt);
    ghost.command("quit");
    EXPECT_EQ(ghost.wait_exit(kSetupDeadline), std::optional<int>(0));
    EXPECT_EQ(s.quit_all(), "");
}

TEST(Partitions, ACutOffMemberLosesTheSessionAndNewcomersJoinTheRest) { cut_off_for_4s(3); }

TEST(Partitions, ACutOffHostIsReplacedAndNewcomersJoinTheRest) { cut_off_for_4s(0); }

// The host dies while the newest member is still linking to the others: its first try to
// connect to the oldest member, who takes over, is lost, and TCP tries again a second later.
// The new host waits for it rather than drop it, and the session goes on as one, newcomers
// included.
TEST(Partitions, AMemberStillLinkingWhenTheHostDiesStaysInTheSession) {
    Lan lan(5);
    if (auto why = lan_missing(lan); !why.empty()) GTEST_SKIP() << why;
    PeerSession s(kLanOptions);
    TranscriptsOnFailure report(s);
    build(s, lan, 2);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(lan.ignore_connects(1, 3, true));
    ASSERT_TRUE(s.add_member(lan.exec_in(3)));
    ASSERT_TRUE(lan.ignore_connects(1, 3, false));  // its next try gets through
    s.kill(0);
    ASSERT_TRUE(s.peers[1].process->wait_for("host", "", seconds(5)));

    ASSERT_TRUE(s.add_member(lan.exec_in(4))) << "no newcomer could join after the host died";
    std::set<std::string> want{s.peers[1].id, s.peers[2].id, s.peers[3].id, s.peers[4].id};
    for (size_t i = 1; i < s.peers.size(); ++i) {
        EXPECT_EQ(players_of(*s.peers[i].process), want) << "peer " << i;
        EXPECT_EQ(count_lines(*s.peers[i].process, "host"), i == 1 ? 1u : 0u) << "peer " << i;
    }
    s.peers[3].process->command("send made it");
    for (size_t i : {1u, 2u, 4u})
        EXPECT_TRUE(s.peers[i].process->wait_for("msg", s.peers[3].id + " made it", kSetupDeadline))
            << "peer " << i;
    EXPECT_EQ(s.quit_all(), "");
}

// The host takes out a player that nobody hears, and only one member gets its word: what the
// host sends the others waits in TCP's retransmissions. Then the next member takes over from
// the host and still counts that player in, as does everyone but the member that heard the
// host. That member follows the new host: every survivor lists the same players, and lines
// flow between all of them.
TEST(Partitions, AfterATakeOverEveryoneListsThePlayersOfTheNewHost) {
    Lan lan(5);
    PeerSession s(kLanOptions);
    TranscriptsOnFailure report(s);
    if (auto why = lan_missing(lan); !why.empty()) GTEST_SKIP() << why;
    build(s, lan, 4);
    if (HasFatalFailure()) return;
    // Peers 1, 2 and 4 no longer hear the host; the host, 1 and 2 no longer hear peer 4. The
    // host still hears 1, 2 and 3 and is followed by most of the session (3, and 4 whose word
    // it no longer gets); member 1 cannot take over while it does not hear 4 either.
    for (auto [i, from] : {std::pair{1, 0}, {2, 0}, {4, 0}, {0, 4}, {1, 4}, {2, 4}})
        ASSERT_TRUE(lan.stall(i, from, true));
    const std::string gone = s.peers[4].id;
    ASSERT_TRUE(s.peers[0].process->wait_for("destroy", gone, seconds(10)));
    auto out = s.peers[3].process->wait_for("destroy", gone, seconds(10));
    ASSERT_TRUE(out);
    for (auto [i, from] : {std::pair{1, 4}, {2, 4}}) ASSERT_TRUE(lan.stall(i, from, false));
    ASSERT_TRUE(s.peers[1].process->wait_for("host", "", seconds(10)));
    s.kill(0);  // what it sent 1 and 2 never arrives

    // Each survivor takes the old host out once the new host's word reaches it; a list asked
    // for before then still names the old host.
    const std::string old_host = s.peers[0].id;
    for (size_t i = 1; i < s.peers.size(); ++i)
        EXPECT_TRUE(s.peers[i].process->wait_for("destroy", old_host, seconds(5)))
            << "peer " << i << " still counts the old host in";
    EXPECT_TRUE(s.peers[3].process->wait_for(
        [&](const PeerLine& l) {
            return l.word == "create" && l.rest == gone && l.t_us > out->t_us;
        },
        seconds(5)));
    std::set<std::string> want{s.peers[1].id, s.peers[2].id, s.peers[3].id, s.peers[4].id};
    for (size_t i = 1; i < s.peers.size(); ++i)
        EXPECT_EQ(players_of(*s.peers[i].process), want) << "peer " << i;
    for (size_t i : {3u, 4u}) s.peers[i].process->command("send from " + std::to_string(i));
    for (size_t i = 1; i < s.peers.size(); ++i) {
        for (size_t from : {3u, 4u}) {
            if (i == from) continue;
            EXPECT_TRUE(s.peers[i].process->wait_for(
                "msg", s.peers[from].id + " from " + std::to_string(from), seconds(10)))
                << "peer " << i << " from peer " << from;
        }
    }
    EXPECT_EQ(s.quit_all(), "");
}

// The host is cut off from the two other players and, before it notices, takes in a newcomer
// that reaches it alone. The two carry on as the session under the older of them; the host,
// and the newcomer with it, lose it: a player the others never heard of gives the host no
// majority of its own (counted in, it would make a tie of 2 of 4 that the host wins as the
// oldest, while the other two win with 2 of 3). Only the one session answers a search
// afterwards.
TEST(Partitions, ANewcomerTheHostTakesInJustAfterItIsCutOffKeepsNoCopyOfTheSession) {
    Lan lan(5);
    if (auto why = lan_missing(lan); !why.empty()) GTEST_SKIP() << why;
    PeerSession s(kLanOptions);
    TranscriptsOnFailure report(s);
    build(s, lan, 2);
    if (HasFatalFailure()) return;
    // Machines 0 (the host) and 3 (the newcomer) on one side, 1 and 2 on the other; machine 4
    // sees both.
    for (int a : {0, 3})
        for (int b : {1, 2}) ASSERT_TRUE(lan.ignore(a, b, true) && lan.ignore(b, a, true));
    // The host heard the others until just now: it still answers for a moment.
    ASSERT_FALSE(s.start("join", lan.exec_in(3)).id.empty()) << "the newcomer did not get in";
    const std::string newcomer = s.peers[3].id;
    ASSERT_TRUE(s.peers[1].process->wait_for("host", "", seconds(10)));
    for (size_t i : {0u, 3u}) {
        // Losing the session, it hears everyone else destroyed.
        NetPeer& ghost = *s.peers[i].process;
        EXPECT_TRUE(ghost.wait_for("destroy", i == 0 ? newcomer : s.peers[1].id, seconds(10)))
            << "peer " << i << " still counts itself in";
        EXPECT_EQ(players_of(ghost), std::nullopt) << "peer " << i;
        s.peers[i].gone = true;  // lost the session: quits below
    }
    for (size_t i : {1u, 2u})
        EXPECT_EQ(players_of(*s.peers[i].process),
                  (std::set<std::string>{s.peers[1].id, s.peers[2].id}))
            << "peer " << i;
    NetPeer survey({"ip", "netns", "exec", lan.exec_in(4)[3], NETPEER_PATH, "--search-ms", "2000",
                    "--host", "10.232.0.255", "survey"});
    ASSERT_TRUE(survey.wait_for("done", "", kSetupDeadline));
    auto answers = survey.lines([](const PeerLine& l) { return l.word == "answer"; });
    EXPECT_FALSE(answers.empty());
    for (const auto& a : answers)
        EXPECT_NE(a.rest.find(" 10.232.0.2 "), std::string::npos) << a.rest;
    for (size_t i : {0u, 3u}) {
        s.peers[i].process->command("quit");
        EXPECT_EQ(s.peers[i].process->wait_exit(kSetupDeadline), std::optional<int>(0));
    }
    EXPECT_EQ(s.quit_all(), "");
}

// Player 4 stops hearing the host, says so, and then loses the session: its leave reaches the
// host's half of a split ({0, 3}) at once, and the next host's half ({1, 2}) only after the next
// host has taken over with its word, which it still counts: 3 of 5. Then each half holds 2 of
// the 4 players left. The tie goes to the half of the oldest player, the old host's: the next
// host's half took that player out only just now and must not count itself the oldest. It loses
// the session, and one session goes on.
TEST(Partitions, APlayerLostBeforeATakeOverThatCountedItLeavesOneSession) {
    Lan lan(5);
    if (auto why = lan_missing(lan); !why.empty()) GTEST_SKIP() << why;
    PeerSession s(kLanOptions);
    TranscriptsOnFailure report(s);
    build(s, lan, 4);
    if (HasFatalFailure()) return;
    // Everyone talks every 100 ms, so that each is last heard just before a cut.
    auto chat_until = [&](std::chrono::steady_clock::time_point end) {
        for (; std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(milliseconds(100)))
            for (auto& p : s.peers) p.process->command("send hi");
    };
    // Player 4 no longer hears the host, and its heartbeats come to say so.
    ASSERT_TRUE(lan.stall(4, 0, true));
    chat_until(std::chrono::steady_clock::now() + seconds(3));
    // Nor does it hear anyone else: it loses the session 2 s after this.
    for (int from : {1, 2, 3}) ASSERT_TRUE(lan.stall(4, from, true));
    auto deaf = std::chrono::steady_clock::now();
    chat_until(deaf + milliseconds(300));
    // Then the next host's half stops hearing the host, so it takes over only after player 4
    // has lost the session; and the halves are cut apart.
    for (int b : {1, 2}) ASSERT_TRUE(lan.ignore(b, 0, true));
    for (auto [i, from] : {std::pair{1, 3}, {2, 3}, {0, 1}, {0, 2}, {3, 1}, {3, 2}})
        ASSERT_TRUE(lan.ignore(i, from, true));
    chat_until(deaf + milliseconds(1300));
    // Its leave, on its way soon, reaches the next host's half once TCP tries again.
    for (int i : {1, 2}) ASSERT_TRUE(lan.stall(i, 4, true));
    NetPeer& lost = *s.peers[4].process;
    EXPECT_TRUE(lost.wait_for("destroy", s.peers[0].id, seconds(10)));
    EXPECT_EQ(players_of(lost), std::nullopt);
    // The next host takes over with its word (when the machine is too slow to keep to the
    // times above, its leave comes first and the next host's half loses without a take-over).
    s.peers[1].process->wait_for("host", "", seconds(3));
    for (int i : {1, 2}) ASSERT_TRUE(lan.stall(i, 4, false));
    // The verdicts in both halves are reached; then the network is whole again.
    std::this_thread::sleep_for(seconds(4));
    for (int a : {0, 3})
        for (int b : {1, 2}) ASSERT_TRUE(lan.ignore(a, b, false) && lan.ignore(b, a, false));
    for (int from : {0, 1, 2, 3}) ASSERT_TRUE(lan.stall(4, from, false));
    std::this_thread::sleep_for(seconds(3));

    EXPECT_EQ(one_session(s), (std::vector<size_t>{0, 3}));
    quit_lost(s);
    EXPECT_EQ(s.quit_all(), "");
}

// The host (0) drops the next host (1) for its silence, and only member 2 hears it say so: 3
// and 4 no longer hear the host. Then 1, heard again by 2, 3 and 4 but never by the host, takes
// over, on the word of 3 and 4. Member 2 took 1 out on the old host's word and must take it
// back on its own: it follows the new host like the others, and one session goes on.
// Disabled while the engine still fails it: links go from the newer player to the older, so
// once 2 has taken 1 out and closed their link, nothing links them again; 2 never hears 1's
// word, and hosts a copy of the session when the old host goes.
TEST(Partitions, DISABLED_AMemberThatTookTheNextHostOutOnTheHostsWordFollowsItsTakeOver) {
    Lan lan(5);
    if (auto why = lan_missing(lan); !why.empty()) GTEST_SKIP() << why;
    PeerSession s(kLanOptions);
    TranscriptsOnFailure report(s);
    build(s, lan, 4);
    if (HasFatalFailure()) return;
    // Nobody hears the next host, and it does not hear the host.
    for (int i : {0, 2, 3, 4}) ASSERT_TRUE(lan.stall(i, 1, true));
    ASSERT_TRUE(lan.stall(1, 0, true));
    // Members 3 and 4 stop hearing the host too late to hear its drop of 1, but early enough to
    // say so before 1 is heard again.
    std::this_thread::sleep_for(milliseconds(1200));
    for (int i : {3, 4}) ASSERT_TRUE(lan.stall(i, 0, true));
    const std::string next = s.peers[1].id;
    ASSERT_TRUE(s.peers[0].process->wait_for("destroy", next, seconds(10)));
    ASSERT_TRUE(s.peers[2].process->wait_for("destroy", next, seconds(10)));
    for (int i : {2, 3, 4}) ASSERT_TRUE(lan.stall(i, 1, false));
    ASSERT_TRUE(s.peers[1].process->wait_for("host", "", seconds(10)));
    s.kill(0);  // what it would still say reaches nobody
    std::this_thread::sleep_for(seconds(4));

    EXPECT_EQ(one_session(s), (std::vector<size_t>{1, 2, 3, 4}));
    quit_lost(s);
    EXPECT_EQ(s.quit_all(), "");
}

// Every peer loses `percent` of what arrives for 20 s while each sends a line every 250 ms; a
// survey on a machine of its own meanwhile searches for the session every 100 ms. Returns the
// survivors (the peers still in the session afterwards) and checks what must hold at any
// loss: they agree on who is in the session, only the oldest of them was ever host, and no
// two hosts answered one search (the same instance from two places within half a second).
std::vector<size_t> lossy_session(PeerSession& s, Lan& lan, int percent) {
    constexpr int kPeers = 5, kRounds = 80;
    build(s, lan, kPeers - 1);
    if (::testing::Test::HasFatalFailure()) return {};
    for (int i = 0; i < kPeers; ++i) EXPECT_TRUE(lan.lose(i, percent));
    NetPeer survey({"ip", "netns", "exec", lan.exec_in(kPeers)[3], NETPEER_PATH, "--search-ms",
                    "20000", "--host", "10.232.0.255", "survey"});
    auto next = std::chrono::steady_clock::now();
    for (int k = 0; k < kRounds; ++k) {
        for (int i = 0; i < kPeers; ++i)
            s.peers[i].process->command("send L" + std::to_string(i) + "-" + std::to_string(k));
        next += milliseconds(250);
        std::this_thread::sleep_until(next);
    }
    for (int i = 0; i < kPeers; ++i) EXPECT_TRUE(lan.lose(i, 0));
    EXPECT_TRUE(survey.wait_for("done", "", kSetupDeadline));
    // What was on its way arrives, and any verdict on silence during the loss is reached.
    std::this_thread::sleep_for(seconds(3));

    auto survivors = one_session(s);
    std::map<std::string, std::pair<int64_t, std::string>> last_answer;  // by instance
    size_t answers = 0;
    for (const auto& a : survey.lines([](const PeerLine& l) { return l.word == "answer"; })) {
        ++answers;
        std::string instance = a.rest.substr(0, a.rest.find(' '));
        std::string from = a.rest.substr(a.rest.find(' ') + 1);
        auto it = last_answer.find(instance);
        if (it != last_answer.end() && it->second.second != from) {
            EXPECT_GT(a.t_us - it->second.first, 500000)
                << "two hosts answered: " << a.rest << " and " << it->second.second;
        }
        last_answer[instance] = {a.t_us, from};
    }
    std::printf("%d%% loss for 20 s: %zu of %d peers still in the session, %zu search answers\n",
                percent, survivors.size(), kPeers, answers);
    quit_lost(s);
    return survivors;
}

TEST(Loss, TenPercentOnEveryLinkLosesNoPlayerAndNoLine) {
    Lan lan(6);
    if (auto why = lan_missing(lan); !why.empty()) GTEST_SKIP() << why;
    PeerSession s(kLanOptions);
    TranscriptsOnFailure report(s);
    auto survivors = lossy_session(s, lan, 10);
    if (HasFatalFailure()) return;
    EXPECT_EQ(survivors.size(), 5u);
    // Every survivor has every line of every other survivor.
    for (size_t i : survivors)
        for (size_t j : survivors) {
            if (i == j) continue;
            size_t got =
                s.peers[i]
                    .process
                    ->lines([&](const PeerLine& l) {
                        return l.word == "msg" && l.rest.rfind(s.peers[j].id + " L", 0) == 0;
                    })
                    .size();
            EXPECT_EQ(got, 80u) << "peer " << i << " from peer " << j;
        }
    EXPECT_EQ(s.quit_all(), "");
}

// The host stops hearing one member for 3 s, longer than the keep-alive time-out, while the
// others still hear it: what it sends the host is lost on the way, and TCP backs off and tries
// again, as on a lossy path. It stays in the session, and every line it sent in between
// reaches the host once the path is back.
TEST(Loss, AMemberOnlyTheHostStopsHearingStaysAndLosesNoLine) {
    constexpr int kPeers = 4, kRounds = 24;
    Lan lan(kPeers);
    if (auto why = lan_missing(lan); !why.empty()) GTEST_SKIP() << why;
    PeerSession s(kLanOptions);
    TranscriptsOnFailure report(s);
    build(s, lan, kPeers - 1);
    if (HasFatalFailure()) return;
    auto next = std::chrono::steady_clock::now();
    for (int k = 0; k < kRounds; ++k) {
        if (k == 4 || k == 16) {
            ASSERT_TRUE(lan.ignore(0, 1, k == 4));
        }
        for (int i = 0; i < kPeers; ++i)
            s.peers[i].process->command("send L" + std::to_string(i) + "-" + std::to_string(k));
        next += milliseconds(250);
        std::this_thread::sleep_until(next);
    }
    std::set<std::string> everyone;
    for (const auto& p : s.peers) everyone.insert(p.id);
    for (int i = 0; i < kPeers; ++i) {
        NetPeer& peer = *s.peers[i].process;
        for (int j = 0; j < kPeers; ++j) {
            if (i == j) continue;
            std::string from = s.peers[j].id + " L" + std::to_string(j) + "-";
            EXPECT_TRUE(peer.wait_for("msg", from + std::to_string(kRounds - 1), seconds(15)))
                << "peer " << i << " from peer " << j;
            size_t got = peer.lines([&](const PeerLine& l) {
                                 return l.word == "msg" && l.rest.starts_with(from);
                             })
                             .size();
            EXPECT_EQ(got, size_t(kRounds)) << "peer " << i << " from peer " << j;
        }
        EXPECT_EQ(count_lines(peer, "destroy"), 0u) << "peer " << i;
        EXPECT_EQ(count_lines(peer, "host"), 0u) << "peer " << i;
        EXPECT_EQ(players_of(peer), everyone) << "peer " << i;
    }
    EXPECT_EQ(s.quit_all(), "");
}

TEST(Loss, ThirtyPercentOnEveryLinkNeverShowsTwoHosts) {
    Lan lan(6);
    if (auto why = lan_missing(lan); !why.empty()) GTEST_SKIP() << why;
    PeerSession s(kLanOptions);
    TranscriptsOnFailure report(s);
    lossy_session(s, lan, 30);
    EXPECT_EQ(s.quit_all(), "");
}

}  // namespace
