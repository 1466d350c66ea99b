// The player's inbox: whatever is pushed and popped in whatever order comes out as it went in,
// and the limit turns a message away whole.
#include "net/inbox.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>

namespace net::testing {
namespace {

struct Kept {
    uint32_t from;
    std::vector<uint8_t> data;
};

void expect_front(const Inbox& inbox, const Kept& k) {
    auto m = inbox.front();
    ASSERT_EQ(m.from, k.from);
    ASSERT_EQ(std::vector<uint8_t>(m.data.begin(), m.data.end()), k.data);
}

TEST(Inbox, GivesBackEveryMessageInOrderWhileTheReaderFallsBehindAndCatchesUp) {
    constexpr size_t kLimit = 1 << 20;
    Inbox inbox(kLimit);
    std::deque<Kept> model;
    size_t model_bytes = 0;
    std::mt19937 rng(7);
    uint32_t next = 1;
    // Long stretches of pushing and of popping, so that the reader lags by up to the limit,
    // empties the inbox, and the front is cleared out many times on the way.
    for (int stretch = 0; stretch < 200; ++stretch) {
        const bool pushing = rng() % 2 == 0;
        for (int i = 0, n = int(rng() % 400); i < n; ++i) {
            if (pushing) {
                Kept k{next++, std::vector<uint8_t>(rng() % 3000)};
                for (auto& b : k.data) b = uint8_t(rng());
                const bool room = model_bytes + k.data.size() <= kLimit;
                ASSERT_EQ(inbox.push(k.from, k.data), room);
                if (room) {
                    model_bytes += k.data.size();
                    model.push_back(std::move(k));
                }
            } else if (!model.empty()) {
                ASSERT_FALSE(inbox.empty());
                expect_front(inbox, model.front());
                inbox.pop();
                model_bytes -= model.front().data.size();
                model.pop_front();
            }
            ASSERT_EQ(inbox.empty(), model.empty());
            ASSERT_EQ(inbox.bytes(), model_bytes);
        }
    }
}

TEST(Inbox, AMessagePastTheLimitIsTurnedAwayWholeAndRoomComesBackAsMessagesAreTaken) {
    Inbox inbox(10);
    const std::vector<uint8_t> six(6, 6), four(4, 4), one(1, 1);
    EXPECT_TRUE(inbox.push(1, six));
    EXPECT_FALSE(inbox.push(2, six));
    EXPECT_TRUE(inbox.push(3, four));  // exactly the limit
    EXPECT_FALSE(inbox.push(4, one));
    expect_front(inbox, {1, six});
    inbox.pop();
    EXPECT_TRUE(inbox.push(5, six));
    expect_front(inbox, {3, four});
    inbox.pop();
    expect_front(inbox, {5, six});
    inbox.clear();
    EXPECT_TRUE(inbox.empty());
    EXPECT_EQ(inbox.bytes(), 0u);
    EXPECT_TRUE(inbox.push(6, {}));  // an empty message is still a message
    EXPECT_FALSE(inbox.empty());
    EXPECT_TRUE(inbox.front().data.empty());
}

}  // namespace
}  // namespace net::testing
