// The record stream under the links: what it opens is exactly what the other end sealed, and
// anything else ends it.
#include "net/record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "tests/support/link_rig.h"
#include "tests/support/net_fixture.h"

namespace net::testing {
namespace {

constexpr size_t kMaxPlain = 1024;
using Wire = std::vector<uint8_t>;

// Two streams that have swapped hellos: a's records open at b and back.
struct Pair {
    RecordStream a, b;
    Wire unused;
    Wire good;  // the first record a sealed
    explicit Pair(bool a_has_aes = true, bool b_has_aes = true)
        : a(kMaxPlain, a_has_aes), b(kMaxPlain, b_has_aes) {
        EXPECT_TRUE(b.feed(a.hello(), unused));
        EXPECT_TRUE(a.feed(b.hello(), unused));
        EXPECT_TRUE(a.ready() && b.ready());
    }
    Wire sealed_by_a(const Wire& plain) {
        Wire w;
        a.seal(plain, w);
        return w;
    }
};

Wire text(const std::string& s) { return Wire(s.begin(), s.end()); }

Wire operator+(Wire a, const Wire& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Wire& operator+=(Wire& a, const Wire& b) { return a = std::move(a) + b; }

TEST(RecordStream, OpensWhatTheOtherEndSealedInPiecesOfAnySizeWithEitherCipher) {
    struct Case {
        bool a_aes, b_aes;
    } cases[] = {{true, true}, {true, false}, {false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a_aes * 2 + c.b_aes);
        Pair p(c.a_aes, c.b_aes);
        // Known once libsodium has started, as the streams have made it.
        const bool aes = c.a_aes && c.b_aes && crypto_aead_aes256gcm_is_available();
        EXPECT_EQ(p.a.uses_aes(), aes);
        EXPECT_EQ(p.b.uses_aes(), aes);
        // Longer than a record holds: it goes as several, and comes out whole.
        Wire long_text(3 * kMaxPlain + 7);
        for (size_t i = 0; i < long_text.size(); ++i) long_text[i] = uint8_t(i * 7);
        Wire wire = p.sealed_by_a(text("hi"));
        wire += p.sealed_by_a(long_text);
        EXPECT_EQ(wire.size(), RecordStream::sealed_size(2) +
                                   3 * RecordStream::sealed_size(kMaxPlain) +
                                   RecordStream::sealed_size(7));
        EXPECT_EQ(std::search(wire.begin(), wire.end(), long_text.begin(), long_text.begin() + 16),
                  wire.end());
        Wire opened;
        for (uint8_t byte : wire) ASSERT_TRUE(p.b.feed(std::span(&byte, 1), opened));
        EXPECT_EQ(opened, text("hi") + long_text);
        // And the other way.
        Wire sealed, back;
        p.b.seal(text("ho"), sealed);
        ASSERT_TRUE(p.a.feed(sealed, back));
        EXPECT_EQ(back, text("ho"));
    }
}

TEST(RecordStream, RefusesWhatTheOtherEndDidNotSealAsItIs) {
    struct Case {
        const char* what;
        std::function<Wire(Pair&)> wire;
    } cases[] = {
        {"a byte altered",
         [](Pair& p) {
             auto w = p.sealed_by_a(text("hello"));
             w[RecordStream::kLengthBytes + 2] ^= 0x20;
             return w;
         }},
        {"the tag cut off, the next record behind",
         [](Pair& p) {
             // All of the tag: the next record's first bytes then stand in for it. (Cut by one
             // byte only, the record would still open whenever the next length's first byte
             // happens to equal the byte cut, one time in 256: then nothing was lost.)
             auto w = p.sealed_by_a(text("hello"));
             w.resize(w.size() - RecordStream::kTagBytes);
             w += p.sealed_by_a(text("next"));
             return w;
         }},
        {"a record replayed", [](Pair& p) { return p.good; }},
        {"records reordered",
         [](Pair& p) {
             auto first = p.sealed_by_a(text("first"));
             return p.sealed_by_a(text("second")) + first;
         }},
        {"a record dropped",
         [](Pair& p) {
             p.sealed_by_a(text("lost"));
             return p.sealed_by_a(text("after"));
         }},
        {"an empty record",
         [](Pair&) {
             return Wire{16, 0, 0, 0} + Wire(16, 0);
         }},
        {"a record longer than allowed",
         [](Pair&) {
             uint32_t n = kMaxPlain + RecordStream::kTagBytes + 1;
             return Wire{uint8_t(n), uint8_t(n >> 8), 0, 0};
         }},
        {"raw text", [](Pair&) { return text("GET / HTTP/1.1\r\n\r\n"); }},
    };
    for (bool aes : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            Pair p(aes, aes);
            Wire opened;
            p.good = p.sealed_by_a(text("good"));
            ASSERT_TRUE(p.b.feed(p.good, opened));
            EXPECT_FALSE(p.b.feed(c.wire(p), opened));
            EXPECT_EQ(opened, text("good"));  // nothing of the bad ones, nor after them
            EXPECT_FALSE(p.b.feed(p.sealed_by_a(text("later")), opened));
            EXPECT_EQ(opened, text("good"));
        }
    }
}

TEST(RecordStream, RefusesABadHandshake) {
    // A key of low order agrees no secret: refused at once.
    {
        RecordStream tested(kMaxPlain);
        Wire opened;
        EXPECT_FALSE(tested.feed(Wire(RecordStream::kHelloBytes, 0), opened));
    }
    // Its own hello sent back to it.
    {
        RecordStream reflected(kMaxPlain);
        Wire own(reflected.hello().begin(), reflected.hello().end()), opened;
        EXPECT_FALSE(reflected.feed(own, opened));
    }
    // A hello not the peer's, or cut short: the keys differ, and the peer's first record (if
    // it gets that far) does not open.
    const struct Case {
        const char* what;
        Wire before;  // what comes in place of the peer's hello, or before it
        bool replaces;
    } cases[] = {
        {"garbage for a key", text("0123456789abcdef0123456789abcdef\x01"), true},
        {"a short hello before the honest one", Wire(5, 1), false},
        {"the honest hello one byte short", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecordStream tested(kMaxPlain), peer(kMaxPlain);
        Wire honest(peer.hello().begin(), peer.hello().end()), opened, unused;
        Wire wire = c.before;
        if (c.before.empty()) wire.assign(honest.begin(), honest.end() - 1);
        if (!c.replaces) wire += honest;
        ASSERT_TRUE(peer.feed(tested.hello(), unused));
        peer.seal(text("hello"), wire);
        EXPECT_FALSE(tested.feed(wire, opened));
        EXPECT_TRUE(opened.empty());
    }
}

// A link and its other end, through sockets of 4 KiB that fill up at once.
TEST(SealedLink, FramesLeaveInTheOrderTakenThroughAFullSocketAndDeferredWrites) {
    LinkRig rig;
    Wire expected;
    rig.locked([&] {
        bool owed = false;
        for (uint32_t i = 0; i < 2000; ++i) {
            auto frame = encode_data_frame(i, Wire(1 + i % 300, uint8_t(i)));
            expected.insert(expected.end(), frame.begin(), frame.end());
            auto shared = std::make_shared<const Wire>(std::move(frame));
            // Sent at once, or gathered for a flush, as the engine does.
            if (i % 3 == 0) {
                rig.link->send(shared);
            } else {
                owed = rig.link->defer(shared) || owed;
                if (owed && i % 7 == 0) {
                    rig.link->flush();
                    owed = false;
                }
            }
        }
        rig.link->flush();
    });
    rig.pump(100000);
    EXPECT_FALSE(rig.peer_broken);
    EXPECT_EQ(rig.peer_received, expected);

    // The other way: what the peer seals in pieces that cut frames anywhere comes out whole.
    Wire stream;
    for (uint32_t i = 0; i < 2000; ++i) stream += encode_data_frame(i, Wire(1 + i % 300, 'x'));
    for (size_t at = 0; at < stream.size(); at += 997)
        ASSERT_TRUE(rig.peer_send(
            std::span(stream).subspan(at, std::min<size_t>(997, stream.size() - at))));
    rig.pump();
    ASSERT_EQ(rig.frames.size(), 2000u);
    for (uint32_t i = 0; i < 2000; ++i) ASSERT_EQ(rig.frames[i].payload[0], uint8_t(i)) << i;
    EXPECT_TRUE(rig.failures.empty());
}

TEST(SealedLink, ABrokenRecordClosesTheLinkAsMalformed) {
    LinkRig rig;
    rig.peer_write(encode_frame(FrameType::ping, {}));
    rig.peer_write_raw(Wire{30, 0, 0, 0} + Wire(30, 'x'));
    rig.pump();
    EXPECT_EQ(rig.frames.size(), 1u);
    EXPECT_EQ(rig.failures, std::vector<CloseReason>{CloseReason::malformed});
}

using SealedEngineTest = NetTest;

TEST_F(SealedEngineTest, APeerWhoseRecordsDoNotOpenIsDroppedAndTheOthersChatOn) {
    auto a = host();
    auto b = join(*a);
    RawClient rogue(a->engine->listen_port());
    auto me = raw_player(rogue, *a->engine);
    ASSERT_TRUE(me);
    rogue.send_raw(Wire{40, 0, 0, 0} + Wire(40, 0));
    EXPECT_TRUE(rogue.closed_by_engine());
    EXPECT_EQ(a->engine->stats().malformed_frames, 1u);
    ASSERT_EQ(b->send_text(a->id, "still here"), DP_OK);
    ASSERT_TRUE(a->wait_for([&](auto&) { return a->lines_from(b->id).size() == 1; }));
}

}  // namespace
}  // namespace net::testing
