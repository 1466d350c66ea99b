/*
 * Turns a session's messages into frame bodies and back. A body is one byte for the kind followed
 * by the fields in a fixed order: encode picks the kind and lets Encoder write the fields, and
 * decode switches on that byte and reads them in the same order. The put and get helpers hold the
 * layout of the parts that several messages share, so a field changed on one side must change on
 * the other. Decode also applies the rules a message must keep by itself, such as non-zero ids and
 * well-formed views, and gives nullopt when one is broken. Nothing is kept between calls.
 */
#include "frames.h"

#include <algorithm>

#include "net/wire.h"

namespace net::session {

// The smaller join order wins and the id only breaks ties: order 3 with id 9 is older than order 4
// with id 2. A member is not older than itself, which std::sort needs and get_view uses to refuse
// a repeated entry.
bool older(const Member& a, const Member& b) {
    return a.order != b.order ? a.order < b.order : a.id < b.id;
}

// Puts members in the order get_view insists on. Encoding does not sort, so a view must be in this
// order before it is sent or the receiver drops the whole message.
void sort_members(std::vector<Member>& members) {
    std::sort(members.begin(), members.end(), older);
}

// Members are sorted by join order, not by id, so this has to scan. The pointer is into members
// and dies when that vector grows, is reordered or goes away.
const Member* View::find(PlayerId p) const {
    for (const auto& m : members)
        if (m.id == p) return &m;
    return nullptr;
}

bool View::contains(PlayerId p) const { return find(p) != nullptr; }

namespace {

void put(WireWriter& w, const ViewId& v) {
    w.u64(v.number);
    w.u32(v.host);
}
// Does not check the reader itself; the caller must test it before relying on the result.
ViewId get_view_id(WireReader& r) {
    ViewId v;
    v.number = r.u64();
    v.host = r.u32();
    return v;
}
void put(WireWriter& w, const Address& a) {
    w.str(a.host);
    w.u16(a.port);
}
Address get_address(WireReader& r) {
    Address a;
    a.host = r.str(kMaxAddressBytes);
    a.port = r.u16();
    return a;
}
// No length is written, as the array's type fixes it on both ends. Changing the size of such an
// array changes the wire format.
template <size_t N>
void put(WireWriter& w, const std::array<uint8_t, N>& a) {
    w.bytes(a);
}
template <size_t N>
void get(WireReader& r, std::array<uint8_t, N>& a) {
    for (auto& b : a) b = r.u8();
}
void put(WireWriter& w, const View& v) {
    put(w, v.id);
    // The count has one byte, so a view of more than 255 members would be cut to a wrong count
    // here.
    w.u8(static_cast<uint8_t>(v.members.size()));
    for (const auto& m : v.members) {
        w.u32(m.id);
        w.u64(m.order);
        w.str(m.name);
        put(w, m.address);
        put(w, m.token);
    }
}
// A view is well formed when it names at most a session's worth of distinct, non-zero members
// in (order, id) order, its host among them.
std::optional<View> get_view(WireReader& r) {
    View v;
    v.id = get_view_id(r);
    size_t n = r.u8();
    // Checked before the reserve, so a bad count never decides how much is allocated.
    if (!r.ok() || n == 0 || n > kMaxViewMembers) return std::nullopt;
    v.members.reserve(n);
    for (size_t i = 0; i < n && r.ok(); ++i) {
        Member m;
        m.id = r.u32();
        m.order = r.u64();
        m.name = r.str(kMaxNameBytes);
        m.address = get_address(r);
        get(r, m.token);
        // Each member must be strictly younger than the one before it, so an unsorted list or an
        // exact repeat ends here.
        if (m.id == 0 || (!v.members.empty() && !older(v.members.back(), m))) return std::nullopt;
        v.members.push_back(std::move(m));
    }
    if (!r.ok()) return std::nullopt;
    // Sorted by (order, id) is not enough: two entries may share an id with different orders.
    std::vector<PlayerId> ids;
    for (const auto& m : v.members) ids.push_back(m.id);
    std::sort(ids.begin(), ids.end());
    // Members (order 5, id 1) and (order 7, id 1) pass the order check above; sorted by id they
    // become neighbours and are caught here.
    if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) return std::nullopt;
    if (v.id.host == 0 || !v.contains(v.id.host)) return std::nullopt;
    return v;
}

// Neither kind is itself a relay, which keeps decode from nesting: a relayed frame can hold only a
// plain one.
bool relayable(Kind k) { return k == Kind::data || k == Kind::ping; }

struct Encoder {
    WireWriter& w;
    void operator()(const JoinMsg& m) {
        w.u16(m.version);
        w.guid(m.application);
        w.guid(m.instance);
        w.u16(m.listen_port);
    }
    void operator()(const JoinOkMsg& m) {
        w.u32(m.flags);
        w.u32(m.max_players);
        w.u32(m.current_players);
        w.str(m.name);
    }
    void operator()(const RefusedMsg& m) { w.u32(static_cast<uint32_t>(m.reason)); }
    void operator()(const PlayerRequestMsg& m) { w.str(m.name); }
    void operator()(const PlayerOkMsg& m) {
        w.u32(m.id);
        w.u64(m.order);
        put(w, m.token);
    }
    void operator()(const HelloMsg& m) {
        w.u16(m.version);
        w.guid(m.instance);
        w.u32(m.id);
        w.u32(m.to);
        put(w, m.proof);
    }
    void operator()(const DataMsg& m) {
        w.u32(m.to);
        put(w, m.view);
        w.u64(m.seq);
        w.u64(m.prev);
        w.bytes(m.payload);
    }
    void operator()(const LeaveMsg&) {}
    void operator()(const PingMsg& m) {
        put(w, m.view);
        w.u64(m.acked);
        w.u32(m.unheard_ms);
    }
    // Whether the message was passed on is not among the fields; it travels in the kind byte, as
    // relay or relayed.
    void operator()(const RelayMsg& m) {
        w.u32(m.peer);
        w.u8(static_cast<uint8_t>(m.inner));
        w.bytes(m.payload);
    }
    void operator()(const ProposeMsg& m) { put(w, m.view); }
    void operator()(const AckMsg& m) {
        put(w, m.view);
        w.u8(m.ok ? 1 : 0);
        w.u64(m.promised);
    }
    void operator()(const InstallMsg& m) { put(w, m.view); }
    void operator()(const InfoMsg& m) { put(w, m.view); }
    void operator()(const DialMsg& m) { w.u32(m.peer); }
    void operator()(const MeetMsg& m) {
        w.u16(m.version);
        w.guid(m.instance);
        put(w, m.view);
    }
};

// Bytes left over after the last field make the message invalid, so a frame cannot carry more than
// its kind defines.
template <class T>
std::optional<Message> done(const WireReader& r, T value) {
    if (!r.at_end()) return std::nullopt;
    return Message(std::move(value));
}

}  // namespace

Kind kind_of(const Message& m) {
    // Indexed by the variant's position, so the entries must stand in the order of Message's
    // alternatives. Adding or moving an alternative means changing this table too.
    static constexpr Kind kinds[] = {
        Kind::join,      Kind::join_ok, Kind::refused, Kind::player_request,
        Kind::player_ok, Kind::hello,   Kind::data,    Kind::leave,
        Kind::ping,      Kind::relay,   Kind::propose, Kind::ack,
        Kind::install,   Kind::info,    Kind::dial,    Kind::meet};
    if (auto* r = std::get_if<RelayMsg>(&m); r && r->passed_on) return Kind::relayed;
    return kinds[m.index()];
}

std::vector<uint8_t> encode(const Message& m) {
    WireWriter w;
    w.u8(static_cast<uint8_t>(kind_of(m)));
    std::visit(Encoder{w}, m);
    // The writer hands out a reference to its buffer, so without the move the whole body would be
    // copied.
    return std::move(w.out());
}

// Writes a data frame straight from the caller's payload, without first copying it into a DataMsg.
// The fields must match what Encoder writes for DataMsg, since decode reads both the same way.
std::vector<uint8_t> encode_data(PlayerId to, ViewId view, uint64_t seq, uint64_t prev,
                                 std::span<const uint8_t> payload) {
    std::vector<uint8_t> out;
    // Kind, recipient, view id (8 + 4), then the two sequence numbers: 33 bytes before the
    // payload, so 100 bytes of payload reserve 133.
    out.reserve(1 + 4 + 12 + 16 + payload.size());
    WireWriter w;
    // Gives the writer the buffer that already has its room, so it need not grow while the payload
    // is added.
    std::swap(w.out(), out);
    w.u8(static_cast<uint8_t>(Kind::data));
    w.u32(to);
    put(w, view);
    w.u64(seq);
    w.u64(prev);
    w.bytes(payload);
    return std::move(w.out());
}

std::optional<Message> decode(std::span<const uint8_t> body) {
    // The empty check must come first, as the kind is read from body[0]. The size limit counts the
    // kind byte too.
    if (body.empty() || body.size() > kMaxBodyBytes) return std::nullopt;
    WireReader r(body.subspan(1));
    switch (static_cast<Kind>(body[0])) {
        // Any version decodes; it is handed on unjudged in the message, as in hello and meet.
        case Kind::join: {
            JoinMsg m;
            m.version = r.u16();
            m.application = r.guid();
            m.instance = r.guid();
            m.listen_port = r.u16();
            return done(r, m);
        }
        case Kind::join_ok: {
            JoinOkMsg m;
            m.flags = r.u32();
            m.max_players = r.u32();
            m.current_players = r.u32();
            m.name = r.str(kMaxNameBytes);
            return done(r, m);
        }
        case Kind::refused: {
            uint32_t reason = r.u32();
            // Checked before the cast, so that no RefuseReason is made from a number outside 1 to
            // 4.
            if (reason < 1 || reason > 4) return std::nullopt;
            return done(r, RefusedMsg{static_cast<RefuseReason>(reason)});
        }
        case Kind::player_request: {
            PlayerRequestMsg m;
            m.name = r.str(kMaxNameBytes);
            return done(r, m);
        }
        case Kind::player_ok: {
            PlayerOkMsg m;
            m.id = r.u32();
            m.order = r.u64();
            get(r, m.token);
            // Id 0 stands for no player in Core, so it cannot be given out.
            if (m.id == 0) return std::nullopt;
            return done(r, m);
        }
        case Kind::hello: {
            HelloMsg m;
            m.version = r.u16();
            m.instance = r.guid();
            m.id = r.u32();
            m.to = r.u32();
            get(r, m.proof);
            if (m.id == 0 || m.to == 0) return std::nullopt;
            return done(r, m);
        }
        case Kind::data: {
            DataMsg m;
            m.to = r.u32();
            m.view = get_view_id(r);
            m.seq = r.u64();
            m.prev = r.u64();
            // The previous line must come before this one: seq 5 with prev 3 passes, seq 5 with
            // prev 5 does not. The reader is tested here because the payload takes all that is
            // left and done is not called.
            if (!r.ok() || m.seq == 0 || m.prev >= m.seq) return std::nullopt;
            auto rest = r.rest();
            m.payload.assign(rest.begin(), rest.end());
            if (m.payload.empty()) return std::nullopt;  // send refuses 0 bytes
            return Message(std::move(m));
        }
        case Kind::leave:
            return done(r, LeaveMsg{});
        case Kind::ping: {
            PingMsg m;
            m.view = get_view_id(r);
            m.acked = r.u64();
            m.unheard_ms = r.u32();
            return done(r, m);
        }
        case Kind::relay:
        case Kind::relayed: {
            RelayMsg m;
            m.passed_on = static_cast<Kind>(body[0]) == Kind::relayed;
            m.peer = r.u32();
            m.inner = static_cast<Kind>(r.u8());
            if (!r.ok() || m.peer == 0 || !relayable(m.inner)) return std::nullopt;
            auto rest = r.rest();
            m.payload.assign(rest.begin(), rest.end());
            // The inner frame is checked as a direct one would be.
            std::vector<uint8_t> inner;
            // Puts the kind byte back in front, since the relay carries it apart from the payload.
            // The result is 5 bytes shorter than the outer body, so it cannot exceed the size
            // limit, and its decoded form is thrown away: only the verdict counts.
            inner.reserve(m.payload.size() + 1);
            inner.push_back(static_cast<uint8_t>(m.inner));
            inner.insert(inner.end(), m.payload.begin(), m.payload.end());
            if (!decode(inner)) return std::nullopt;
            return Message(std::move(m));
        }
        case Kind::propose: {
            auto v = get_view(r);
            if (!v) return std::nullopt;
            return done(r, ProposeMsg{std::move(*v)});
        }
        case Kind::ack: {
            AckMsg m;
            m.view = get_view_id(r);
            uint8_t ok = r.u8();
            m.ok = ok == 1;
            m.promised = r.u64();
            // Only 0 and 1 are valid; a 2 is refused rather than read as a no.
            if (ok > 1) return std::nullopt;
            return done(r, m);
        }
        case Kind::install:
            // The argument is read before done runs, so its end check sees the reader after the
            // view id.
            return done(r, InstallMsg{get_view_id(r)});
        case Kind::info: {
            auto v = get_view(r);
            if (!v) return std::nullopt;
            return done(r, InfoMsg{std::move(*v)});
        }
        case Kind::dial: {
            DialMsg m{r.u32()};
            if (m.peer == 0) return std::nullopt;
            return done(r, m);
        }
        case Kind::meet: {
            MeetMsg m;
            m.version = r.u16();
            m.instance = r.guid();
            auto v = get_view(r);
            if (!v) return std::nullopt;
            m.view = std::move(*v);
            return done(r, std::move(m));
        }
    }
    // A kind byte that matches no case ends up here and is refused like any malformed body.
    return std::nullopt;
}

}  // namespace net::session
