/*
 * Walks the system's interface list once and gathers where a LAN search can go: broadcast
 * addresses for IPv4, interface indexes for IPv6. When the list cannot be read, both results are
 * empty and no error is reported.
 */
#include "interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

namespace net {

LanInterfaces lan_interfaces() {
    LanInterfaces out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // An entry may come without an address, so that is tested before its family is read.
        if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        if (i->ifa_addr->sa_family == AF_INET && (i->ifa_flags & IFF_BROADCAST) &&
            i->ifa_broadaddr) {
            auto* sa = reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr);
            auto a = asio::ip::address_v4(ntohl(sa->sin_addr.s_addr));
            if (std::find(out.broadcasts.begin(), out.broadcasts.end(), a) == out.broadcasts.end())
                out.broadcasts.push_back(a);
        } else if (i->ifa_addr->sa_family == AF_INET6 && (i->ifa_flags & IFF_MULTICAST)) {
            unsigned index = if_nametoindex(i->ifa_name);
            // An interface is listed once per address, so its index can turn up repeatedly; 0
            // means the name has no index.
            if (index && std::find(out.multicast_v6.begin(), out.multicast_v6.end(), index) ==
                             out.multicast_v6.end())
                out.multicast_v6.push_back(index);
        }
    }
    freeifaddrs(list);
    return out;
}

}  // namespace net
