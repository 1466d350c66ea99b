// Members that die or freeze, in separate processes over loopback: the survivors must learn
// of it, and a session whose host dies must live on under its oldest member.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include "peer_session.h"

namespace {

using std::chrono::milliseconds;

// Each test finds its session on a discovery port of its own: ctest runs tests in parallel.
PeerSession local_session() {
    return PeerSession({"--provider", "local", "--port", std::to_string(free_udp_port())});
}

// A host and `members` members, each known to all the others.
void build(PeerSession& s, int members) {
    ASSERT_FALSE(s.start("create").id.empty()) << "the host did not come up";
    for (int i = 0; i < members; ++i)
        ASSERT_TRUE(s.add_member()) << "member " << i << " did not join";
}

// Waits until every peer but `gone` has seen it destroyed; returns the slowest delay in ms
// after `since_us`, or a negative value when some survivor never saw it.
double destroyed_everywhere(PeerSession& s, size_t gone, int64_t since_us, milliseconds deadline) {
    double slowest = 0;
    for (size_t i = 0; i < s.peers.size(); ++i) {
        if (i == gone) continue;
        auto line = s.peers[i].process->wait_for("destroy", s.peers[gone].id, deadline);
        if (!line) {
            ADD_FAILURE() << "peer " << i << " never saw peer " << gone << " destroyed";
            return -1;
        }
        slowest = std::max(slowest, double(line->t_us - since_us) / 1000.0);
    }
    return slowest;
}

// Each of the survivors got exactly one destroy message for the vanished player.
void expect_one_destroy_each(PeerSession& s, size_t gone, std::initializer_list<size_t> survivors) {
    for (size_t i : survivors) {
        auto destroys = s.peers[i].process->lines(
            [&](const PeerLine& l) { return l.word == "destroy" && l.rest == s.peers[gone].id; });
        EXPECT_EQ(destroys.size(), 1u) << "peer " << i;
    }
}

TEST(PeerFaults, KilledMemberIsDestroyedAtEverySurvivor) {
    PeerSession s = local_session();
    TranscriptsOnFailure report(s);
    build(s, 3);
    if (HasFatalFailure()) return;

    int64_t t0 = now_us();
    s.kill(2);
    double delay = destroyed_everywhere(s, 2, t0, milliseconds(5000));
    std::printf("kill -9 of a member: destroyed at every survivor after %.1f ms\n", delay);
    ASSERT_GE(delay, 0);

    // The session goes on among the survivors.
    s.peers[3].process->command("send still here");
    for (size_t i : {0u, 1u})
        EXPECT_TRUE(
            s.peers[i].process->wait_for("msg", s.peers[3].id + " still here", kSetupDeadline))
            << "peer " << i;
    expect_one_destroy_each(s, 2, {0, 1, 3});
    EXPECT_EQ(s.quit_all(), "");
}

TEST(PeerFaults, FrozenMemberIsDestroyedAndStaysOutWhenItWakes) {
    PeerSession s = local_session();
    TranscriptsOnFailure report(s);
    build(s, 2);
    if (HasFatalFailure()) return;

    int64_t t0 = now_us();
    s.peers[2].process->signal(SIGSTOP);
    double delay = destroyed_everywhere(s, 2, t0, milliseconds(15000));
    std::printf("SIGSTOP of a member: destroyed at every survivor after %.1f ms\n", delay);
    ASSERT_GE(delay, 0);
    expect_one_destroy_each(s, 2, {0, 1});

    // Woken up, it has lost the session: it hears the others destroyed, its sends fail, and
    // it never takes over a copy of the session of its own.
    NetPeer& ghost = *s.peers[2].process;
    ghost.signal(SIGCONT);
    for (size_t i : {0u, 1u})
        EXPECT_TRUE(ghost.wait_for("destroy", s.peers[i].id, kSetupDeadline)) << "peer " << i;
    ghost.command("send boo");
    EXPECT_TRUE(ghost.wait_for("unsent", "0x887700AA", kSetupDeadline)) << ghost.transcript();
    s.peers[0].process->command("send still here");
    EXPECT_TRUE(s.peers[1].process->wait_for("msg", s.peers[0].id + " still here", kSetupDeadline));

    // While it still runs, a newcomer's search finds the one real session, which it joins.
    s.peers[2].gone = true;  // no longer a member; it leaves on its own below
    ASSERT_TRUE(s.add_member()) << "the newcomer did not join the real session:\n"
                                << s.peers.back().process->transcript();
    NetPeer& newcomer = *s.peers[3].process;
    newcomer.command("players");
    auto players =
        newcomer.wait_for([](const PeerLine& l) { return l.word == "players"; }, kSetupDeadline);
    ASSERT_TRUE(players);
    std::set<std::string> ids, want{s.peers[0].id, s.peers[1].id, s.peers[3].id};
    std::istringstream words(players->rest);
    for (std::string id; words >> id;) ids.insert(id);
    EXPECT_EQ(ids, want);
    EXPECT_TRUE(ghost
                    .lines([&](const PeerLine& l) {
                        return l.word == "host" || (l.word == "create" && l.rest == s.peers[3].id);
                    })
                    .empty())
        << ghost.transcript();
    ghost.command("quit");
    EXPECT_EQ(ghost.wait_exit(kSetupDeadline), std::optional<int>(0));
    EXPECT_EQ(s.quit_all(), "");
    for (size_t i : {0u, 1u, 3u})
        EXPECT_TRUE(s.peers[i]
                        .process
                        ->lines([&](const PeerLine& l) {
                            return l.word == "msg" && l.rest.rfind(s.peers[2].id + " ", 0) == 0;
                        })
                        .empty())
            << "peer " << i << " heard the destroyed member";
}

TEST(PeerFaults, KilledHostPassesToTheOldestMember) {
    PeerSession s = local_session();
    TranscriptsOnFailure report(s);
    build(s, 3);
    if (HasFatalFailure()) return;

    int64_t t0 = now_us();
    s.kill(0);
    double destroyed = destroyed_everywhere(s, 0, t0, milliseconds(5000));
    ASSERT_GE(destroyed, 0);
    auto host = s.peers[1].process->wait_for("host", "", milliseconds(5000));
    ASSERT_TRUE(host) << "the oldest member never became host";
    std::printf("kill -9 of the host: destroyed everywhere after %.1f ms, new host after %.1f ms\n",
                destroyed, double(host->t_us - t0) / 1000.0);

    // A newcomer finds the session through the new host and joins it.
    ASSERT_TRUE(s.add_member()) << "no newcomer could join after the host died:\n"
                                << s.peers.back().process->transcript();
    s.peers[4].process->command("send hello from the newcomer");
    for (size_t i : {1u, 2u, 3u})
        EXPECT_TRUE(s.peers[i].process->wait_for("msg", s.peers[4].id + " hello from the newcomer",
                                                 kSetupDeadline))
            << "peer " << i;

    // Only the oldest member took over, once; by now the others would have heard of it.
    for (size_t i : {1u, 2u, 3u, 4u}) {
        auto hosts = s.peers[i].process->lines([](const PeerLine& l) { return l.word == "host"; });
        EXPECT_EQ(hosts.size(), i == 1 ? 1u : 0u) << "peer " << i;
    }
    expect_one_destroy_each(s, 0, {1, 2, 3});
    EXPECT_EQ(s.quit_all(), "");
}

}  // namespace
