#pragma once
// Chat packets as a peer puts them on the wire, for tests that play a party by hand.
#include <cstdint>
#include <string>
#include <vector>

#include "chat/k_players.h"

inline std::vector<uint8_t> packet(int32_t kind, const std::string& name, const std::string& msg,
                                   int32_t id, int32_t color = 0, int32_t color_ok = kColorOk) {
    K_Players p;
    p.kind = kind;
    p.name = name;
    p.msg = msg;
    p.id = id;
    p.color = color;
    p.color_ok = color_ok;
    const auto b = p.encode();
    return {b.begin(), b.end()};
}
