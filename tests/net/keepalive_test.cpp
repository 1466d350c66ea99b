// Keep-alive and host migration on a manual clock: time moves only when the test says so.
#include "net_fixture.h"

namespace net::testing {
namespace {

class KeepAliveTest : public NetTest {
  protected:
    void SetUp() override {
        NetTest::SetUp();
        clock_ = manual_;
        tick_ = std::chrono::milliseconds(0);  // no real timer: the test ticks
    }

    // Moves time on by more than a heartbeat, ticks the running engines and waits until each
    // has the heartbeat of every other running engine, so that only the frozen fall silent.
    void step(std::initializer_list<Peer*> running) {
        std::vector<uint64_t> before;
        for (Peer* p : running) before.push_back(p->engine->stats().pings_received);
        manual_->advance(kHeartbeatInterval + std::chrono::milliseconds(50));
        for (Peer* p : running) p->engine->tick();
        size_t i = 0;
        for (Peer* p : running) {
            uint64_t want = before[i++] + running.size() - 1;
            ASSERT_TRUE(eventually([&] { return p->engine->stats().pings_received >= want; }));
        }
    }

    // Steps until cond holds; a bound keeps a fault from looping for ever.
    bool step_until(std::initializer_list<Peer*> running, const std::function<bool()>& cond) {
        for (int i = 0; i < 40; ++i) {
            for (Peer* p : running) p->drain();
            if (cond()) return true;
            step(running);
        }
        return false;
    }

    std::shared_ptr<ManualClock> manual_ = std::make_shared<ManualClock>();
};

TEST_F(KeepAliveTest, HeartbeatsKeepAQuietSessionAlive) {
    auto a = host();
    auto b = join(*a);
    auto c = join(*a);
    meshed({a.get(), b.get(), c.get()});
    for (int i = 0; i < 20; ++i) step({a.get(), b.get(), c.get()});  // 6 s, twice the time-out
    for (Peer* p : {a.get(), b.get(), c.get()}) {
        p->drain();
        EXPECT_EQ(p->count_system(DPSYS_DESTROYPLAYERORGROUP), 0u);
        EXPECT_EQ(p->engine->stats().timeouts, 0u);
    }
}

TEST_F(KeepAliveTest, AFrozenPlayerIsDestroyedForEveryoneOnce) {
    auto a = host();
    auto b = join(*a);
    auto c = join(*a);
    meshed({a.get(), b.get(), c.get()});
    c->engine->freeze(true);
    ASSERT_TRUE(step_until({a.get(), b.get()}, [&] {
        return a->count_system(DPSYS_DESTROYPLAYERORGROUP, c->id) == 1 &&
               b->count_system(DPSYS_DESTROYPLAYERORGROUP, c->id) == 1;
    }));
    for (int i = 0; i < 10; ++i) step({a.get(), b.get()});
    for (Peer* p : {a.get(), b.get()}) {
        p->drain();
        EXPECT_EQ(p->count_system(DPSYS_DESTROYPLAYERORGROUP), 1u);
        EXPECT_EQ(p->count_system(DPSYS_HOST), 0u);
    }
    EXPECT_TRUE(a->engine->is_host());
    EXPECT_GE(a->engine->stats().timeouts, 1u);
}

TEST_F(KeepAliveTest, AFrozenHostIsReplacedByTheOldestPlayer) {
    auto a = host();
    auto b = join(*a);
    auto c = join(*a);
    auto d = join(*a);
    meshed({a.get(), b.get(), c.get(), d.get()});
    a->engine->freeze(true);
    const Dpid old_host = a->id;
    ASSERT_TRUE(step_until({b.get(), c.get(), d.get()}, [&] {
        return b->count_system(DPSYS_DESTROYPLAYERORGROUP, old_host) == 1 &&
               c->count_system(DPSYS_DESTROYPLAYERORGROUP, old_host) == 1 &&
               d->count_system(DPSYS_DESTROYPLAYERORGROUP, old_host) == 1 &&
               b->count_system(DPSYS_HOST) == 1;
    }));
    a.reset();  // a frozen process answers no search
    for (int i = 0; i < 10; ++i) step({b.get(), c.get(), d.get()});
    for (Peer* p : {b.get(), c.get(), d.get()}) {
        p->drain();
        EXPECT_EQ(p->count_system(DPSYS_DESTROYPLAYERORGROUP), 1u);
        EXPECT_EQ(p->engine->host_player(), b->id);
    }
    EXPECT_EQ(b->count_system(DPSYS_HOST), 1u);
    EXPECT_EQ(c->count_system(DPSYS_HOST) + d->count_system(DPSYS_HOST), 0u);

    // The new host admits a newcomer, who meets everyone.
    auto e = std::make_unique<Peer>();
    e->engine = make();
    auto found = search(*e->engine, 500);
    ASSERT_EQ(found.size(), 1u);
    ASSERT_EQ(e->engine->open(found[0], DPOPEN_JOIN), DP_OK);
    ASSERT_EQ(e->engine->create_player(&e->id, "player", e->event, nullptr, 0, 0), DP_OK);
    ASSERT_EQ(e->send_text(DPID_ALLPLAYERS, "hi all"), DP_OK);
    for (Peer* p : {b.get(), c.get(), d.get()})
        ASSERT_TRUE(p->wait_for([&](auto&) {
            return p->count_system(DPSYS_CREATEPLAYERORGROUP, e->id) == 1 &&
                   p->lines_from(e->id).size() == 1;
        }));
}

}  // namespace
}  // namespace net::testing
