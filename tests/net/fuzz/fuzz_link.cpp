// Fuzzes the link reader itself: a peer's bytes reach a real Link over a socketpair, sealed in
// records that split them at arbitrary points (now and then raw bytes that break the stream), and
// for each frame the handler does to the link whatever the engine's handlers may do in the middle
// of a read: refuse (reply, then close after the flush), leave, close, fail, pause, resume, send,
// forget the link.
#include <fuzzer/FuzzedDataProvider.h>

#include "tests/support/link_rig.h"

namespace {

using net::LinkPtr;

// Small, so that whole frames are reached often, yet above twice the link's first buffer: the
// buffer then grows to exactly one frame, and AddressSanitizer sees a read past that frame.
constexpr size_t kMaxBody = 16 * 1024;
constexpr size_t kMaxQueue = 64 * 1024;

enum class Act { nothing, refuse, leave, close, fail, pause, resume, send, forget };
constexpr size_t kActs = size_t(Act::forget) + 1;

void act(Act a, FuzzedDataProvider& in, net::testing::LinkRig& rig, const LinkPtr& link) {
    switch (a) {
        case Act::nothing:
            return;
        case Act::refuse:
            link->send(net::encode_frame(net::FrameType::refused,
                                         net::encode(net::RefusedMsg{net::RefuseReason::full})));
            return link->close_after_flush();
        case Act::leave:
            return link->close_after_flush();
        case Act::close:
            return link->close();
        case Act::fail:
            return link->fail(net::CloseReason::unexpected);
        case Act::pause:
            return link->pause_reading();
        case Act::resume:
            return link->resume_reading();
        case Act::send:
            return link->send(std::vector<uint8_t>(in.ConsumeIntegralInRange<size_t>(1, 20000)));
        case Act::forget:
            link->close();
            rig.link.reset();
            return;
    }
}

std::vector<uint8_t> well_formed_frame(FuzzedDataProvider& in) {
    using net::FrameType;
    switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0:
            return net::encode_data_frame(
                in.ConsumeIntegral<uint32_t>(),
                in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 80)));
        case 1:
            return net::encode_frame(FrameType::ping, {});
        case 2:
            return net::encode_frame(FrameType::leave, {});
        default:
            return net::encode_frame(FrameType::join, net::encode(net::JoinMsg{}));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // What the handler does to the link, frame after frame, over and over: the script never
    // runs out, so the last frames of an input meet it too.
    const auto script = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(1, 16));
    size_t next = 0;
    auto next_act = [&] {
        return script.empty() ? Act::nothing : Act(script[next++ % script.size()] % kActs);
    };
    net::testing::LinkRig rig(kMaxBody, kMaxQueue);
    rig.on_frame_do = [&](const LinkPtr& link, const net::Frame&) {
        act(next_act(), in, rig, link);
    };
    while (in.remaining_bytes() > 0) {
        switch (in.ConsumeIntegralInRange(0, 5)) {
            case 0: {  // bytes, cut anywhere
                auto bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(1, 600));
                rig.peer_write(bytes);
                break;
            }
            case 1:  // a well-formed frame, so that the handler runs often
                rig.peer_write(well_formed_frame(in));
                break;
            case 2: {  // a frame as long as the limit allows, or its first bytes
                auto big = net::encode_data_frame(0, std::vector<uint8_t>(kMaxBody - 5));
                auto n = in.ConsumeBool()
                             ? in.ConsumeIntegralInRange<size_t>(net::kFrameLengthBytes, 64)
                             : big.size();
                rig.peer_write(std::span(big).first(n));
                break;
            }
            case 3:
                rig.pump(in.ConsumeIntegralInRange(1, 8));
                break;
            case 4:
                if (auto link = rig.link) rig.locked([&] { act(next_act(), in, rig, link); });
                break;
            case 5:  // outside the record stream
                rig.peer_write_raw(in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange(1, 8)));
                break;
        }
    }
    rig.peer_shutdown();
    rig.pump();
    return 0;
}
