#include "str_to_int.h"

#include <cstdint>
#include <optional>

ConversionError::ConversionError(const std::string& text)
    : std::runtime_error("'" + text + "' は数値ではありません") {}

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Digits up to the end of s in the given base; nullopt if there are none, another character
// follows, or the value passes limit.
std::optional<uint64_t> digits(std::string_view s, int base, uint64_t limit) {
    if (s.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : s) {
        int d = hex_digit(c);
        if (d < 0 || d >= base) return std::nullopt;
        value = value * base + d;
        if (value > limit) return std::nullopt;
    }
    return value;
}

std::optional<int32_t> convert(std::string_view s) {
    std::size_t i = s.find_first_not_of(' ');
    if (i == std::string_view::npos) return std::nullopt;
    s.remove_prefix(i);

    std::size_t prefix = 0;
    if (s[0] == '$' || s[0] == 'x' || s[0] == 'X') {
        prefix = 1;
    } else if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        prefix = 2;
    }
    if (prefix > 0) {
        // 32 bits of hexadecimal: a value with the top bit set is negative.
        auto v = digits(s.substr(prefix), 16, UINT32_MAX);
        if (!v) return std::nullopt;
        return static_cast<int32_t>(static_cast<uint32_t>(*v));
    }

    bool negative = s[0] == '-';
    if (s[0] == '+' || s[0] == '-') s.remove_prefix(1);
    auto v = digits(s, 10, negative ? uint64_t{1} << 31 : INT32_MAX);
    if (!v) return std::nullopt;
    return static_cast<int32_t>(negative ? -static_cast<int64_t>(*v) : static_cast<int64_t>(*v));
}

}  // namespace

int32_t str_to_int(const std::string& utf8) {
    if (auto v = convert(utf8)) return *v;
    throw ConversionError(utf8);
}
