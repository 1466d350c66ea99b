/*
 * Folds the list from getifaddrs, which has an entry per address rather than per interface, into
 * one LinkEntry per interface. read_link_snapshot holds the system's list and frees it once
 * snapshot_from_ifaddrs has copied names, flags and octets out of it.
 */
#include "addrtool/link_reader.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

// Interface names cannot hold ':', so what precedes it names the interface of an alias label.
std::string_view interface_name(const char* label) {
    std::string_view name(label);
    // Without a colon find gives npos and substr takes the whole label; "ppp0:1" gives "ppp0".
    return name.substr(0, name.find(':'));
}

}  // namespace

LinkSnapshot snapshot_from_ifaddrs(const ifaddrs* list) {
    LinkSnapshot snapshot;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr) continue;
        const std::string_view name = interface_name(entry->ifa_name);
        auto link = std::find_if(snapshot.begin(), snapshot.end(),
                                 [&](const LinkEntry& l) { return l.name == name; });
        if (link == snapshot.end()) {
            link = snapshot.insert(snapshot.end(), LinkEntry{std::string(name), 0, std::nullopt});
        }
        link->flags = entry->ifa_flags;
        // ifa_addr can be null for an interface without an address.
        if (!link->ipv4 && entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET) {
            sockaddr_in address;
            std::memcpy(&address, entry->ifa_addr, sizeof address);
            std::array<std::uint8_t, 4> octets;
            // s_addr is in network order, so its bytes come out as the dotted text reads.
            std::memcpy(octets.data(), &address.sin_addr.s_addr, octets.size());
            link->ipv4 = octets;
        }
    }
    return snapshot;
}

LinkSnapshot read_link_snapshot() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    LinkSnapshot snapshot = snapshot_from_ifaddrs(list);
    freeifaddrs(list);
    return snapshot;
}
