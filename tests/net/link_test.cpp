// The link reader against what its own handler does to the link in the middle of a read, and
// the writer behind a full socket.
#include <gtest/gtest.h>

#include <functional>

#include "net/timings.h"
#include "tests/support/link_rig.h"

namespace net::testing {
namespace {

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<uint8_t> refused_frame() {
    return encode_frame(FrameType::refused, encode(RefusedMsg{RefuseReason::no_session}));
}

Bytes shared(std::vector<uint8_t> v) {
    return std::make_shared<const std::vector<uint8_t>>(std::move(v));
}

// More than the socket takes at once: the link queues it and closes only once it is written.
std::vector<uint8_t> long_reply() { return encode_data_frame(0, std::vector<uint8_t>(20000, 'r')); }

TEST(LinkFrameReader, SurvivesWhatItsHandlerDoesWhileFramesWaitBehind) {
    // A join the handler answers, and in the same read the first bytes of a 64 KiB frame: the
    // rest of the buffer must still be read right after the handler returns.
    const auto join =
        encode_frame(FrameType::join, encode(JoinMsg{Guid::random(), Guid::random(), 1}));
    const auto big = encode_data_frame(0, std::vector<uint8_t>(kMaxFrameBytes - 5, 'x'));
    const auto first = join + std::vector<uint8_t>(big.begin(), big.begin() + 10);
    const std::vector<uint8_t> rest(big.begin() + 10, big.end());

    struct Case {
        const char* what;
        std::function<void(LinkRig&, const LinkPtr&)> act;
        size_t frames;                      // handed over in all
        std::vector<CloseReason> failures;  // reported
        std::vector<uint8_t> sent;          // what the other end gets before the link ends
    } cases[] = {
        {"nothing", [](LinkRig&, const LinkPtr&) {}, 2, {CloseReason::eof}, {}},
        {"refuses",
         [](LinkRig&, const LinkPtr& l) {
             l->send(refused_frame());
             l->close_after_flush();
         },
         1,
         {},
         refused_frame()},
        {"refuses behind a reply the socket cannot take at once",
         [](LinkRig&, const LinkPtr& l) {
             l->send(long_reply());
             l->send(refused_frame());
             l->close_after_flush();
         },
         1,
         {},
         long_reply() + refused_frame()},
        {"defers its answer, then leaves",
         [](LinkRig&, const LinkPtr& l) {
             l->defer(shared(refused_frame()));
             l->close_after_flush();
         },
         1,
         {},
         refused_frame()},
        {"defers its answer, then sends behind it",
         [](LinkRig&, const LinkPtr& l) {
             l->defer(shared(refused_frame()));
             l->send(long_reply());
             l->close_after_flush();
         },
         1,
         {},
         refused_frame() + long_reply()},
        {"defers behind a reply the socket cannot take at once",
         [](LinkRig&, const LinkPtr& l) {
             l->send(long_reply());
             EXPECT_FALSE(l->defer(shared(refused_frame())));  // write_ready takes it along
             l->close_after_flush();
         },
         1,
         {},
         long_reply() + refused_frame()},
        {"leaves", [](LinkRig&, const LinkPtr& l) { l->close_after_flush(); }, 1, {}, {}},
        {"pauses, then leaves",
         [](LinkRig&, const LinkPtr& l) {
             l->pause_reading();
             l->close_after_flush();
         },
         1,
         {},
         {}},
        {"closes", [](LinkRig&, const LinkPtr& l) { l->close(); }, 1, {}, {}},
        {"fails",
         [](LinkRig&, const LinkPtr& l) { l->fail(CloseReason::unexpected); },
         1,
         {CloseReason::unexpected},
         {}},
        {"closes and forgets it",
         [](LinkRig& rig, const LinkPtr& l) {
             l->close();
             rig.link.reset();
         },
         1,
         {},
         {}},
        {"pauses, then resumes",
         [](LinkRig&, const LinkPtr& l) { l->pause_reading(); },
         2,
         {CloseReason::eof},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LinkRig rig;
        rig.on_frame_do = [&](const LinkPtr& l, const Frame& f) {
            if (f.type == FrameType::join) c.act(rig, l);
        };
        rig.peer_write(first);
        rig.pump();
        ASSERT_EQ(rig.frames.size(), 1u);
        EXPECT_EQ(rig.frames[0].type, FrameType::join);
        if (c.frames == 2 && rig.link) rig.locked([&] { rig.link->resume_reading(); });
        rig.peer_send(rest);
        rig.peer_shutdown();
        rig.pump();
        ASSERT_EQ(rig.frames.size(), c.frames);
        EXPECT_EQ(rig.frames.back().payload.size(), c.frames == 2 ? kMaxFrameBytes - 1 : 34u);
        EXPECT_EQ(rig.failures, c.failures);
        EXPECT_EQ(rig.peer_received, c.sent);
        EXPECT_TRUE(rig.peer_eof);
        if (rig.link) rig.locked([&] { EXPECT_TRUE(rig.link->closed()); });
    }
}

TEST(LinkWriter, FramesSentWhileTheSocketIsFullLeaveTogetherInBoundedRecords) {
    for (size_t max_frame : {kMaxFrameBytes, size_t{1000}}) {
        SCOPED_TRACE(max_frame);
        LinkRig rig(max_frame);
        rig.pump();  // the keys
        std::vector<uint8_t> expected;
        size_t fill_frames = 0, lines_bytes = 0;
        rig.locked([&] {
            // One record per frame while the socket takes them, until it is full.
            while (rig.link->queued_bytes() == 0) {
                auto f = encode_data_frame(0, std::vector<uint8_t>(900, 'f'));
                expected.insert(expected.end(), f.begin(), f.end());
                rig.link->send(f);
                ++fill_frames;
            }
            for (int i = 0; i < 100; ++i) {
                auto f = encode_data_frame(0, std::vector<uint8_t>(308, uint8_t('a' + i % 26)));
                expected.insert(expected.end(), f.begin(), f.end());
                lines_bytes += f.size();
                rig.link->send(f);
            }
        });
        rig.pump(10000);
        ASSERT_EQ(rig.peer_received, expected);  // all of it, in order
        EXPECT_FALSE(rig.peer_broken);
        const size_t records = (rig.peer_wire_bytes - RecordStream::kHelloBytes - expected.size()) /
                               (RecordStream::kOverhead);
        const size_t max_plain = max_frame + kFrameLengthBytes;
        EXPECT_EQ(records, fill_frames + (lines_bytes + max_plain - 1) / max_plain);
    }
}

// The application's lines as the engine sends them: a line goes at once, a stream leaves in
// batches, whatever the number of links.
TEST(LinkPumpSending, ALineGoesAtOnceAndAStreamWaitsForOneFlush) {
    struct Case {
        const char* what;
        int lines;
        int links;          // each line goes to this many (here: the rig's one, again)
        bool read_between;  // something was read before the last line
        bool pause;         // each line comes kStreamGap after the one before
        size_t records;     // that the lines leave in
    } cases[] = {
        {"a lone line", 1, 1, false, false, 1},
        {"a lone line to many", 1, 3, false, false, 3},
        {"a stream", 10, 1, false, false, 2},
        {"a stream to many", 10, 3, false, false, 4},
        {"a line that follows a read", 2, 1, true, false, 2},
        {"lines typed apart", 3, 2, false, true, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LinkRig rig;
        rig.pump();  // the keys
        LinkPump& pump = rig.link_pump();
        const auto line = shared(encode_data_frame(0, std::vector<uint8_t>(308, 'l')));
        const auto start = rig.link->now();
        auto send = [&](int i) {
            rig.locked([&] {
                pump.begin_application_send(start + (c.pause ? i : 0) * kStreamGap);
                for (int k = 0; k < c.links; ++k) pump.send(rig.link, line);
                pump.end_application_send();
            });
        };
        for (int i = 0; i < c.lines; ++i) {
            if (c.read_between && i == c.lines - 1) {
                rig.peer_write(encode_frame(FrameType::ping, {}));
                rig.locked([&] { pump.service_ready(); });
            }
            send(i);
            // The first line, and one that follows a read or a pause, is in the socket when send
            // returns.
            if (i == 0 || c.read_between || c.pause)
                rig.locked([&] { EXPECT_EQ(rig.link->queued_bytes(), 0u); });
        }
        rig.pump();
        ASSERT_EQ(rig.peer_received.size(), size_t(c.lines * c.links) * line->size());
        const size_t records =
            (rig.peer_wire_bytes - RecordStream::kHelloBytes - rig.peer_received.size()) /
            RecordStream::kOverhead;
        EXPECT_EQ(records, c.records);
    }
}

TEST(LinkWriter, AMarkIsDeliveredOnlyOnceTheOtherEndHasEverythingSentBeforeIt) {
    LinkRig rig;
    rig.locked([&] { EXPECT_EQ(rig.link->sent_mark(), std::nullopt); });  // no keys yet
    rig.pump();
    std::optional<uint64_t> mark;
    const auto last = encode_data_frame(0, std::vector<uint8_t>(308, 'z'));
    rig.locked([&] {
        while (rig.link->queued_bytes() == 0)
            rig.link->send(encode_data_frame(0, std::vector<uint8_t>(900, 'f')));
        rig.link->send(last);  // waits behind the full socket
        mark = rig.link->sent_mark();
        ASSERT_TRUE(mark);
        EXPECT_FALSE(rig.link->delivered(*mark));
    });
    rig.pump(10000);
    ASSERT_GE(rig.peer_received.size(), last.size());
    EXPECT_TRUE(
        std::equal(last.begin(), last.end(), rig.peer_received.end() - ptrdiff_t(last.size())));
    rig.locked([&] {
        EXPECT_TRUE(rig.link->delivered(*mark));
        rig.link->send(last);
        EXPECT_FALSE(rig.link->delivered(*rig.link->sent_mark()));  // a later mark covers it
    });
}

}  // namespace
}  // namespace net::testing
