#pragma once
// The frames that travel on the TCP links between engines, and their pure codecs.
// A frame is: u32 body length (little-endian), then the body: u8 type, then the payload.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "guid.h"
#include "timings.h"

namespace net {

using PlayerId = uint32_t;
using Token = std::array<uint8_t, 16>;

enum class FrameType : uint8_t {
    join = 1,            // joiner -> host: which session, and the joiner's listening port
    join_ok = 2,         // host -> joiner: the session's description
    refused = 3,         // host -> joiner: join or player refused, with a reason
    player_request = 4,  // joiner -> host: create my player
    player_ok = 5,       // host -> joiner: your id, token and the players present
    introduce = 6,       // host -> players: a new player (and the secret its hello proves)
    hello = 7,           // new player -> existing player: who I am, proven for this pair
    data = 8,            // player -> player: an application message
    leave = 9,           // the sender's player leaves the session
    destroy = 10,        // host -> players: a player is gone
    ping = 11,           // heartbeat, with the host the sender hears
    dropped = 12,        // the receiver's player has been dropped from the session
    relay = 13,          // player -> host: pass this on to a player we have no link with
    relayed = 14,        // host -> player: passed on from a player you have no link with
    roster = 15,         // new host -> players: who is in the session now
};

struct Frame {
    FrameType type{};
    std::vector<uint8_t> payload;
};

constexpr size_t kFrameLengthBytes = 4;

// The body length in a frame's first four bytes; nullopt when it is 0 or above max_body.
std::optional<size_t> frame_body_length(std::span<const uint8_t, kFrameLengthBytes> header,
                                        size_t max_body = kMaxFrameBytes);
// Decodes a frame body (type and payload); nullopt for an unknown type.
std::optional<Frame> decode_frame_body(std::span<const uint8_t> body);
// The same into `frame`, whose payload keeps its capacity; false for an unknown type.
bool decode_frame_body(std::span<const uint8_t> body, Frame& frame);
// Decodes one whole frame (length, type, payload); nullopt unless the bytes are exactly one
// well-formed frame within max_body.
std::optional<Frame> decode_frame(std::span<const uint8_t> bytes, size_t max_body = kMaxFrameBytes);
std::vector<uint8_t> encode_frame(FrameType type, std::span<const uint8_t> payload);

// busy: the host takes no more joins from this address for now (it joined too often lately);
// a try later gets in. 4 is the version refusal of the session core's frames.
enum class RefuseReason : uint32_t { full = 1, no_session = 2, not_host = 3, busy = 5 };

struct JoinMsg {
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
struct RosterEntry {
    PlayerId id = 0;
    uint64_t order = 0;  // join order: the oldest player becomes the next host
    std::string name;
    std::string address;  // as the host sees it; "" for the host's own player
    uint16_t port = 0;    // its listening port
};
struct PlayerOkMsg {
    PlayerId id = 0;
    uint64_t order = 0;
    Token token{};
    PlayerId host = 0;  // the host's own player, reached over this link; 0 if none
    std::vector<RosterEntry> players;
};
struct IntroduceMsg {
    RosterEntry player;
    Token token{};           // pair_secret of the new player's token and the receiver's id
    bool is_sender = false;  // the host's own player: bound to the link it came on
};
// What a new player's hello to `receiver` proves: a keyed hash of the receiver's id under the
// new player's token. The host gives each older player only its own, so an older player can
// check the newcomer's hello to it but never make one to a third player.
Token pair_secret(const Token& token, PlayerId receiver);
// A hello proves the pair's secret without showing it: a MAC of the sender's own key of the
// link under the secret. Someone in the middle of a link made its keys with each end himself, so
// a hello he passes on proves nothing on his link to the receiver, and he cannot make one.
using HelloProof = std::array<uint8_t, 32>;
HelloProof hello_proof(const Token& token, std::span<const uint8_t> link_key);
bool proofs_equal(const HelloProof& a, const HelloProof& b);  // in constant time
struct HelloMsg {
    Guid instance;
    PlayerId id = 0;
    HelloProof proof{};
};
struct DataMsg {
    PlayerId to = 0;
    std::vector<uint8_t> payload;
};
struct DestroyMsg {
    PlayerId id = 0;
};
// A data or ping frame between two players with no link of their own, through the host. On a
// relay frame `peer` is the receiver; on the relayed frame the host makes of it, the sender,
// which the host takes from the link the relay frame came on (nobody relays as someone else).
struct RelayMsg {
    PlayerId peer = 0;
    FrameType inner = FrameType::data;  // data or ping
    std::vector<uint8_t> payload;       // the inner frame's payload, well formed for its type
};
// The player the sender hears as host now, 0 when it hears none; its own id when it is host.
// An empty ping (an older engine) tells nothing. Then the players the sender has not heard
// lately, none when it hears everyone: the host drops a silent player only when most of the
// others do not hear it either.
struct PingMsg {
    std::optional<PlayerId> hears;
    std::vector<PlayerId> unheard;
};

std::vector<uint8_t> encode(const JoinMsg&);
std::vector<uint8_t> encode(const JoinOkMsg&);
std::vector<uint8_t> encode(const RefusedMsg&);
std::vector<uint8_t> encode(const PlayerRequestMsg&);
std::vector<uint8_t> encode(const PlayerOkMsg&);
std::vector<uint8_t> encode(const IntroduceMsg&);
std::vector<uint8_t> encode(const HelloMsg&);
std::vector<uint8_t> encode(const DestroyMsg&);
// A new host's list of the players in the session, in join order, itself among them: what the
// old host said that did not reach everyone before it went is settled by this word.
struct RosterMsg {
    std::vector<PlayerId> ids;
};

std::vector<uint8_t> encode(const PingMsg&);
std::vector<uint8_t> encode(const RosterMsg&);
std::vector<uint8_t> encode(const RelayMsg&);
// A whole data frame, built in one go since it is the hot path.
std::vector<uint8_t> encode_data_frame(PlayerId to, std::span<const uint8_t> payload);

// Payload decoders: nullopt unless the payload is exactly one well-formed message.
std::optional<JoinMsg> decode_join(std::span<const uint8_t>);
std::optional<JoinOkMsg> decode_join_ok(std::span<const uint8_t>);
std::optional<RefusedMsg> decode_refused(std::span<const uint8_t>);
std::optional<PlayerRequestMsg> decode_player_request(std::span<const uint8_t>);
std::optional<PlayerOkMsg> decode_player_ok(std::span<const uint8_t>);
std::optional<IntroduceMsg> decode_introduce(std::span<const uint8_t>);
std::optional<HelloMsg> decode_hello(std::span<const uint8_t>);
std::optional<DataMsg> decode_data(std::span<const uint8_t>);
// decode_data without copying: the message is a view into `in`.
struct DataView {
    PlayerId to = 0;
    std::span<const uint8_t> payload;
};
std::optional<DataView> view_data(std::span<const uint8_t> in);
std::optional<DestroyMsg> decode_destroy(std::span<const uint8_t>);
std::optional<PingMsg> decode_ping(std::span<const uint8_t>);
std::optional<RelayMsg> decode_relay(std::span<const uint8_t>);
std::optional<RosterMsg> decode_roster(std::span<const uint8_t>);
// True when the payload is well formed for its frame type (used to reject a frame at once).
bool payload_well_formed(const Frame& frame);

}  // namespace net
