/*
 * Turns a chat record into its fixed-size wire image and back. Both directions use the same
 * offsets, so writer and reader cannot drift apart. encode never rejects a record, it cuts what is
 * too long; decode checks the size and both terminators before filling a record, and takes the
 * numbers as they come.
 */
#include "k_players.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::size_t kKindAt = 0;
constexpr std::size_t kNameAt = 4;
constexpr std::size_t kMsgAt = kNameAt + kNameField;  // 25
constexpr std::size_t kIdAt = kMsgAt + kMsgField;     // 296
constexpr std::size_t kColorAt = kIdAt + 4;
constexpr std::size_t kColorOkAt = kColorAt + 4;
// Each offset builds on the one before: 296 + 4 + 4 + 4 = 308. Widening a field without
// kPacketSize stops the build.
static_assert(kColorOkAt + 4 == kPacketSize);

void put_i32(uint8_t* p, int32_t v) {
    // Shifts make the byte order independent of the host: 300 is stored as 2C 01 00 00.
    const auto u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}

int32_t get_i32(const uint8_t* p) {
    uint32_t u = 0;
    for (int i = 0; i < 4; ++i) u |= static_cast<uint32_t>(p[i]) << (8 * i);
    return static_cast<int32_t>(u);
}

// Copies s into a field, always leaving room for the terminator; the rest stays zero.
void put_string(uint8_t* field, std::size_t field_size, const std::string& s) {
    // No terminator is written here, so the field must arrive zeroed, as encode's out{} is; a
    // 25-byte name keeps 20 bytes.
    const std::size_t n = std::min(s.size(), field_size - 1);
    std::memcpy(field, s.data(), n);
}

// The string up to its terminator, or nullopt when the field holds none.
std::optional<std::string> get_string(const uint8_t* field, std::size_t field_size) {
    const auto* end = static_cast<const uint8_t*>(std::memchr(field, 0, field_size));
    if (!end) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(field), end - field);
}

}  // namespace

std::array<uint8_t, kPacketSize> K_Players::encode() const {
    std::array<uint8_t, kPacketSize> out{};
    put_i32(&out[kKindAt], kind);
    put_string(&out[kNameAt], kNameField, name);
    put_string(&out[kMsgAt], kMsgField, msg);
    put_i32(&out[kIdAt], id);
    put_i32(&out[kColorAt], color);
    put_i32(&out[kColorOkAt], color_ok);
    return out;
}

std::optional<K_Players> K_Players::decode(const uint8_t* data, std::size_t size) {
    if (!data || size != kPacketSize) return std::nullopt;
    auto name = get_string(data + kNameAt, kNameField);
    auto msg = get_string(data + kMsgAt, kMsgField);
    if (!name || !msg) return std::nullopt;
    K_Players p;
    p.kind = get_i32(data + kKindAt);
    p.name = std::move(*name);
    p.msg = std::move(*msg);
    p.id = get_i32(data + kIdAt);
    p.color = get_i32(data + kColorAt);
    p.color_ok = get_i32(data + kColorOkAt);
    return p;
}
