#pragma once
// Session search datagrams (UDP) and the parsing of the address the user names; pure functions.
#include <sodium.h>

#include <array>
#include <asio.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "guid.h"
#include "timings.h"

namespace net {

// A searcher's ephemeral key pair (X25519): the request carries the public half, and every
// reply is sealed to it, so that only the searcher reads what the hosts answer.
using SearchKey = std::array<uint8_t, crypto_box_PUBLICKEYBYTES>;
struct SearchKeys {
    SearchKey public_key{};
    std::array<uint8_t, crypto_box_SECRETKEYBYTES> secret_key{};
    static SearchKeys fresh();
};

struct SearchRequest {
    Guid application;
    uint32_t nonce = 0;  // echoed in the reply, so replies to other searches are ignored
    // Sent to one address rather than a broadcast or group: of the copies on that machine,
    // which share the port, only one receives it and passes it on to the others.
    bool direct = false;
    SearchKey reply_key{};  // what the replies are sealed to
    // The answers this search has heard already (answer_tag of each): they are not sent again
    // for its repeats, so a search gets each session's reply once, and a repeat still brings
    // the ones that were lost. Carried in the request's padding, which older hosts ignore.
    std::vector<uint32_t> heard;
    // The searcher reads a reply that lists every address of the host (a flag older hosts
    // ignore; they answer in the older form, which every searcher reads).
    bool lists_addresses = false;
};
// As many tags as the padding holds (after the request's 59 bytes and the count); a search that
// heard more lists the first ones.
constexpr size_t kMaxHeardTags = (kSearchRequestBytes - 60) / 4;
// An answer's tag in the list of those heard: a hash of the session's instance and the address
// and port it came from, so that someone else answering in a session's name never silences
// the session itself.
uint32_t answer_tag(const Guid& instance, const asio::ip::udp::endpoint& from);

// A direct request as one copy passes it on to the others on its machine (loopback only).
struct ForwardedRequest {
    SearchRequest request;
    asio::ip::udp::endpoint searcher;  // where the answers go
    uint16_t request_bytes = 0;        // the size of the searcher's datagram
    // The address the searcher asked, which the answers come from (unspecified: any).
    asio::ip::address asked;
};

struct SearchReply {
    Guid application;
    uint32_t nonce = 0;
    Guid instance;
    uint32_t flags = 0;
    uint32_t max_players = 0;
    uint32_t current_players = 0;
    uint16_t port = 0;  // the host's TCP listener
    std::string name;
    // Where the internet reaches the host, when its router forwards a port to it (0: none).
    // Sent after the name, only when there is one and no list of addresses is: replies without
    // it still decode.
    asio::ip::address_v4 external;
    uint16_t external_port = 0;
    // Every address the host is reached at, with its TCP port (the router's public address and
    // forwarded port among them): sent after the name to a searcher that reads it, as many as
    // the reply's bound leaves room for.
    std::vector<asio::ip::tcp::endpoint> addresses;
};
constexpr size_t kMaxReplyAddresses = 8;

constexpr size_t kMaxDatagramBytes = 512;
// The largest reply: its header, the sealed box's key and tag, and the longest name; a list of
// addresses takes no more room than that.
constexpr size_t kMaxReplyBytes =
    6 + crypto_box_SEALBYTES + 16 + 4 + 16 + 3 * 4 + 2 + 2 + kMaxNameBytes + 4 + 2;
static_assert(kMaxReplyBytes <= kSearchRequestBytes && kSearchRequestBytes <= kMaxDatagramBytes);

// A request is padded to kSearchRequestBytes.
std::vector<uint8_t> encode_request(const SearchRequest&);
// Sealed to the searcher's key (libsodium's sealed box); empty when that key is no key.
std::vector<uint8_t> encode_reply(const SearchReply&, const SearchKey& to);
std::vector<uint8_t> encode_forwarded(const ForwardedRequest&);
// nullopt unless the datagram is exactly one well-formed request / reply (one that opens with
// the searcher's keys); a request shorter than kSearchRequestBytes is not one.
std::optional<SearchRequest> decode_request(std::span<const uint8_t>);
std::optional<SearchReply> decode_reply(std::span<const uint8_t>, const SearchKeys& keys);
std::optional<ForwardedRequest> decode_forwarded(std::span<const uint8_t>);

struct HostPort {
    std::string host;  // name or address, without brackets; may carry an IPv6 "%scope"
    std::optional<uint16_t> port;
};
// "host", "host:port", "1.2.3.4:port", "::1", "[::1]", "[v6]:port"; surrounding blanks are
// ignored; nullopt for "" or a malformed text (bad port, unbalanced brackets).
std::optional<HostPort> parse_host_port(std::string_view text);

}  // namespace net
