// The receiver's event: one wake per set, never lost, however the set and the wait meet.
#include "net/auto_reset_event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace net {
namespace {

using namespace std::chrono_literals;

TEST(AutoResetEventTest, ASetIsTakenByOneWaitAndSetsCollapse) {
    AutoResetEvent e;
    EXPECT_FALSE(e.wait_for(1ms));  // starts unset
    e.set();
    e.set();
    EXPECT_TRUE(e.wait_for(0ms));    // set before the wait: returns at once
    EXPECT_FALSE(e.wait_for(20ms));  // the wait reset it; the second set added nothing
}

TEST(AutoResetEventTest, CloseEndsEveryWaitNowAndLater) {
    AutoResetEvent e;
    std::vector<std::thread> waiters;
    std::atomic<int> ended{0};
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            EXPECT_FALSE(e.wait());
            ++ended;
        });
    std::this_thread::sleep_for(20ms);
    e.close();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(ended, 3);
    EXPECT_FALSE(e.wait());
    e.set();  // a set after close does not reopen it
    EXPECT_FALSE(e.wait_for(0ms));
}

// A sender that sets once per message and a receiver that counts what it takes after each
// wake: the receiver never sleeps while a message waits, whatever the interleaving.
TEST(AutoResetEventTest, NoWakeIsLostBetweenASetAndASleepingWaiter) {
    AutoResetEvent e;
    std::atomic<int> queued{0};
    constexpr int kMessages = 200000;
    std::thread sender([&] {
        for (int i = 0; i < kMessages; ++i) {
            queued.fetch_add(1);
            e.set();
        }
    });
    int taken = 0;
    while (taken < kMessages) {
        taken += queued.exchange(0);
        if (taken < kMessages) {
            ASSERT_TRUE(e.wait_for(10s)) << "stuck at " << taken;
        }
    }
    sender.join();
    EXPECT_EQ(taken, kMessages);
}

}  // namespace
}  // namespace net
