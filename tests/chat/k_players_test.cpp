/*
 * Pins the 308-byte chat packet byte by byte and the slot rules of the player table. The packet
 * tests encode a record, then check raw offsets or feed altered copies back to decode, so a change
 * in field order, width or termination shows up here. The table tests take a slot pointer from
 * add, fill in its id themselves, and reach the slot again by that id through find and remove.
 */
#include "chat/k_players.h"

#include <gtest/gtest.h>

#include <cstring>

#include "chat/player_table.h"

namespace {

int32_t i32_at(const std::array<uint8_t, kPacketSize>& b, std::size_t at) {
    int32_t v;
    std::memcpy(&v, &b[at], 4);  // the test machine is little-endian like the wire
    return v;
}

std::array<uint8_t, kPacketSize> sample_bytes() {
    K_Players p;
    p.kind = kChatLine;
    p.name = "Taro";
    p.msg = "Taro >hi";
    p.id = -2;
    p.color = 13;
    p.color_ok = kColorOk;
    return p.encode();
}

}  // namespace

// The fields lie end to end with no padding: kind at 0, 21 bytes of name at 4, 271 bytes of msg at
// 25, then id at 296 (25 + 271), color at 300 and color_ok at 304.
TEST(KPlayers, EncodesTheWireLayout) {
    const auto b = sample_bytes();
    EXPECT_EQ(i32_at(b, 0), 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(&b[4]), "Taro");
    EXPECT_STREQ(reinterpret_cast<const char*>(&b[25]), "Taro >hi");
    EXPECT_EQ(i32_at(b, 296), -2);
    EXPECT_EQ(i32_at(b, 300), 13);
    EXPECT_EQ(i32_at(b, 304), 100);
    EXPECT_EQ(b[296], 0xFE);  // little-endian
}

TEST(KPlayers, RoundTripsAndCutsLongStringsToTheirFields) {
    K_Players p;
    p.kind = kAnnouncement;
    p.name = std::string(30, 'n');
    p.msg = std::string(300, 'm');
    p.id = 0x7F00AA01;
    const auto b = p.encode();
    // Byte 24 is the last of the name field: 30 letters are cut to 20 so that the terminator still
    // fits. In the same way msg keeps 270 of its 300 and ends at byte 295.
    EXPECT_EQ(b[4 + 20], 0);
    EXPECT_EQ(b[25 + 270], 0);
    const auto back = K_Players::decode(b.data(), b.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->kind, kAnnouncement);
    EXPECT_EQ(back->name, std::string(20, 'n'));
    EXPECT_EQ(back->msg, std::string(270, 'm'));
    EXPECT_EQ(back->id, 0x7F00AA01);
}

TEST(KPlayers, DecodeDropsOtherSizesAndUnterminatedFields) {
    const auto good = sample_bytes();
    std::vector<uint8_t> bytes(good.begin(), good.end());
    ASSERT_TRUE(K_Players::decode(bytes.data(), bytes.size()));

    // The sizes next to 308 and that of two packets are tried. The longer ones begin with a whole
    // valid packet, so only the length can make decode refuse them.
    for (std::size_t size : {0u, 4u, 307u, 309u, 616u}) {
        std::vector<uint8_t> other(size, 0);
        std::copy_n(bytes.begin(), std::min(size, bytes.size()), other.begin());
        EXPECT_FALSE(K_Players::decode(other.data(), other.size())) << size;
    }
    EXPECT_FALSE(K_Players::decode(nullptr, kPacketSize));

    auto name_full = bytes;  // 21 bytes of name, no terminator inside the field
    std::fill_n(name_full.begin() + 4, 21, 'x');
    EXPECT_FALSE(K_Players::decode(name_full.data(), name_full.size()));

    auto msg_full = bytes;  // terminator missing from msg; id's zero bytes follow it
    // A search for the terminator that ran past byte 295 would still meet a zero further on, so it
    // has to stop at the field's end.
    std::fill_n(msg_full.begin() + 25, 271, 'y');
    EXPECT_FALSE(K_Players::decode(msg_full.data(), msg_full.size()));

    auto last_byte = bytes;  // both fields exactly full, terminator in the last byte
    std::fill_n(last_byte.begin() + 4, 20, 'x');
    last_byte[24] = 0;
    std::fill_n(last_byte.begin() + 25, 270, 'y');
    last_byte[295] = 0;
    const auto full = K_Players::decode(last_byte.data(), last_byte.size());
    ASSERT_TRUE(full);
    EXPECT_EQ(full->name.size(), 20u);
    EXPECT_EQ(full->msg.size(), 270u);
}

TEST(PlayerTable, FindAddRemoveFirstFit) {
    PlayerTable t;
    // Two players with the same nickname are told apart by id.
    K_Players* a = t.add();
    a->id = 10;
    a->name = "Hanako";
    K_Players* b = t.add();
    b->id = 20;
    b->name = "Hanako";
    EXPECT_EQ(t.find(10), a);
    EXPECT_EQ(t.find(20), b);
    EXPECT_EQ(t.find(30), nullptr);

    // A freed slot is the first to be filled again.
    EXPECT_TRUE(t.remove(10));
    EXPECT_FALSE(t.remove(10));
    K_Players* c = t.add();
    c->id = 30;
    EXPECT_EQ(c, t.find(30));
    EXPECT_EQ(t.occupied(), 2);
}

TEST(PlayerTable, FiftyFirstAddLeavesTheTableAlone) {
    PlayerTable t;
    for (int i = 0; i < PlayerTable::kSlots; ++i) t.add()->id = 100 + i;
    // A full table gives null, so a caller must check the result of add before writing to it. The
    // ids 100 to 149 are all still found afterwards.
    EXPECT_EQ(t.add(), nullptr);
    EXPECT_EQ(t.occupied(), 50);
    for (int i = 0; i < PlayerTable::kSlots; ++i) ASSERT_NE(t.find(100 + i), nullptr) << i;
}

TEST(PlayerTable, RemoveTakesExactlyOneOfTwoSameIds) {
    PlayerTable t;
    t.add()->id = 5;
    t.add()->id = 5;
    EXPECT_TRUE(t.remove(5));
    EXPECT_EQ(t.occupied(), 1);
    // The second entry with id 5 must stay reachable after the first is gone.
    EXPECT_NE(t.find(5), nullptr);
    EXPECT_TRUE(t.remove(5));
    EXPECT_EQ(t.find(5), nullptr);
}
