#pragma once
// The session core's values and the frames it exchanges, with their codecs. Every decoder takes
// hostile bytes: it returns nullopt unless the body is exactly one well-formed frame within the
// limits below, and never reads past the end or allocates more than the body could describe.
// A frame body is: u8 type, then the payload, all little-endian; the shell adds the length.
#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "net/guid.h"

namespace net::session {

using Time = std::chrono::steady_clock::time_point;
using PlayerId = uint32_t;
using Token = std::array<uint8_t, 16>;
using HelloProof = std::array<uint8_t, 32>;
using Bytes = std::shared_ptr<const std::vector<uint8_t>>;

// Copies of a different version refuse each other's join and hello with a clear reason.
constexpr uint16_t kProtocolVersion = 2;
constexpr size_t kMaxNameBytes = 256;
constexpr size_t kMaxAddressBytes = 64;
constexpr size_t kMaxViewMembers = 50;
constexpr size_t kMaxBodyBytes = 64 * 1024;

struct Address {
    std::string host;  // numeric, as the shell saw it; "" for "where this link came from"
    uint16_t port = 0;
    auto operator<=>(const Address&) const = default;
};

// A view is named by its number and its host: two sides of a cut may both number a view 7,
// never with the same host, and a host never proposes one number twice.
struct ViewId {
    uint64_t number = 0;
    PlayerId host = 0;
    auto operator<=>(const ViewId&) const = default;
};

struct Member {
    PlayerId id = 0;
    uint64_t order = 0;  // join order: the oldest of a side hosts it
    std::string name;
    Address address;  // where it listens
    Token token{};    // what its hello must prove
    bool operator==(const Member&) const = default;
};

// Members sorted by (order, id): the first is the oldest.
struct View {
    ViewId id;
    std::vector<Member> members;
    bool operator==(const View&) const = default;
    bool contains(PlayerId p) const;
    const Member* find(PlayerId p) const;
};
bool older(const Member& a, const Member& b);  // by (order, id)
void sort_members(std::vector<Member>& members);

enum class Kind : uint8_t {
    join = 1,            // joiner -> host: version, which session, the joiner's listening port
    join_ok = 2,         // host -> joiner: the session's description
    refused = 3,         // a join, player or hello refused, with the reason
    player_request = 4,  // joiner -> host: make me a player
    player_ok = 5,       // host -> joiner: your id, order and token; a proposal follows
    hello = 7,           // player -> player: version, who I am, proven with my token
    data = 8,            // an application message with its sender's view and sequence number
    leave = 9,           // the sender leaves
    ping = 11,           // heartbeat: the sender's view and what it has of the receiver's lines
    relay = 13,          // player -> host: pass this data or ping on to `peer`
    relayed = 14,        // host -> player: passed on from `peer`
    propose = 16,        // host -> members: this view, if you all take it
    ack = 17,            // member -> proposer: taken (or not, with the highest number promised)
    install = 18,        // proposer -> members: everyone took it
    info = 19,           // between players of two views: my view, for a merge
    dial = 20,           // player -> host: `peer` cannot be dialled, ask it to dial me;
                         // host -> player: dial `peer`, it could not dial you
    meet = 21,           // host -> host of a place a search found: my view, for a merge
};

enum class RefuseReason : uint32_t { full = 1, no_session = 2, not_host = 3, version = 4 };

struct JoinMsg {
    uint16_t version = kProtocolVersion;
    Guid application;
    Guid instance;
    uint16_t listen_port = 0;
};
struct JoinOkMsg {
    uint32_t flags = 0;
    uint32_t max_players = 0;
    uint32_t current_players = 0;
    std::string name;
};
struct RefusedMsg {
    RefuseReason reason{};
};
struct PlayerRequestMsg {
    std::string name;
};
struct PlayerOkMsg {
    PlayerId id = 0;
    uint64_t order = 0;
    Token token{};
};
struct HelloMsg {
    uint16_t version = kProtocolVersion;
    Guid instance;
    PlayerId id = 0;
    PlayerId to = 0;  // whom the sender means to reach: a newer player at an old address is not it
    HelloProof proof{};
};
struct DataMsg {
    PlayerId to = 0;  // 0: every player
    ViewId view;      // the sender's installed view when it sent the line
    uint64_t seq = 0;
    // The sender's line to this receiver before this one (0: none since it came into the
    // sender's view): a receiver that does not have it waits for it.
    uint64_t prev = 0;
    std::vector<uint8_t> payload;
};
struct LeaveMsg {};
struct PingMsg {
    ViewId view;         // the sender's installed view
    uint64_t acked = 0;  // the receiver's lines the sender has delivered, through this sequence
    // How long the sender has not heard the receiver on this link, in milliseconds: the
    // receiver learns that its words are lost on the way, which it cannot see for itself.
    uint32_t unheard_ms = 0;
};
struct RelayMsg {
    bool passed_on = false;  // false: relay, to `peer`; true: relayed, from `peer`
    PlayerId peer = 0;
    Kind inner = Kind::data;  // data or ping
    std::vector<uint8_t> payload;
};
struct ProposeMsg {
    View view;
};
struct AckMsg {
    ViewId view;
    bool ok = true;
    uint64_t promised = 0;  // when refused: the highest number the sender promised
};
struct InstallMsg {
    ViewId view;
};
struct InfoMsg {
    View view;
};
struct DialMsg {
    PlayerId peer = 0;
};
struct MeetMsg {
    uint16_t version = kProtocolVersion;
    Guid instance;
    View view;
};

using Message = std::variant<JoinMsg, JoinOkMsg, RefusedMsg, PlayerRequestMsg, PlayerOkMsg,
                             HelloMsg, DataMsg, LeaveMsg, PingMsg, RelayMsg, ProposeMsg, AckMsg,
                             InstallMsg, InfoMsg, DialMsg, MeetMsg>;

std::vector<uint8_t> encode(const Message& m);
std::optional<Message> decode(std::span<const uint8_t> body);
// A data frame's body in one go: the hot path.
std::vector<uint8_t> encode_data(PlayerId to, ViewId view, uint64_t seq, uint64_t prev,
                                 std::span<const uint8_t> payload);
Kind kind_of(const Message& m);

}  // namespace net::session
