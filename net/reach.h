#pragma once
// Every address a player can be reached at, and the order in which a joiner tries a host's.
// A host at home is reached from its own network by its LAN address, from the internet by its
// router's public address and the port the router forwards, and over IPv6 by its global
// address; a joiner that knows them all tries the likeliest first and takes the first that
// answers.
#include <asio.hpp>
#include <optional>
#include <string>
#include <vector>

#include "interfaces.h"
#include "port_mapper.h"

namespace net {

// One place where this player can be reached: the search (UDP) port and the links' (TCP) port
// at one address.
struct ReachableAt {
    asio::ip::address address;
    uint16_t udp_port = 0;
    uint16_t tcp_port = 0;
    bool operator==(const ReachableAt&) const = default;
};

// An address worth giving to someone elsewhere: not loopback, unspecified, multicast, IPv6
// link-local (which names no interface elsewhere) or IPv4-mapped.
bool is_reachable_address(const asio::ip::address& a);

// Where this machine's player is reached, what friends elsewhere should use first: the router's
// public address with the ports it forwards (when a mapping is held), then each address of `lan`
// worth giving, with our own ports: those the internet routes to (public IPv4, global IPv6)
// before the LAN's.
std::vector<ReachableAt> reachable_at(const LanInterfaces& lan, uint16_t udp_port,
                                      uint16_t tcp_port, const std::optional<PortMapping>& mapping);

// What a friend types into the host box to find this place at `r`: the address alone when the
// search port is `default_port`, else "address:port" or "[v6address]:port".
std::string host_box_text(const ReachableAt& r, uint16_t default_port);

// Sorts a host's addresses into the order a joiner on `lan` tries them: those on one of its
// own networks first, then those in `answered` (whose answers the joiner heard), then those
// the internet routes to (public IPv4; global IPv6 when the joiner has a global address of its
// own), then the rest. Within each rank the order given is kept.
void order_for_joining(std::vector<asio::ip::tcp::endpoint>& hosts,
                       const std::vector<asio::ip::address>& answered, const LanInterfaces& lan);

}  // namespace net
