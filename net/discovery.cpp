/*
 * Builds and parses the three datagrams of session search: a request, a copy of it passed on, and
 * a reply, each opening with the same magic, version and type. Nothing on the wire names a field,
 * so the encoder and decoder of a pair must keep the same order. The request carries the
 * searcher's public key, the reply's body is sealed to it, and the matching SearchKeys must be
 * kept to open the answer. Decoders give nullopt for a datagram they refuse, as parse_host_port
 * does for text that is no host and port.
 */
#include "discovery.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "timings.h"
#include "wire.h"

namespace net {

namespace {

constexpr uint8_t kMagic[4] = {'Q', 'L', 'D', 'S'};
// Version 2: requests are padded and carry the direct flag; copies pass direct ones on.
// Version 3: requests carry the searcher's key after the flag, and a reply's body (what
// followed its header) is sealed to that key. Later in version 3: the padding opens with the
// sessions heard already (a count, then their tags; zero padding lists none), and a passed-on
// request ends with the address asked and that list. Later still: a request flag asks for a
// reply that lists every address of the host, which takes the external address's place after
// the name (a count, then each address and its TCP port); older hosts ignore the flag.
constexpr uint8_t kVersion = 3;
constexpr uint8_t kRequest = 1;
constexpr uint8_t kReply = 2;
constexpr uint8_t kForwarded = 3;
// Single bits ORed into one byte, so a request with both set carries 3. get_request ignores the
// other bits, so a new flag does not make a request unreadable here.
constexpr uint8_t kDirect = 1;  // request flags
constexpr uint8_t kAddresses = 2;

void put_header(WireWriter& w, uint8_t type) {
    w.bytes(kMagic);
    w.u8(kVersion);
    w.u8(type);
}

// Consumes the six header bytes while checking them, so after true the reader stands at the first
// field behind the header. Newer versions are refused as well as older ones.
bool get_header(WireReader& r, uint8_t type) {
    for (uint8_t m : kMagic)
        if (r.u8() != m) return false;
    return r.u8() == kVersion && r.u8() == type && r.ok();
}

}  // namespace

namespace {

void put_request(WireWriter& w, const SearchRequest& m) {
    w.guid(m.application);
    w.u32(m.nonce);
    w.u8(static_cast<uint8_t>((m.direct ? kDirect : 0) | (m.lists_addresses ? kAddresses : 0)));
    w.bytes(m.reply_key);
}

// Does not report a short read itself; decode_request looks at r.ok() right after the call.
SearchRequest get_request(WireReader& r) {
    SearchRequest m;
    m.application = r.guid();
    m.nonce = r.u32();
    const uint8_t flags = r.u8();
    m.direct = (flags & kDirect) != 0;
    m.lists_addresses = (flags & kAddresses) != 0;
    for (auto& b : m.reply_key) b = r.u8();
    return m;
}

void put_heard(WireWriter& w, const std::vector<uint32_t>& heard) {
    const size_t n = std::min(heard.size(), kMaxHeardTags);
    w.u8(static_cast<uint8_t>(n));
    for (size_t i = 0; i < n; ++i) w.u32(heard[i]);
}

std::vector<uint32_t> get_heard(WireReader& r) {
    size_t n = r.u8();
    // Checked before the vector is sized, so the count byte alone never causes an allocation. A
    // count that is too large or promises more tags than there are bytes gives an empty list, not
    // an error.
    if (n > kMaxHeardTags || r.left() < 4 * n) return {};
    std::vector<uint32_t> heard(n);
    for (auto& tag : heard) tag = r.u32();
    return heard;
}

// A family byte, then 4 or 16 bytes, and for IPv6 the scope when `scoped`.
void put_address(WireWriter& w, const asio::ip::address& a, bool scoped = true) {
    w.u8(a.is_v4() ? 4 : 6);
    if (a.is_v4()) {
        w.bytes(a.to_v4().to_bytes());
    } else {
        w.bytes(a.to_v6().to_bytes());
        if (scoped) w.u32(static_cast<uint32_t>(a.to_v6().scope_id()));
    }
}

// scoped must match what put_address was given: otherwise the four scope bytes of an IPv6 address
// would be taken for the next field, or the reverse.
std::optional<asio::ip::address> get_address(WireReader& r, bool scoped = true) {
    uint8_t family = r.u8();
    if (family == 4) {
        asio::ip::address_v4::bytes_type b{};
        for (auto& x : b) x = r.u8();
        return asio::ip::address_v4(b);
    }
    if (family == 6) {
        asio::ip::address_v6::bytes_type b{};
        for (auto& x : b) x = r.u8();
        return asio::ip::address_v6(b, scoped ? r.u32() : 0);
    }
    return std::nullopt;
}

}  // namespace

SearchKeys SearchKeys::fresh() {
    // sodium_init returns 1 when the library is already running, so only a negative result is a
    // failure.
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
    SearchKeys k;
    crypto_box_keypair(k.public_key.data(), k.secret_key.data());
    return k;
}

// Mixes the instance id, then the address, then the port. Order and byte layout are part of the
// result, so programs that compare tags must agree on both.
uint32_t answer_tag(const Guid& instance, const asio::ip::udp::endpoint& from) {
    uint32_t h = 2166136261u;  // FNV-1a
    auto mix = [&](std::span<const uint8_t> bytes) {
        for (uint8_t b : bytes) h = (h ^ b) * 16777619u;
    };
    mix(instance.bytes);
    // An IPv4 address seen through an IPv6 socket arrives in mapped form; unmapping it mixes 4
    // bytes instead of 16, so both views of one sender give the same tag.
    auto a = from.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    if (a.is_v4())
        mix(a.to_v4().to_bytes());
    else
        mix(a.to_v6().to_bytes());
    // Low byte first whatever the machine's own order: port 258 mixes 2, then 1.
    const uint8_t port[2] = {uint8_t(from.port()), uint8_t(from.port() >> 8)};
    mix(port);
    return h;
}

std::vector<uint8_t> encode_request(const SearchRequest& m) {
    WireWriter w;
    put_header(w, kRequest);
    put_request(w, m);
    put_heard(w, m.heard);
    // decode_request accepts exactly this size. It must stay large enough for the header, the
    // fields and a full heard list, because resize would cut off whatever lies beyond it.
    w.out().resize(kSearchRequestBytes);  // zero padding
    return std::move(w.out());
}

std::optional<SearchRequest> decode_request(std::span<const uint8_t> in) {
    if (in.size() != kSearchRequestBytes) return std::nullopt;
    WireReader r(in);
    if (!get_header(r, kRequest)) return std::nullopt;
    SearchRequest m = get_request(r);
    if (!r.ok()) return std::nullopt;
    // Read after the r.ok() test, so an unusable list costs only the list and the request still
    // counts.
    m.heard = get_heard(r);
    return m;
}

std::vector<uint8_t> encode_forwarded(const ForwardedRequest& m) {
    WireWriter w;
    put_header(w, kForwarded);
    put_request(w, m.request);
    put_address(w, m.searcher.address());
    w.u16(m.searcher.port());
    w.u16(m.request_bytes);
    put_address(w, m.asked);
    put_heard(w, m.request.heard);
    return std::move(w.out());
}

std::optional<ForwardedRequest> decode_forwarded(std::span<const uint8_t> in) {
    WireReader r(in);
    if (!get_header(r, kForwarded)) return std::nullopt;
    ForwardedRequest m;
    m.request = get_request(r);
    auto address = get_address(r);
    if (!address) return std::nullopt;
    m.searcher = asio::ip::udp::endpoint(*address, r.u16());
    m.request_bytes = r.u16();
    // A copy that ends after request_bytes is accepted too; asked and heard then stay as
    // constructed.
    if (r.ok() && !r.at_end()) {  // a copy that also says what was asked and heard
        auto asked = get_address(r);
        if (!asked) return std::nullopt;
        m.asked = *asked;
        const size_t n = r.left();
        m.request.heard = get_heard(r);
        // n covers the count byte and the tags, so three tags need exactly 13 bytes. When
        // get_heard refuses a count, the tag bytes left over fail this test.
        if (n != 1 + 4 * m.request.heard.size()) return std::nullopt;
    }
    if (!r.at_end() || m.searcher.port() == 0) return std::nullopt;
    return m;
}

std::vector<uint8_t> encode_reply(const SearchReply& m, const SearchKey& to) {
    WireWriter body;
    body.guid(m.application);
    body.u32(m.nonce);
    body.guid(m.instance);
    body.u32(m.flags);
    body.u32(m.max_players);
    body.u32(m.current_players);
    body.u16(m.port);
    body.str(m.name.size() > kMaxNameBytes ? m.name.substr(0, kMaxNameBytes) : m.name);
    if (!m.addresses.empty()) {
        // As many as fit in the largest reply's room.
        const size_t room = kMaxReplyBytes - 6 - crypto_box_SEALBYTES;
        // Built apart from body because the count goes in front and is known only after the loop.
        WireWriter list;
        uint8_t n = 0;
        for (const auto& a : m.addresses) {
            // Family byte, address and port: 7 bytes for IPv4, 19 for IPv6 without its scope. The
            // 1 added in the test below is the count byte.
            const size_t entry = 1 + (a.address().is_v4() ? 4 : 16) + 2;
            if (n == kMaxReplyAddresses || a.port() == 0 ||
                body.out().size() + 1 + list.out().size() + entry > room)
                break;
            put_address(list, a.address(), false);
            list.u16(a.port());
            ++n;
        }
        // With no entry taken this is still written as 0, a one-byte tail that decode_reply reads
        // as an empty list.
        body.u8(n);
        body.bytes(list.out());
    } else if (m.external_port != 0) {
        // Four address bytes and two port bytes, with no count or family in front; decode_reply
        // knows this form by its length of 6.
        body.bytes(m.external.to_bytes());
        body.u16(m.external_port);
    }
    WireWriter w;
    put_header(w, kReply);
    auto& out = w.out();
    size_t at = out.size();
    // The header stays readable, and the sealed text needs crypto_box_SEALBYTES more than the
    // body. If sealing fails, the caller gets an empty vector and has nothing to send.
    out.resize(at + crypto_box_SEALBYTES + body.out().size());
    if (crypto_box_seal(out.data() + at, body.out().data(), body.out().size(), to.data()) != 0)
        return {};
    return std::move(out);
}

std::optional<SearchReply> decode_reply(std::span<const uint8_t> in, const SearchKeys& keys) {
    WireReader head(in);
    if (!get_header(head, kReply)) return std::nullopt;
    constexpr size_t kHeader = sizeof kMagic + 2;
    // The lower bound keeps the subtraction for length from wrapping below zero; the upper bound
    // keeps the opened body inside its fixed buffer.
    if (in.size() < kHeader + crypto_box_SEALBYTES || in.size() > kMaxDatagramBytes)
        return std::nullopt;
    std::array<uint8_t, kMaxDatagramBytes> opened;
    const size_t length = in.size() - kHeader - crypto_box_SEALBYTES;
    // Fails when the body was sealed to another key or changed on the way.
    if (crypto_box_seal_open(opened.data(), in.data() + kHeader, in.size() - kHeader,
                             keys.public_key.data(), keys.secret_key.data()) != 0)
        return std::nullopt;
    // Limited to length because the rest of the buffer was never written.
    WireReader r(std::span(opened.data(), length));
    SearchReply m;
    m.application = r.guid();
    m.nonce = r.u32();
    m.instance = r.guid();
    m.flags = r.u32();
    m.max_players = r.u32();
    m.current_players = r.u32();
    m.port = r.u16();
    m.name = r.str(kMaxNameBytes);
    // Either form: the external address alone takes 6 bytes, which no list does (1 + 7a + 19b).
    if (r.left() == 6) {
        asio::ip::address_v4::bytes_type b{};
        for (auto& x : b) x = r.u8();
        m.external = asio::ip::address_v4(b);
        m.external_port = r.u16();
        if (m.external_port == 0) return std::nullopt;
    } else if (r.left() > 0) {
        const size_t n = r.u8();
        if (n > kMaxReplyAddresses) return std::nullopt;
        for (size_t i = 0; i < n && r.ok(); ++i) {
            auto a = get_address(r, false);
            const uint16_t port = r.u16();
            if (!a || port == 0) return std::nullopt;
            m.addresses.emplace_back(*a, port);
        }
    }
    // Bytes left over refuse the whole reply, and so does port 0, which nobody could connect to.
    if (!r.at_end() || m.port == 0) return std::nullopt;
    return m;
}

// Takes "host", "host:80", "[a::b]", "[a::b]:80" or a bare "a::b". The host is only split off, not
// resolved or checked as an address; without a port in the text, hp.port stays as constructed.
std::optional<HostPort> parse_host_port(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    HostPort hp;
    std::string_view port_text;
    bool has_port = false;
    if (text.front() == '[') {
        size_t close = text.find(']');
        // A close of 1 means "[]", a host with no characters.
        if (close == std::string_view::npos || close == 1) return std::nullopt;
        hp.host = std::string(text.substr(1, close - 1));
        std::string_view after = text.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port_text = after.substr(1);
            has_port = true;
        }
    } else {
        // Only a single colon splits host from port: "a:80" gives "a" and 80, while "a::b" is kept
        // whole.
        size_t colon = text.find(':');
        if (colon != std::string_view::npos &&
            text.find(':', colon + 1) == std::string_view::npos) {
            hp.host = std::string(text.substr(0, colon));
            port_text = text.substr(colon + 1);
            has_port = true;
        } else {
            hp.host = std::string(text);  // a bare IPv6 address has several colons
        }
        if (hp.host.empty()) return std::nullopt;
    }
    if (hp.host.find_first_of(" \t[]") != std::string::npos) return std::nullopt;
    if (has_port) {
        unsigned value = 0;
        auto [end, ec] =
            std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        // The number must use up all the text, so "80x" is refused. "host:" fails as well, since
        // from_chars finds no digits, and a value too large for unsigned sets ec.
        if (ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 ||
            value > 65535)
            return std::nullopt;
        hp.port = static_cast<uint16_t>(value);
    }
    return hp;
}

}  // namespace net
