#pragma once
// Session search datagrams (UDP) and the parsing of the address the user names; pure functions.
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
};

constexpr size_t kMaxDatagramBytes = 512;

std::vector<uint8_t> encode_request(const SearchRequest&);
std::vector<uint8_t> encode_reply(const SearchReply&);
// nullopt unless the datagram is exactly one well-formed request / reply.
std::optional<SearchRequest> decode_request(std::span<const uint8_t>);
std::optional<SearchReply> decode_reply(std::span<const uint8_t>);

struct HostPort {
    std::string host;  // name or address, without brackets; may carry an IPv6 "%scope"
    std::optional<uint16_t> port;
};
// "host", "host:port", "1.2.3.4:port", "::1", "[::1]", "[v6]:port"; surrounding blanks are
// ignored; nullopt for "" or a malformed text (bad port, unbalanced brackets).
std::optional<HostPort> parse_host_port(std::string_view text);

}  // namespace net
