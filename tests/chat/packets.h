#pragma once
// Chat packets as a peer puts them on the wire, for tests that play a party by hand, and the
// check of a chat line that a test's own side sent.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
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

// Whether `bytes` are a chat line `msg` from `name` in a confirmed `color` (and, where given,
// with the player id `id`).
inline ::testing::AssertionResult is_chat_line(const std::vector<uint8_t>& bytes,
                                               const std::string& msg, const std::string& name,
                                               int32_t color,
                                               std::optional<int32_t> id = std::nullopt) {
    const auto p = K_Players::decode(bytes.data(), bytes.size());
    if (!p) return ::testing::AssertionFailure() << "no chat packet: " << bytes.size() << " bytes";
    if (p->kind == kChatLine && p->msg == msg && p->name == name && p->color == color &&
        p->color_ok == kColorOk && p->id == id.value_or(p->id))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "kind " << p->kind << ", msg \"" << p->msg << "\", name \"" << p->name << "\", color "
           << p->color << ", color_ok " << p->color_ok << ", id " << p->id;
}
