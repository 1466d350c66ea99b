#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace net {

struct Guid {
    std::array<uint8_t, 16> bytes{};  // the 16 bytes of a GUID as Windows stores it
    bool operator==(const Guid&) const = default;
    // "{740AEEE2-6A2B-40BC-9DCB-B637D20ABFD9}"; nullopt when malformed.
    static std::optional<Guid> parse(std::string_view text);
    static Guid random();
    std::string str() const;
};

}  // namespace net
