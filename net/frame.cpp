/*
 * Turns link messages into bytes and back, keeping no state between calls. For incoming bytes,
 * frame_body_length sizes the body, decode_frame_body splits it into type and payload, and the
 * decoder for that type reads the payload; payload_well_formed makes the same choice of decoder
 * just for its verdict. For outgoing messages, an encode overload builds the payload and
 * encode_frame puts length and type before it, while encode_data_frame does both in one buffer.
 * Nothing in the bytes names a field, so each decoder must read in exactly the order its encoder
 * wrote.
 */
#include "frame.h"

#include <sodium.h>

#include <stdexcept>

#include "wire.h"

namespace net {

namespace {

// The longest text form of an IPv6 address is 45 characters, which leaves 19 bytes for a scope
// name.
constexpr size_t kMaxAddressBytes = 64;

// Moves the buffer out instead of copying it, so the writer is spent afterwards; callers return at
// once.
std::vector<uint8_t> finish(WireWriter& w) { return std::move(w.out()); }

// Refuses a message with bytes left over: a join payload is 16 + 16 + 2 = 34 bytes, so one of 35
// gives nullopt.
template <class T>
std::optional<T> done(const WireReader& r, T value) {
    if (!r.at_end()) return std::nullopt;
    return value;
}

void put_token(WireWriter& w, const Token& t) { w.bytes(t); }
Token get_token(WireReader& r) {
    Guid g = r.guid();  // 16 bytes, same size
    Token t;
    std::copy(g.bytes.begin(), g.bytes.end(), t.begin());
    return t;
}

// Both player_ok and introduce carry this layout, so a change here must be matched in get_entry
// and alters both messages.
void put_entry(WireWriter& w, const RosterEntry& e) {
    w.u32(e.id);
    w.u64(e.order);
    w.str(e.name);
    w.str(e.address);
    w.u16(e.port);
}
RosterEntry get_entry(WireReader& r) {
    RosterEntry e;
    e.id = r.u32();
    e.order = r.u64();
    e.name = r.str(kMaxNameBytes);
    e.address = r.str(kMaxAddressBytes);
    e.port = r.u16();
    return e;
}

// Relies on the type values running without gaps from join to roster. A type added after roster is
// refused until the upper bound here moves.
bool known_type(uint8_t t) {
    return t >= static_cast<uint8_t>(FrameType::join) &&
           t <= static_cast<uint8_t>(FrameType::roster);
}

}  // namespace

std::optional<size_t> frame_body_length(std::span<const uint8_t, kFrameLengthBytes> header,
                                        size_t max_body) {
    // Bytes 05 01 00 00 give 5 + 256 = 261. Each byte is widened before its shift, since a top
    // byte of 0x80 shifted as an int would turn negative.
    size_t n = static_cast<size_t>(header[0]) | static_cast<size_t>(header[1]) << 8 |
               static_cast<size_t>(header[2]) << 16 | static_cast<size_t>(header[3]) << 24;
    // The length counts the type byte, so 0 cannot be a real body. The upper bound refuses an
    // oversized length before its body has to be read.
    if (n == 0 || n > max_body) return std::nullopt;
    return n;
}

// On false the frame is left as it was. A body of one byte gives an empty payload, and the payload
// itself is not checked here. The body must not be a view into frame.payload, which is
// overwritten.
bool decode_frame_body(std::span<const uint8_t> body, Frame& frame) {
    if (body.empty() || !known_type(body[0])) return false;
    frame.type = static_cast<FrameType>(body[0]);
    frame.payload.assign(body.begin() + 1, body.end());
    return true;
}

std::optional<Frame> decode_frame_body(std::span<const uint8_t> body) {
    Frame f;
    if (!decode_frame_body(body, f)) return std::nullopt;
    return f;
}

std::optional<Frame> decode_frame(std::span<const uint8_t> bytes, size_t max_body) {
    if (bytes.size() < kFrameLengthBytes) return std::nullopt;
    auto n = frame_body_length(bytes.first<kFrameLengthBytes>(), max_body);
    // The size check above keeps this subtraction from wrapping. Missing and surplus bytes are
    // both refused: a length of 1 needs exactly 5 bytes in all.
    if (!n || bytes.size() - kFrameLengthBytes != *n) return std::nullopt;
    return decode_frame_body(bytes.subspan(kFrameLengthBytes));
}

std::vector<uint8_t> encode_frame(FrameType type, std::span<const uint8_t> payload) {
    WireWriter w;
    w.u32(static_cast<uint32_t>(payload.size() + 1));
    w.u8(static_cast<uint8_t>(type));
    w.bytes(payload);
    return finish(w);
}

std::vector<uint8_t> encode_data_frame(PlayerId to, std::span<const uint8_t> payload) {
    WireWriter w;
    // The 5 is one type byte and four of receiver id. A payload of 100 bytes has 105 in its length
    // field and takes 109 bytes, reserved once so the buffer need not grow on the way.
    w.out().reserve(kFrameLengthBytes + 5 + payload.size());
    w.u32(static_cast<uint32_t>(payload.size() + 5));
    w.u8(static_cast<uint8_t>(FrameType::data));
    w.u32(to);
    w.bytes(payload);
    return finish(w);
}

std::vector<uint8_t> encode(const JoinMsg& m) {
    WireWriter w;
    w.guid(m.application);
    w.guid(m.instance);
    w.u16(m.listen_port);
    return finish(w);
}
std::optional<JoinMsg> decode_join(std::span<const uint8_t> in) {
    WireReader r(in);
    JoinMsg m;
    m.application = r.guid();
    m.instance = r.guid();
    m.listen_port = r.u16();
    return done(r, m);
}

std::vector<uint8_t> encode(const JoinOkMsg& m) {
    WireWriter w;
    w.u32(m.flags);
    w.u32(m.max_players);
    w.u32(m.current_players);
    w.str(m.name);
    return finish(w);
}
std::optional<JoinOkMsg> decode_join_ok(std::span<const uint8_t> in) {
    WireReader r(in);
    JoinOkMsg m;
    m.flags = r.u32();
    m.max_players = r.u32();
    m.current_players = r.u32();
    m.name = r.str(kMaxNameBytes);
    return done(r, m);
}

std::vector<uint8_t> encode(const RefusedMsg& m) {
    WireWriter w;
    w.u32(static_cast<uint32_t>(m.reason));
    return finish(w);
}
std::optional<RefusedMsg> decode_refused(std::span<const uint8_t> in) {
    WireReader r(in);
    RefusedMsg m;
    // Values that RefuseReason does not name pass through, 4 for example, so whoever reads the
    // reason must cope with an unknown one.
    m.reason = static_cast<RefuseReason>(r.u32());
    return done(r, m);
}

std::vector<uint8_t> encode(const PlayerRequestMsg& m) {
    WireWriter w;
    w.str(m.name);
    return finish(w);
}
std::optional<PlayerRequestMsg> decode_player_request(std::span<const uint8_t> in) {
    WireReader r(in);
    PlayerRequestMsg m;
    m.name = r.str(kMaxNameBytes);
    return done(r, m);
}

std::vector<uint8_t> encode(const PlayerOkMsg& m) {
    WireWriter w;
    w.u32(m.id);
    w.u64(m.order);
    put_token(w, m.token);
    w.u32(m.host);
    w.u16(static_cast<uint16_t>(m.players.size()));
    for (const auto& e : m.players) put_entry(w, e);
    return finish(w);
}
std::optional<PlayerOkMsg> decode_player_ok(std::span<const uint8_t> in) {
    WireReader r(in);
    PlayerOkMsg m;
    m.id = r.u32();
    m.order = r.u64();
    m.token = get_token(r);
    m.host = r.u32();
    uint16_t n = r.u16();
    // The count comes from the other end, so it is bounded before the loop, and r.ok() ends the
    // loop early when the bytes run out before the count does.
    if (n > kMaxRosterEntries) return std::nullopt;
    for (uint16_t i = 0; i < n && r.ok(); ++i) m.players.push_back(get_entry(r));
    // Id 0 stands for system messages and for all players, so no player can own it. A host of 0 is
    // let through, as the host may have no player.
    if (m.id == 0) return std::nullopt;
    return done(r, m);
}

std::vector<uint8_t> encode(const IntroduceMsg& m) {
    WireWriter w;
    put_entry(w, m.player);
    put_token(w, m.token);
    w.u8(m.is_sender ? 1 : 0);
    return finish(w);
}
std::optional<IntroduceMsg> decode_introduce(std::span<const uint8_t> in) {
    WireReader r(in);
    IntroduceMsg m;
    m.player = get_entry(r);
    m.token = get_token(r);
    uint8_t s = r.u8();
    // Only 0 and 1 are accepted, so each flag value has a single encoding.
    if (s > 1 || m.player.id == 0) return std::nullopt;
    m.is_sender = s == 1;
    return done(r, m);
}

Token pair_secret(const Token& token, PlayerId receiver) {
    static_assert(sizeof(Token) >= crypto_generichash_BYTES_MIN);
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
    WireWriter w;
    // The label is hashed without its terminating zero, 11 bytes, followed by the receiver's id.
    // Both ends must hash the same bytes, so changing the label makes hellos fail between engines
    // that differ in it.
    w.bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("quillo pair"), 11));
    w.u32(receiver);
    Token secret;
    crypto_generichash(secret.data(), secret.size(), w.out().data(), w.out().size(), token.data(),
                       token.size());
    return secret;
}

// The key passed as token is the pair's secret, not the new player's own token: the receiver was
// given only that secret and must arrive at the same 32 bytes.
HelloProof hello_proof(const Token& token, std::span<const uint8_t> link_key) {
    static_assert(sizeof(Token) >= crypto_generichash_KEYBYTES_MIN);
    // sodium_init may be called repeatedly; it returns 1 when the library is already running, so
    // only a negative result is a failure.
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
    HelloProof proof;
    crypto_generichash(proof.data(), proof.size(), link_key.data(), link_key.size(), token.data(),
                       token.size());
    return proof;
}

bool proofs_equal(const HelloProof& a, const HelloProof& b) {
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::vector<uint8_t> encode(const HelloMsg& m) {
    WireWriter w;
    w.guid(m.instance);
    w.u32(m.id);
    w.bytes(m.proof);
    return finish(w);
}
std::optional<HelloMsg> decode_hello(std::span<const uint8_t> in) {
    WireReader r(in);
    HelloMsg m;
    m.instance = r.guid();
    m.id = r.u32();
    for (auto& b : m.proof) b = r.u8();
    if (m.id == 0) return std::nullopt;
    return done(r, m);
}

namespace {
// A data payload needs nothing but its four-byte receiver id. Whatever follows is the
// application's, even nothing at all, so there is no check for leftover bytes.
std::optional<PlayerId> data_addressee(std::span<const uint8_t> in) {
    WireReader r(in);
    PlayerId to = r.u32();
    if (!r.ok()) return std::nullopt;
    return to;
}
}  // namespace

// The view is valid only as long as the bytes behind `in`; decode_data makes a copy that outlives
// them.
std::optional<DataView> view_data(std::span<const uint8_t> in) {
    auto to = data_addressee(in);
    if (!to) return std::nullopt;
    return DataView{*to, in.subspan(sizeof(PlayerId))};
}

std::optional<DataMsg> decode_data(std::span<const uint8_t> in) {
    auto v = view_data(in);
    if (!v) return std::nullopt;
    return DataMsg{v->to, std::vector<uint8_t>(v->payload.begin(), v->payload.end())};
}

std::vector<uint8_t> encode(const DestroyMsg& m) {
    WireWriter w;
    w.u32(m.id);
    return finish(w);
}
std::optional<DestroyMsg> decode_destroy(std::span<const uint8_t> in) {
    WireReader r(in);
    DestroyMsg m;
    m.id = r.u32();
    if (m.id == 0) return std::nullopt;
    return done(r, m);
}

std::vector<uint8_t> encode(const PingMsg& m) {
    WireWriter w;
    // The first value is always read back as the host heard, so it must be written whenever ids
    // follow. With no host and unheard {7, 9} this writes 0, 7, 9; without the 0, player 7 would
    // be taken for the host.
    if (m.hears || !m.unheard.empty()) w.u32(m.hears.value_or(0));
    for (PlayerId id : m.unheard) w.u32(id);
    return finish(w);
}
std::optional<PingMsg> decode_ping(std::span<const uint8_t> in) {
    if (in.empty()) return PingMsg{};
    WireReader r(in);
    PingMsg m;
    m.hears = r.u32();
    // A payload of 12 bytes leaves 8 after the host, two ids; one of 10 leaves 6 and is refused.
    // Whole ids only also means the loop below ends exactly at 0.
    if (r.left() % 4 != 0 || r.left() / 4 > kMaxRosterEntries) return std::nullopt;
    while (r.left() > 0) m.unheard.push_back(r.u32());
    return done(r, m);
}

std::vector<uint8_t> encode(const RelayMsg& m) {
    WireWriter w;
    w.u32(m.peer);
    w.u8(static_cast<uint8_t>(m.inner));
    w.bytes(m.payload);
    return finish(w);
}
std::optional<RelayMsg> decode_relay(std::span<const uint8_t> in) {
    WireReader r(in);
    RelayMsg m;
    m.peer = r.u32();
    m.inner = static_cast<FrameType>(r.u8());
    auto rest = r.rest();
    if (!r.ok() || m.peer == 0) return std::nullopt;
    // Only data and ping may travel inside, so a relay cannot carry another relay or a host's
    // message such as destroy. The inner payload is checked here, before it is passed on.
    bool well_formed = (m.inner == FrameType::data && decode_data(rest)) ||
                       (m.inner == FrameType::ping && decode_ping(rest));
    if (!well_formed) return std::nullopt;
    m.payload.assign(rest.begin(), rest.end());
    return m;
}

std::vector<uint8_t> encode(const RosterMsg& m) {
    WireWriter w;
    for (PlayerId id : m.ids) w.u32(id);
    return finish(w);
}
std::optional<RosterMsg> decode_roster(std::span<const uint8_t> in) {
    WireReader r(in);
    // There is no count field: 12 bytes mean three ids. An empty list is refused because the new
    // host is itself on it. With the size checked first, every read below has its four bytes.
    if (in.empty() || in.size() % 4 != 0 || in.size() / 4 > kMaxRosterEntries) return std::nullopt;
    RosterMsg m;
    while (r.left() > 0) {
        m.ids.push_back(r.u32());
        if (m.ids.back() == 0) return std::nullopt;
    }
    return m;
}

bool payload_well_formed(const Frame& f) {
    const auto& p = f.payload;
    switch (f.type) {
        case FrameType::join:
            return decode_join(p).has_value();
        case FrameType::join_ok:
            return decode_join_ok(p).has_value();
        case FrameType::refused:
            return decode_refused(p).has_value();
        case FrameType::player_request:
            return decode_player_request(p).has_value();
        case FrameType::player_ok:
            return decode_player_ok(p).has_value();
        case FrameType::introduce:
            return decode_introduce(p).has_value();
        case FrameType::hello:
            return decode_hello(p).has_value();
        case FrameType::data:
            // Checks the id alone, which spares the hot path the payload copy that decode_data
            // makes.
            return data_addressee(p).has_value();
        case FrameType::destroy:
            return decode_destroy(p).has_value();
        case FrameType::ping:
            return decode_ping(p).has_value();
        case FrameType::relay:
        case FrameType::relayed:
            return decode_relay(p).has_value();
        case FrameType::roster:
            return decode_roster(p).has_value();
        // These two say everything by their type, so a single payload byte makes them malformed.
        case FrameType::leave:
        case FrameType::dropped:
            return p.empty();
    }
    // Reached only for a type value outside the enum; the switch has no default, so compilers can
    // warn when a new type lacks a case.
    return false;
}

}  // namespace net
