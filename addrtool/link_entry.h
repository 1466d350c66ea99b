#pragma once
// One network interface as the address lookup sees it: a plain value, so the lookup can be
// fed tables of made-up interfaces.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct LinkEntry {
    std::string name;
    unsigned flags = 0;  // IFF_* bits of the interface
    // The first IPv4 address on the interface (this computer's end of the link), octets in
    // network order.
    std::optional<std::array<std::uint8_t, 4>> ipv4;
};

using LinkSnapshot = std::vector<LinkEntry>;
