#pragma once
// Session search datagrams (UDP) and the parsing of the address the user names; pure functions.
#include <asio.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "guid.h"

namespace net {

struct SearchRequest {
    Guid application;
    uint32_t nonce = 0;  // echoed in the reply, so replies to other searches are ignored
    // Sent to one address rather than a broadcast or group: of the copies on that machine,
    // which share the port, only one receives it and passes it on to the others.
    bool direct = false;
};

// A direct request as one copy passes it on to the others on its machine (loopback only).
struct ForwardedRequest {
    SearchRequest request;
    asio::ip::udp::endpoint searcher;  // where the answers go
    uint16_t request_bytes = 0;        // the size of the searcher's datagram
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
    // Sent after the name, only when there is one: replies without it still decode.
    asio::ip::address_v4 external;
    uint16_t external_port = 0;
};

constexpr size_t kMaxDatagramBytes = 512;

// A request is padded to kSearchRequestBytes.
std::vector<uint8_t> encode_request(const SearchRequest&);
std::vector<uint8_t> encode_reply(const SearchReply&);
std::vector<uint8_t> encode_forwarded(const ForwardedRequest&);
// nullopt unless the datagram is exactly one well-formed request / reply; a request shorter
// than kSearchRequestBytes is not one.
std::optional<SearchRequest> decode_request(std::span<const uint8_t>);
std::optional<SearchReply> decode_reply(std::span<const uint8_t>);
std::optional<ForwardedRequest> decode_forwarded(std::span<const uint8_t>);

struct HostPort {
    std::string host;  // name or address, without brackets; may carry an IPv6 "%scope"
    std::optional<uint16_t> port;
};
// "host", "host:port", "1.2.3.4:port", "::1", "[::1]", "[v6]:port"; surrounding blanks are
// ignored; nullopt for "" or a malformed text (bad port, unbalanced brackets).
std::optional<HostPort> parse_host_port(std::string_view text);

}  // namespace net
