// Fuzzes the chat packet reader with any bytes from another player: a packet that decodes
// encodes into one that decodes into the same values.
#include <cstdlib>

#include "chat/k_players.h"

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto packet = K_Players::decode(data, size);
    require(!packet || size == kPacketSize);
    if (!packet) return 0;
    require(packet->name.size() < kNameField && packet->msg.size() < kMsgField);
    const auto bytes = packet->encode();
    const auto again = K_Players::decode(bytes.data(), bytes.size());
    require(again && again->kind == packet->kind && again->name == packet->name &&
            again->msg == packet->msg && again->id == packet->id && again->color == packet->color &&
            again->color_ok == packet->color_ok);
    return 0;
}
