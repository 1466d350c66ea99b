/*
 * Lists the addresses at which this machine can be reached, and sorts a host's addresses for a
 * joiner. Listing passes the router's mapping and then the LAN's own addresses through one filter
 * that drops unusable and repeated ones. Sorting gives each endpoint a rank from 0 to 3, using the
 * same tests for public and global addresses as the listing.
 */
#include "reach.h"

#include <algorithm>

namespace net {

namespace {

asio::ip::address unmapped(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
}

bool same_network(const asio::ip::address& a, const OwnAddress& own) {
    if (a.is_v4() != own.address.is_v4()) return false;
    if (a.is_v4()) {
        const unsigned bits = std::min(own.prefix, 32u);
        // A prefix of 24 gives 0xffffff00. Zero is handled apart because shifting a 32-bit value
        // by 32 is undefined.
        const uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
        return (a.to_v4().to_uint() & mask) == (own.address.to_v4().to_uint() & mask);
    }
    // A link-local address is on no network of ours that another machine shares by prefix.
    if (a.to_v6().is_link_local() || own.address.to_v6().is_link_local()) return false;
    const auto x = a.to_v6().to_bytes(), y = own.address.to_v6().to_bytes();
    const unsigned bits = std::min(own.prefix, 128u);
    // Compares bit by bit from the top: with a prefix of 64, the first 8 bytes must match and the
    // rest are ignored.
    for (unsigned i = 0; i < bits; ++i) {
        const uint8_t bit = uint8_t(0x80 >> (i % 8));
        if ((x[i / 8] & bit) != (y[i / 8] & bit)) return false;
    }
    return true;
}

// Global unicast (2000::/3): routed by the internet, without a router in between that masquerades.
bool is_global_v6(const asio::ip::address& a) {
    return a.is_v6() && (a.to_v6().to_bytes()[0] & 0xe0) == 0x20;
}

}  // namespace

bool is_reachable_address(const asio::ip::address& a) {
    if (a.is_unspecified() || a.is_loopback() || a.is_multicast()) return false;
    if (a.is_v4()) return a.to_v4() != asio::ip::address_v4::broadcast();
    return !a.to_v6().is_link_local() && !a.to_v6().is_v4_mapped();
}

std::vector<ReachableAt> reachable_at(const LanInterfaces& lan, uint16_t udp_port,
                                      uint16_t tcp_port,
                                      const std::optional<PortMapping>& mapping) {
    std::vector<ReachableAt> out;
    if (tcp_port == 0) return out;  // not listening: reached nowhere
    // The first entry for an address wins, so when the router's external address is also one of
    // our own, the forwarded ports are the ones kept.
    auto add = [&](const ReachableAt& r) {
        if (r.udp_port == 0 || r.tcp_port == 0 || !is_reachable_address(r.address)) return;
        auto same = [&](const ReachableAt& x) { return x.address == r.address; };
        if (std::none_of(out.begin(), out.end(), same)) out.push_back(r);
    };
    if (mapping) add({mapping->external, mapping->udp_port, mapping->tcp_port});
    // What the internet routes to first, then the LAN's.
    for (bool global : {true, false})
        for (const auto& own : lan.addresses) {
            auto a = own.address;
            if (a.is_v6()) a = asio::ip::address_v6(a.to_v6().to_bytes());  // no scope elsewhere
            const bool routed = a.is_v4() ? is_public(a.to_v4()) : is_global_v6(a);
            if (routed == global) add({a, udp_port, tcp_port});
        }
    return out;
}

std::string host_box_text(const ReachableAt& r, uint16_t default_port) {
    const std::string address = r.address.to_string();
    if (r.udp_port == default_port) return address;
    const std::string port = std::to_string(r.udp_port);
    // The brackets keep the port's colon apart from those inside an IPv6 address.
    return r.address.is_v6() ? "[" + address + "]:" + port : address + ":" + port;
}

void order_for_joining(std::vector<asio::ip::tcp::endpoint>& hosts,
                       const std::vector<asio::ip::address>& answered, const LanInterfaces& lan) {
    const bool global_v6 = std::any_of(lan.addresses.begin(), lan.addresses.end(),
                                       [](const OwnAddress& o) { return is_global_v6(o.address); });
    auto rank = [&](const asio::ip::tcp::endpoint& e) {
        const auto a = unmapped(e.address());
        if (std::any_of(lan.addresses.begin(), lan.addresses.end(),
                        [&](const OwnAddress& o) { return same_network(a, o); }))
            return 0;
        if (std::any_of(answered.begin(), answered.end(),
                        [&](const asio::ip::address& x) { return unmapped(x) == a; }))
            return 1;
        if (a.is_v4() ? is_public(a.to_v4()) : global_v6 && is_global_v6(a)) return 2;
        return 3;
    };
    std::stable_sort(hosts.begin(), hosts.end(),
                     [&](const auto& x, const auto& y) { return rank(x) < rank(y); });
}

}  // namespace net
