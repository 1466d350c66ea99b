// A thread waiting for its player's event reads the links itself meanwhile: everything else
// must still reach it, and the session must not depend on it coming back.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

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

// Wake-ups of a thread so far: the times it went to sleep of its own accord.
uint64_t sleeps_of(pid_t tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stoull(line.substr(24));
    return 0;
}

// At rest the heartbeats come and go on the keep-alive timer alone: a waiting receiver sleeps
// through them, and wakes for the next line.
using RestingReaderTest = NetTest;  // with the keep-alive timer

TEST_F(RestingReaderTest, AWaitingThreadSleepsThroughTheHeartbeats) {
    auto a = host();
    auto b = join(*a);
    ASSERT_TRUE(wait_on_event(*a, [&] { return a->count_system(DPSYS_CREATEPLAYERORGROUP) == 1; }));
    std::atomic<pid_t> tid = 0;
    std::thread receiver([&] {
        tid = pid_t(::syscall(SYS_gettid));
        wait_on_event(*a, [&] { return a->lines_from(b->id).size() == 1; });
    });
    while (tid == 0) std::this_thread::yield();
    // Two ticks pass with their heartbeats each way, and the join's aftermath dies down.
    std::this_thread::sleep_for(2 * kTickInterval);
    const uint64_t before = sleeps_of(tid);
    std::this_thread::sleep_for(3 * kTickInterval);
    EXPECT_LE(sleeps_of(tid) - before, 1u);
    ASSERT_EQ(b->send_text(DPID_ALLPLAYERS, "wake"), DP_OK);
    receiver.join();
    EXPECT_EQ(a->lines_from(b->id), std::vector<std::string>{"wake"});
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
