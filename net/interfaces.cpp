/*
 * Reads the system's interface list once and sorts it into own addresses, IPv4 broadcast targets
 * and IPv6 multicast indexes. The list has an entry per address, so one interface can turn up
 * several times: targets and indexes are kept once each. When the list cannot be read, the result
 * is empty.
 */
#include "interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <span>

namespace net {

namespace {

// Counts set bits, which equals the prefix length because a netmask's ones are contiguous: ff ff
// ff ff ff ff ff ff and then zeros gives 64.
unsigned prefix_of(std::span<const uint8_t> mask) {
    unsigned n = 0;
    for (uint8_t b : mask) n += static_cast<unsigned>(std::popcount(b));
    return n;
}

std::optional<OwnAddress> own_address(const ifaddrs& i) {
    if (i.ifa_addr->sa_family == AF_INET) {
        auto* sa = reinterpret_cast<const sockaddr_in*>(i.ifa_addr);
        // Without a netmask the prefix stays 32, a network of this address alone.
        OwnAddress own{asio::ip::address_v4(ntohl(sa->sin_addr.s_addr)), 32};
        if (i.ifa_netmask) {
            auto* m = reinterpret_cast<const sockaddr_in*>(i.ifa_netmask);
            // The number of set bits does not depend on byte order, so no ntohl is needed.
            own.prefix = static_cast<unsigned>(std::popcount(m->sin_addr.s_addr));
        }
        return own;
    }
    if (i.ifa_addr->sa_family == AF_INET6) {
        auto* sa = reinterpret_cast<const sockaddr_in6*>(i.ifa_addr);
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &sa->sin6_addr, b.size());
        // The scope id ties a link-local address to its interface.
        OwnAddress own{asio::ip::address_v6(b, sa->sin6_scope_id), 128};
        if (i.ifa_netmask) {
            auto* m = reinterpret_cast<const sockaddr_in6*>(i.ifa_netmask);
            own.prefix = prefix_of(std::span(m->sin6_addr.s6_addr));
        }
        return own;
    }
    return std::nullopt;
}

}  // namespace

LanInterfaces lan_interfaces() {
    LanInterfaces out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // An entry may have no address; this test must precede own_address, which dereferences it.
        if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        if (auto own = own_address(*i)) out.addresses.push_back(*own);
        if (i->ifa_addr->sa_family == AF_INET && (i->ifa_flags & IFF_BROADCAST) &&
            i->ifa_broadaddr) {
            auto* sa = reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr);
            auto a = asio::ip::address_v4(ntohl(sa->sin_addr.s_addr));
            if (std::find(out.broadcasts.begin(), out.broadcasts.end(), a) == out.broadcasts.end())
                out.broadcasts.push_back(a);
        } else if (i->ifa_addr->sa_family == AF_INET6 && (i->ifa_flags & IFF_MULTICAST)) {
            // Zero means the name has no index, as when the interface has gone since the list was
            // read.
            unsigned index = if_nametoindex(i->ifa_name);
            if (index && std::find(out.multicast_v6.begin(), out.multicast_v6.end(), index) ==
                             out.multicast_v6.end())
                out.multicast_v6.push_back(index);
        }
    }
    freeifaddrs(list);
    return out;
}

}  // namespace net
