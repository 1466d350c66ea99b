/*
 * Converts GUIDs between braced text and the 16 stored bytes and makes random ones; parse and str
 * apply the same byte swap in opposite directions, so parsed text prints back unchanged except for
 * upper case.
 */
#include "guid.h"

#include <cstdio>

#include "secure_random.h"

namespace net {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Text form {Data1-Data2-Data3-Data4[0..1]-Data4[2..7]}; Data1..3 are stored little-endian.
std::optional<Guid> Guid::parse(std::string_view text) {
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') return std::nullopt;
    std::string_view body = text.substr(1, 36);
    uint8_t digits[16];
    int n = 0;
    for (size_t i = 0; i < body.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (body[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        // The groups have even lengths and the body is exactly 36 characters, so i + 1 stays
        // inside it and sixteen pairs fill digits. A misplaced hyphen fails here as a non-hex
        // character.
        int hi = hex_value(body[i]), lo = hex_value(body[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        digits[n++] = static_cast<uint8_t>(hi * 16 + lo);
        i += 2;
    }
    Guid g;
    static constexpr int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    // Text starting 740AEEE2 is stored as E2 EE 0A 74.
    for (int i = 0; i < 16; ++i) g.bytes[order[i]] = digits[i];
    return g;
}

Guid Guid::random() {
    Guid g;
    secure_random(g.bytes);
    // Byte 7 is the high byte of Data3, so the third group prints with a leading 4.
    g.bytes[7] = static_cast<uint8_t>((g.bytes[7] & 0x0F) | 0x40);  // version 4
    g.bytes[8] = static_cast<uint8_t>((g.bytes[8] & 0x3F) | 0x80);
    return g;
}

std::string Guid::str() const {
    const auto& b = bytes;
    char out[39];
    std::snprintf(out, sizeof out,
                  "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[3],
                  b[2], b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return out;
}

}  // namespace net
