#pragma once
// The chat record: the only message between copies of quillo (308 bytes, little-endian) and
// the entry of the player table.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

constexpr std::size_t kPacketSize = 308;
constexpr std::size_t kNameField = 21;  // 20 bytes and the terminator
constexpr std::size_t kMsgField = 271;  // 270 bytes and the terminator

enum PacketKind : int32_t { kPlainLine = 0, kChatLine = 1, kAnnouncement = 2 };
constexpr int32_t kColorOk = 100;

class K_Players {
  public:
    int32_t kind = 0;
    std::string name;  // CP932, at most 20 bytes
    std::string msg;   // CP932, at most 270 bytes
    int32_t id = 0;    // sender's player id (announcements)
    int32_t color = 0;
    int32_t color_ok = 0;

    // The wire form; strings longer than their fields are cut.
    std::array<uint8_t, kPacketSize> encode() const;
    // nullopt for a message of another size or a string without its terminator in its field.
    static std::optional<K_Players> decode(const uint8_t* data, std::size_t size);
};
