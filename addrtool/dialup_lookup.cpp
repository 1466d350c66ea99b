/*
 * Narrows a snapshot down to the single usable point-to-point link and turns its IPv4 octets into
 * text. tick_text asks ppp_ip_address, which asks find_ras_connection; an empty string stands for
 * every kind of miss until tick_text replaces it with the failure text. No state is kept between
 * calls.
 */
#include "addrtool/dialup_lookup.h"

#include <net/if.h>

namespace {

bool is_active_dialup(const LinkEntry& link) {
    constexpr unsigned needed = IFF_POINTOPOINT | IFF_UP | IFF_RUNNING;
    return (link.flags & needed) == needed && !(link.flags & IFF_LOOPBACK);
}

}  // namespace

std::optional<LinkEntry> find_ras_connection(const LinkSnapshot& snapshot) {
    std::optional<LinkEntry> found;
    for (const LinkEntry& link : snapshot) {
        if (!is_active_dialup(link)) continue;
        // Two active links leave it open which address the user wants: report none.
        if (found) return std::nullopt;
        found = link;
    }
    return found;
}

std::string ppp_ip_address(const LinkSnapshot& snapshot) {
    const std::optional<LinkEntry> link = find_ras_connection(snapshot);
    // A link can be active and still have no IPv4 address.
    if (!link || !link->ipv4) return {};
    const auto& octets = *link->ipv4;
    std::string text;
    for (std::size_t i = 0; i < octets.size(); ++i) {
        if (i > 0) text += '.';
        text += std::to_string(octets[i]);
    }
    return text;
}

std::string tick_text(const LinkSnapshot& snapshot) {
    std::string text = ppp_ip_address(snapshot);
    return text.empty() ? std::string(failure_text) : text;
}
