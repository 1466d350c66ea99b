// Fuzzes what a link does with the bytes a peer sends: the frame header, the frame body and
// every message decoder. Whatever decodes must encode again into something that decodes.
#include <cstdlib>

#include "net/frame.h"

namespace {

constexpr size_t kMaxBody = 4096;  // small, so that the length check is reached often

// Aborts instead of using assert, which NDEBUG would remove. libFuzzer takes the abort as a crash
// and keeps the input that led to it.
void require(bool ok) {
    if (!ok) std::abort();
}

// Input that does not decode is no failure and passes silently. The second decode only has to
// succeed; the two messages are not compared.
template <class Decode>
void round_trip(Decode decode, std::span<const uint8_t> payload) {
    if (auto msg = decode(payload)) require(decode(net::encode(*msg)).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);

    // first<N>() needs at least N bytes, so shorter inputs skip the header check.
    if (size >= net::kFrameLengthBytes) {
        auto n = net::frame_body_length(in.first<net::kFrameLengthBytes>(), kMaxBody);
        require(!n || (*n > 0 && *n <= kMaxBody));
    }
    // Stricter than round_trip: an accepted frame must encode to exactly the input bytes, so a
    // frame has one form.
    if (auto whole = net::decode_frame(in, kMaxBody)) {
        require(net::encode_frame(whole->type, whole->payload) ==
                std::vector<uint8_t>(in.begin(), in.end()));
    }

    // The input as a frame body, the way a link hands it on.
    auto frame = net::decode_frame_body(in);
    if (!frame) return 0;
    std::span<const uint8_t> p = frame->payload;
    bool well_formed = net::payload_well_formed(*frame);
    switch (frame->type) {
        case net::FrameType::join:
            round_trip(net::decode_join, p);
            break;
        case net::FrameType::join_ok:
            round_trip(net::decode_join_ok, p);
            break;
        case net::FrameType::refused:
            round_trip(net::decode_refused, p);
            break;
        case net::FrameType::player_request:
            round_trip(net::decode_player_request, p);
            break;
        case net::FrameType::player_ok:
            round_trip(net::decode_player_ok, p);
            break;
        case net::FrameType::introduce:
            round_trip(net::decode_introduce, p);
            break;
        case net::FrameType::hello:
            round_trip(net::decode_hello, p);
            break;
        case net::FrameType::destroy:
            round_trip(net::decode_destroy, p);
            break;
        case net::FrameType::data:
            if (auto msg = net::decode_data(p)) {
                auto again =
                    net::decode_frame(net::encode_data_frame(msg->to, msg->payload), p.size() + 1);
                require(again && again->type == net::FrameType::data &&
                        again->payload == frame->payload);
            }
            break;
        case net::FrameType::ping:
            // Checked in both directions: the quick check may neither pass a payload the decoder
            // refuses nor refuse one it accepts.
            require(well_formed == net::decode_ping(p).has_value());
            round_trip(net::decode_ping, p);
            break;
        case net::FrameType::relay:
        // Both types carry the same message, so one decoder serves them.
        case net::FrameType::relayed:
            require(well_formed == net::decode_relay(p).has_value());
            round_trip(net::decode_relay, p);
            break;
        case net::FrameType::roster:
            require(well_formed == net::decode_roster(p).has_value());
            round_trip(net::decode_roster, p);
            break;
        case net::FrameType::leave:
        case net::FrameType::dropped:
            // These two have no decoder because they carry nothing, so any payload at all makes
            // them malformed.
            require(well_formed == p.empty());
            break;
    }
    return 0;
}
