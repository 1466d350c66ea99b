// Who gets into a session, against connections that join and never become players, and
// against one address that joins and leaves without end. On a manual clock.
#include "tests/support/net_fixture.h"

namespace net::testing {
namespace {

class AdmissionTest : public ManualTimeTest {};

bool joined(RawClient& raw, const PeerEngine& host) {
    raw.send(FrameType::join, encode(JoinMsg{kTestApplication, host.session_instance(), 1}));
    auto ok = raw.read();
    return ok && ok->type == FrameType::join_ok;
}

TEST_F(AdmissionTest, AJoinMustComeToAPlayerInTimeWhateverElseItSends) {
    auto a = host();
    RawClient raw(a->engine->listen_port());
    ASSERT_TRUE(joined(raw, *a->engine));
    // Heartbeats keep it heard, but its player request never comes.
    for (int i = 0; i < 3; ++i) {
        manual_->advance(std::chrono::milliseconds(800));
        auto before = a->engine->stats().pings_received;
        raw.send(FrameType::ping);
        ASSERT_TRUE(eventually([&] { return a->engine->stats().pings_received > before; }));
        a->engine->tick();
    }
    EXPECT_TRUE(raw.closed_by_engine(std::chrono::seconds(5)));
}

TEST_F(AdmissionTest, JoinsWithoutAPlayerNeitherFillTheSessionNorPileUpFromOneAddress) {
    auto a = host(3);  // room for two more players
    RawClient idle1(a->engine->listen_port(), "127.0.0.2");
    RawClient idle2(a->engine->listen_port(), "127.0.0.3");
    ASSERT_TRUE(joined(idle1, *a->engine));
    ASSERT_TRUE(joined(idle2, *a->engine));
    auto b = join(*a);  // the two that only joined hold no place
    ASSERT_NE(b->id, 0u);
    settle(*b, {a.get()});

    // One address holds a few connections that are not players, and no more: one more is
    // turned away while they are new, and takes the place of the oldest once they have had
    // their time to show more.
    std::vector<std::unique_ptr<RawClient>> flood;
    for (size_t i = 0; i < kMaxUnadmittedPerAddress; ++i) {
        flood.push_back(std::make_unique<RawClient>(a->engine->listen_port(), "127.0.0.4"));
        ASSERT_TRUE(joined(*flood.back(), *a->engine)) << i;
    }
    RawClient early(a->engine->listen_port(), "127.0.0.4");
    EXPECT_TRUE(early.closed_by_engine(std::chrono::seconds(5)));
    manual_->advance(kShedAge);
    flood.push_back(std::make_unique<RawClient>(a->engine->listen_port(), "127.0.0.4"));
    EXPECT_TRUE(flood.front()->closed_by_engine(std::chrono::seconds(5)));
    EXPECT_TRUE(joined(*flood.back(), *a->engine));

    // The last place goes to the first player request; the others are told it is full.
    flood[1]->send(FrameType::player_request, encode(PlayerRequestMsg{"p"}));
    auto ok = flood[1]->read();
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->type, FrameType::player_ok);
    idle1.send(FrameType::player_request, encode(PlayerRequestMsg{"p"}));
    auto full = idle1.read();
    ASSERT_TRUE(full);
    ASSERT_EQ(full->type, FrameType::refused);
    EXPECT_EQ(decode_refused(full->payload)->reason, RefuseReason::full);
}

TEST_F(AdmissionTest, OneAddressCannotJoinAndLeaveWithoutLimit) {
    auto a = host();
    auto b = join(*a);
    const size_t tries = kTestMaxPlayers + 10;
    size_t players = 0, refused = 0;
    for (size_t i = 0; i < tries; ++i) {
        RawClient raw(a->engine->listen_port(), "127.0.0.5");
        raw.send(FrameType::join,
                 encode(JoinMsg{kTestApplication, a->engine->session_instance(), 1}));
        auto answer = raw.read();
        ASSERT_TRUE(answer) << i;
        if (answer->type == FrameType::refused) {
            // Turned away for its rate, not for a full session.
            EXPECT_EQ(decode_refused(answer->payload)->reason, RefuseReason::busy) << i;
            ++refused;
            continue;
        }
        raw.send(FrameType::player_request, encode(PlayerRequestMsg{"p"}));
        auto ok = raw.read();
        ASSERT_TRUE(ok && ok->type == FrameType::player_ok) << i;
        ++players;
        raw.send(FrameType::leave);
        ASSERT_TRUE(raw.closed_by_engine()) << i;
    }
    // The clock stands still: the burst is all this address gets.
    EXPECT_EQ(players, kTestMaxPlayers);
    EXPECT_EQ(refused, tries - kTestMaxPlayers);
    // The others heard of no more joins than got in; another address still joins.
    auto c = join(*a);
    ASSERT_NE(c->id, 0u);
    settle(*a, {b.get()});
    EXPECT_EQ(b->count_system(DPSYS_CREATEPLAYERORGROUP), players + 1);

    // An engine turned away for its rate says so to its application.
    size_t joins = 0;
    for (bool taken = true; taken && joins <= kTestMaxPlayers; ++joins) {
        RawClient raw(a->engine->listen_port());
        taken = joined(raw, *a->engine);
    }
    EXPECT_EQ(make()->open(desc_of(*a), DPOPEN_JOIN), DPERR_BUSY) << joins << " joins";
}

// The chat asks for its player after the user has picked a skin, which may take longer than
// the host waits for a join to come to a player: the engine then joins again by itself.
TEST_F(AdmissionTest, APlayerAskedForAfterTheJoinTimedOutStillGetsIn) {
    auto a = host();
    auto b = std::make_unique<Peer>();
    b->engine = make();
    ASSERT_EQ(b->engine->open(desc_of(*a), DPOPEN_JOIN), DP_OK);
    for (int i = 0; i < 3; ++i) {  // both keep their heartbeats going meanwhile
        manual_->advance(std::chrono::milliseconds(800));
        b->engine->tick();
        a->engine->tick();
    }
    ASSERT_TRUE(eventually([&] { return a->engine->stats().refused_joins == 1; }));
    ASSERT_EQ(b->engine->create_player(&b->id, "player", b->event, nullptr, 0, 0), DP_OK);
    settle(*b, {a.get()});
    settle(*a, {b.get()});
}

}  // namespace
}  // namespace net::testing
