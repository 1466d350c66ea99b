// A thread waiting for its player's event reads the links itself meanwhile: everything else
// must still reach it, and the session must not depend on it coming back.
#include <atomic>

#include "tests/support/net_fixture.h"

namespace net::testing {
namespace {

using namespace std::chrono_literals;

class WaitingReaderTest : public NetTest {
  protected:
    void SetUp() override {
        NetTest::SetUp();
        tick_ = 0ms;  // no keep-alive timer to read the links behind the waiter's back
    }
};

// Waits on the event between drains until cond holds; false if a wait ends without a set.
bool wait_on_event(Peer& p, const std::function<bool()>& cond) {
    for (;;) {
        p.drain();
        if (cond()) return true;
        if (!p.event->wait_for(10s)) return false;
    }
}

TEST_F(WaitingReaderTest, AWaitingThreadIsWokenByEveryKindOfMessage) {
    auto a = host();
    auto b = join(*a);
    ASSERT_TRUE(wait_on_event(*a, [&] { return a->count_system(DPSYS_CREATEPLAYERORGROUP) == 1; }));
    // Nothing more comes: a bounded wait ends at its time-out (once a set left over from a
    // message already taken is used up).
    bool woken = true;
    for (int i = 0; i < 3 && woken; ++i) woken = a->event->wait_for(30ms);
    EXPECT_FALSE(woken);

    std::unique_ptr<Peer> c;
    std::atomic<bool> done = false;
    std::thread receiver([&] {
        done = wait_on_event(*a, [&] {
            return a->lines_from(b->id).size() == 200 && a->lines_from(a->id).size() == 1 &&
                   a->count_system(DPSYS_CREATEPLAYERORGROUP) == 2;
        });
    });
    // A message to itself from another thread, lines from a link, and a player whose link is
    // new while the receiver already sleeps.
    ASSERT_EQ(a->send_text(a->id, "self"), DP_OK);
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(b->send_text(DPID_ALLPLAYERS, std::to_string(i)), DP_OK);
    c = join(*a);
    receiver.join();
    ASSERT_TRUE(done);
    auto lines = a->lines_from(b->id);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(lines[size_t(i)], std::to_string(i));
}

TEST_F(WaitingReaderTest, AReceiverThatStopsWaitingHoldsNothingUp) {
    auto a = host();
    auto b = join(*a);
    ASSERT_TRUE(wait_on_event(*a, [&] { return a->count_system(DPSYS_CREATEPLAYERORGROUP) == 1; }));
    // a's application is busy from now on and never waits again: its engine still admits a
    // new player and takes b's line.
    auto c = join(*a);
    ASSERT_NE(c->id, 0u);
    ASSERT_EQ(b->send_text(DPID_ALLPLAYERS, "while busy"), DP_OK);
    EXPECT_TRUE(eventually([&] {
        a->drain();
        return a->lines_from(b->id).size() == 1 && a->count_system(DPSYS_CREATEPLAYERORGROUP) == 2;
    }));
}

TEST_F(WaitingReaderTest, AWaitOutlivesItsEngine) {
    auto a = host();
    auto b = join(*a);
    std::atomic<bool> joined = false, ended = false;
    std::thread receiver([&] {
        joined = wait_on_event(*a, [&] { return a->count_system(DPSYS_CREATEPLAYERORGROUP) == 1; });
        // From here on the engine may be gone: only the event is touched.
        while (a->event->wait()) {
        }
        ended = true;
    });
    ASSERT_TRUE(eventually([&] { return joined.load(); }));
    std::this_thread::sleep_for(20ms);  // most likely asleep in the engine's links by now
    a->engine.reset();
    b->engine.reset();
    EXPECT_FALSE(ended);
    a->event->close();
    receiver.join();
    EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace net::testing
