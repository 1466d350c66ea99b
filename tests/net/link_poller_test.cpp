// The link poller on socket pairs: what each kind of watch reports to the I/O thread and to a
// waiting reader, the wake-up, and keys that never lead to another link.
#include "net/link_poller.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "tests/support/link_rig.h"

namespace net {
namespace {

using namespace std::chrono_literals;

// Both ends of a stream socket pair: `mine` is what the poller watches.
struct Pair {
    int mine = -1, other = -1;
    Pair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) == 0) {
            mine = fds[0];
            other = fds[1];
        }
    }
    ~Pair() {
        for (int fd : {mine, other})
            if (fd >= 0) ::close(fd);
    }
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;
};

constexpr uint64_t kKey = 41;
constexpr uint32_t kRead = EPOLLIN | EPOLLRDHUP;

TEST(LinkPoller, ReportsWhatIsWatchedAndReadyToBothReaders) {
    enum class Other { idle, sent, closed };
    struct Case {
        const char* what;
        bool read, write;
        Other other;
        uint32_t reported;  // 0: nothing ready
    } cases[] = {
        {"read, nothing came", true, false, Other::idle, 0},
        {"read, bytes came", true, false, Other::sent, EPOLLIN},
        {"read, the other end closed", true, false, Other::closed, EPOLLIN | EPOLLRDHUP},
        {"write, room in the socket", false, true, Other::idle, EPOLLOUT},
        {"both, bytes came", true, true, Other::sent, EPOLLIN | EPOLLOUT},
        {"neither", false, false, Other::sent, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LinkPoller poller;
        Pair pair;
        ASSERT_GE(pair.mine, 0);
        const uint32_t watched = poller.watch(pair.mine, kKey, 0, c.read, c.write);
        EXPECT_EQ(watched, (c.read ? kRead : 0u) | (c.write ? uint32_t(EPOLLOUT) : 0u));
        if (c.other == Other::sent) {
            ASSERT_EQ(::write(pair.other, "x", 1), 1);
        }
        if (c.other == Other::closed) ::close(std::exchange(pair.other, -1));

        std::array<epoll_event, 4> events{};
        for (bool waiting : {false, true}) {
            SCOPED_TRACE(waiting ? "waiting reader" : "I/O thread");
            const int n = waiting ? poller.wait(events, 0) : poller.ready(events);
            ASSERT_EQ(n, c.reported ? 1 : 0);
            if (n == 1) {
                EXPECT_EQ(events[0].data.u64, kKey);
                EXPECT_EQ(events[0].events & (kRead | EPOLLOUT), c.reported);
            }
        }
        // Level-triggered: still there for whoever reads next.
        if (c.read || c.write) {
            EXPECT_EQ(poller.ready(events), c.reported ? 1 : 0);
        }
    }
}

// A watch changes with what the link wants next: from reading to writing and back, and
// nothing at all once the link wants neither.
TEST(LinkPoller, AChangedWatchReportsOnlyWhatIsAskedNow) {
    LinkPoller poller;
    Pair pair;
    ASSERT_GE(pair.mine, 0);
    ASSERT_EQ(::write(pair.other, "x", 1), 1);  // readable and writable from here on
    std::array<epoll_event, 4> events{};

    struct Step {
        bool read, write;
        uint32_t reported;
    } steps[] = {{true, false, EPOLLIN},
                 {false, true, EPOLLOUT},
                 {true, true, EPOLLIN | EPOLLOUT},
                 {true, true, EPOLLIN | EPOLLOUT},  // unchanged
                 {false, false, 0},
                 {true, false, EPOLLIN}};  // watched afresh
    uint32_t watched = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(std::to_string(s.read) + std::to_string(s.write));
        watched = poller.watch(pair.mine, kKey, watched, s.read, s.write);
        const int n = poller.ready(events);
        ASSERT_EQ(n, s.reported ? 1 : 0);
        if (n == 1) {
            EXPECT_EQ(events[0].events & (EPOLLIN | EPOLLOUT), s.reported);
        }
        ASSERT_EQ(poller.wait(events, 0), n);
    }
}

TEST(LinkPoller, InterruptWakesAWaitingReaderOnceWithoutAnEvent) {
    LinkPoller poller;
    std::array<epoll_event, 4> events{};

    // Before it sleeps and while it sleeps.
    poller.interrupt();
    EXPECT_EQ(poller.wait(events, 10'000), 0);
    std::thread later([&] {
        std::this_thread::sleep_for(50ms);
        poller.interrupt();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(poller.wait(events, 10'000), 0);
    later.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    // Taken: the next wait sleeps its time out, and the I/O thread never sees the wake-up.
    EXPECT_EQ(poller.ready(events), 0);
    const auto slept_from = std::chrono::steady_clock::now();
    EXPECT_EQ(poller.wait(events, 50), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - slept_from, 40ms);  // never sooner

    // A wake-up beside a ready link leaves the link's event alone.
    Pair pair;
    ASSERT_GE(pair.mine, 0);
    poller.watch(pair.mine, kKey, 0, true, false);
    ASSERT_EQ(::write(pair.other, "x", 1), 1);
    poller.interrupt();
    ASSERT_EQ(poller.wait(events, 0), 1);
    EXPECT_EQ(events[0].data.u64, kKey);
}

// An event for a link closed meanwhile finds nothing: keys are never reused, a removed key
// leads nowhere, and the poller does not keep a link alive.
TEST(LinkPoller, KeysLeadOnlyToTheirOwnLinkWhileItLives) {
    LinkPoller poller;
    uint64_t first = 0, second = 0;
    {
        testing::LinkRig a, b;
        first = poller.add(a.link);
        second = poller.add(b.link);
        EXPECT_NE(first, second);
        EXPECT_EQ(poller.find(first), a.link);
        EXPECT_EQ(poller.find(second), b.link);
        poller.remove(first);
        EXPECT_EQ(poller.find(first), nullptr);
        EXPECT_EQ(poller.find(second), b.link);
    }
    EXPECT_EQ(poller.find(second), nullptr);
    testing::LinkRig c;
    const uint64_t third = poller.add(c.link);
    EXPECT_NE(third, first);
    EXPECT_NE(third, second);
    EXPECT_EQ(poller.find(first), nullptr);
    EXPECT_EQ(poller.find(second), nullptr);
}

}  // namespace
}  // namespace net
