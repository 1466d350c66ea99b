// The operations' results as the chat relies on them.
#include "net/timings.h"
#include "tests/support/net_fixture.h"

namespace net::testing {
namespace {

using ApiTest = NetTest;

// Walks one engine through its states in order: listing works at once, each other call made before
// a provider is chosen gives the same uninitialised error, and after a successful initialisation
// the player and send calls still fail because no session is open.
TEST_F(ApiTest, ListsTwoProvidersAndInitialisesOnlyThose) {
    auto e = std::make_unique<PeerEngine>(config());
    std::vector<Provider> list;
    ASSERT_EQ(e->enum_connections([&](const Provider& p) {
        list.push_back(p);
        return true;
    }),
              DP_OK);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "TCP/IP (LAN・インターネット)");
    EXPECT_EQ(list[1].name, "このコンピュータ内 (ローカル)");
    EXPECT_NE(list[0].connection, list[1].connection);

    // Everything but listing fails before a provider is initialised.
    SessionDesc d;
    Dpid id = 0;
    uint32_t size = 0;
    EXPECT_EQ(e->open(d, DPOPEN_CREATE), DPERR_UNINITIALIZED);
    EXPECT_EQ(e->enum_sessions(
                  d, 0, [](const SessionDesc*, uint32_t) { return true; }, 0),
              DPERR_UNINITIALIZED);
    EXPECT_EQ(e->create_player(&id, "player", nullptr, nullptr, 0, 0), DPERR_UNINITIALIZED);
    EXPECT_EQ(e->send(1, 0, 0, "x", 1), DPERR_UNINITIALIZED);
    EXPECT_EQ(e->receive(&id, &id, DPRECEIVE_ALL, nullptr, &size), DPERR_UNINITIALIZED);

    auto other = list[0].connection;
    // XOR with a nonzero value is sure to change the byte, so this blob has the right length and
    // differs from the listed one only at its end.
    other.back() ^= 0x7F;
    for (const auto& bad : {std::vector<uint8_t>{}, other, std::vector<uint8_t>(100, 0)})
        EXPECT_TRUE(failed(e->initialize_connection(bad, 0)));
    // Succeeding here also shows that the three rejected blobs left the engine uninitialised;
    // otherwise this would be the already-initialised error of the next call.
    EXPECT_EQ(e->initialize_connection(list[1].connection, 0), DP_OK);
    EXPECT_EQ(e->initialize_connection(list[1].connection, 0), DPERR_ALREADYINITIALIZED);
    // Before a session: no players, no sending.
    EXPECT_TRUE(failed(e->create_player(&id, "player", nullptr, nullptr, 0, 0)));
    EXPECT_TRUE(failed(e->send(1, 0, 0, "x", 1)));
}

// A receive that lacks room reports the needed size and leaves the message queued; a second call
// with enough room takes it.
TEST_F(ApiTest, ReceiveUsesTheTwoCallPattern) {
    auto a = host();
    auto b = join(*a);
    // The size checks below count on b's text being the next message, so the create message has to
    // be dealt with first.
    ASSERT_TRUE(a->wait_for([&](auto& got) { return !got.empty(); }));  // b's create message
    const std::string text = "twelve bytes";
    ASSERT_EQ(b->send_text(DPID_ALLPLAYERS, text), DP_OK);
    auto& e = *a->engine;
    Dpid from = 0, to = 0;
    // Probing with no buffer tells that a message has come without taking it, so the table below
    // still finds it.
    ASSERT_TRUE(eventually([&] {
        uint32_t size = 0;
        return e.receive(&from, &to, DPRECEIVE_ALL, nullptr, &size) == DPERR_BUFFERTOOSMALL;
    }));
    char buf[64] = {};
    struct Case {
        const char* what;
        void* buf;
        uint32_t size;
        HResult result;
        uint32_t size_after;
    } cases[] = {
        {"no buffer", nullptr, 0, DPERR_BUFFERTOOSMALL, 12},
        {"no buffer, size given", nullptr, 64, DPERR_BUFFERTOOSMALL, 12},
        {"short buffer", buf, 11, DPERR_BUFFERTOOSMALL, 12},
        {"exact buffer", buf, 12, DP_OK, 12},
        {"empty queue", buf, 64, DPERR_NOMESSAGES, 64},
    };
    // The rows share one queue and depend on their order: the first three must leave the 12-byte
    // message in place, the fourth takes it, and the fifth finds nothing and keeps its size of 64.
    for (const auto& c : cases) {
        uint32_t size = c.size;
        EXPECT_EQ(e.receive(&from, &to, DPRECEIVE_ALL, c.buf, &size), c.result) << c.what;
        EXPECT_EQ(size, c.size_after) << c.what;
    }
    // The length is given because the message carries no terminator of its own. The empty-queue
    // row passed the same buffer, so this also shows that it left the text alone.
    EXPECT_EQ(std::string(buf, 12), text);
    EXPECT_EQ(from, b->id);
    EXPECT_EQ(to, a->id);
}

TEST_F(ApiTest, SendReachesAllButTheSenderOrOnlyTheOneNamed) {
    auto a = host();
    auto b = join(*a);
    auto c = join(*a);
    std::vector<Peer*> all{a.get(), b.get(), c.get()};
    // Everyone hears c's arrival before the test goes on (b hears it from the host).
    ASSERT_TRUE(
        b->wait_for([&](auto&) { return b->count_system(DPSYS_CREATEPLAYERORGROUP, c->id) == 1; }));

    ASSERT_EQ(b->send_text(DPID_ALLPLAYERS, "to all"), DP_OK);
    ASSERT_EQ(b->send_text(c->id, "to c"), DP_OK);
    ASSERT_EQ(b->send_text(b->id, "to self"), DP_OK);
    EXPECT_EQ(b->send_text(12345, "nobody"), DPERR_INVALIDPLAYER);
    // The sender must be a player of the engine that sends: c exists, but belongs to another peer.
    EXPECT_EQ(b->engine->send(c->id, DPID_ALLPLAYERS, 0, "x", 1), DPERR_INVALIDPLAYER);
    EXPECT_EQ(b->engine->send(b->id, DPID_ALLPLAYERS, 0, nullptr, 1), DPERR_INVALIDPARAMS);
    // A payload as big as the whole frame limit is refused.
    std::vector<uint8_t> huge(kMaxFrameBytes, 0);
    EXPECT_EQ(b->engine->send(b->id, 0, 0, huge.data(), uint32_t(huge.size())),
              DPERR_INVALIDPARAMS);
    // A last message to all marks the end of b's stream for everyone.
    ASSERT_EQ(b->send_text(DPID_ALLPLAYERS, "end"), DP_OK);

    // Once "end" is there, anything b sent earlier has arrived too, so a stray "to c" at a would
    // show in the exact comparison. b is waited for separately, as it gets no copy of "end".
    for (Peer* p : {a.get(), c.get()})
        ASSERT_TRUE(p->wait_for([&](auto&) {
            auto l = p->lines_from(b->id);
            return !l.empty() && l.back() == "end";
        }));
    ASSERT_TRUE(b->wait_for([&](auto&) { return !b->lines_from(b->id).empty(); }));
    using Lines = std::vector<std::string>;
    EXPECT_EQ(a->lines_from(b->id), (Lines{"to all", "end"}));
    EXPECT_EQ(c->lines_from(b->id), (Lines{"to all", "to c", "end"}));
    EXPECT_EQ(b->lines_from(b->id), (Lines{"to self"}));  // never a copy of "to all" or "end"
}

TEST_F(ApiTest, EachSendersMessagesArriveInOrderFromAnyThread) {
    auto a = host();
    auto b = join(*a);
    // b's sends in a row leave in batches on the I/O thread's flushes, and its last lines on
    // such a flush alone.
    std::vector<std::unique_ptr<Peer>> others;
    for (int i = 0; i < 3; ++i) others.push_back(join(*a));
    for (const auto& o : others)
        ASSERT_TRUE(b->wait_for(
            [&](auto&) { return b->count_system(DPSYS_CREATEPLAYERORGROUP, o->id) == 1; }));
    constexpr int kCount = 300;
    // b sends from two threads at once: each thread's own sequence must stay in order.
    auto sender = [&](char tag) {
        // A failed assertion leaves only this thread's loop; the receivers then miss lines and
        // their wait for the full count fails.
        for (int i = 0; i < kCount; ++i)
            ASSERT_EQ(b->send_text(DPID_ALLPLAYERS, tag + std::to_string(i)), DP_OK);
    };
    std::thread t1(sender, 'x'), t2(sender, 'y');
    t1.join();
    t2.join();
    std::vector<Peer*> receivers{a.get()};
    for (const auto& o : others) receivers.push_back(o.get());
    for (Peer* p : receivers) {
        // Two threads of 300 lines each make 600, from both tags together.
        ASSERT_TRUE(p->wait_for([&](auto&) { return p->lines_from(b->id).size() == 2 * kCount; }));
        int next_x = 0, next_y = 0;
        for (const auto& l : p->lines_from(b->id)) {
            // Each tag has its own counter, so the threads may interleave freely: x0, y0, x1
            // passes, while x1 before x0 fails, as does a gap or a repeat.
            int& next = l[0] == 'x' ? next_x : next_y;
            EXPECT_EQ(l.substr(1), std::to_string(next));
            ++next;
        }
    }
}

}  // namespace
}  // namespace net::testing
