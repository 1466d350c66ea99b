#pragma once
// Where a LAN search goes, and the networks this machine is on: its interfaces, read with
// getifaddrs.
#include <asio.hpp>
#include <vector>

namespace net {

// One address of an up interface, with the length of its network's prefix.
struct OwnAddress {
    asio::ip::address address;
    unsigned prefix = 0;
};

struct LanInterfaces {
    std::vector<asio::ip::address_v4> broadcasts;  // each up IPv4 interface's broadcast address
    std::vector<unsigned> multicast_v6;            // index of each up, multicast-capable interface
    std::vector<OwnAddress> addresses;             // of up interfaces but loopback
};

LanInterfaces lan_interfaces();

}  // namespace net
