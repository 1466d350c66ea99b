#pragma once
// CP932 (Windows Shift-JIS) text. Everything the programs exchange or store for each other
// (chat packets, skin files, name.det) is CP932 bytes; UTF-8 is used at the edges only.
#include <optional>
#include <string>
#include <string_view>

// UTF-8 to CP932. nullopt when a character has no CP932 form or the input is not UTF-8.
std::optional<std::string> to_cp932(std::string_view utf8);

// CP932 to UTF-8 for display. Never fails: a byte sequence that is not CP932 (for example a
// double-byte character cut in half by a byte limit) shows as U+FFFD.
std::string from_cp932(std::string_view cp932);

// The first n bytes, as a byte limit cuts them: a double-byte character may be cut in half.
std::string cut_bytes(std::string_view s, std::size_t n);

// Whether byte b is the first byte of a CP932 double-byte character.
constexpr bool is_lead_byte(unsigned char b) {
    return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}
