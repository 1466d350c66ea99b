#pragma once
// The two providers: what the user picks from, and where each one searches.
#include <asio.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "engine.h"

namespace net {

enum class ProviderKind : uint8_t { none = 0, tcpip = 1, local = 2 };

// In the order shown to the user: TCP/IP, then this computer only.
std::vector<Provider> provider_list();
// The provider a connection blob names; none for anything else.
ProviderKind provider_of(const std::vector<uint8_t>& connection);

// Where a search sends its requests. For TCP/IP, address is the user's answer: a host (with
// an optional port) is asked directly, a blank one searches the LAN (and this machine), or
// this machine only when use_lan is false. Fails for a malformed or unresolvable address.
HResult search_targets(ProviderKind kind, const std::string& address, uint16_t port, bool use_lan,
                       std::vector<asio::ip::udp::endpoint>& out);

}  // namespace net
