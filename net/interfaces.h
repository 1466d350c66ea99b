#pragma once
// Where a LAN search goes: the machine's interfaces, read with getifaddrs.
#include <asio.hpp>
#include <vector>

namespace net {

struct LanInterfaces {
    std::vector<asio::ip::address_v4> broadcasts;  // each up IPv4 interface's broadcast address
    std::vector<unsigned> multicast_v6;            // index of each up, multicast-capable interface
};

LanInterfaces lan_interfaces();

}  // namespace net
