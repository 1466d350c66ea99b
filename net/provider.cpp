/*
 * Turns a provider choice into a connection blob and back, and a choice plus a typed address into
 * the endpoints a search asks. Blobs are built in one place and recognised by comparing them with
 * freshly built ones. Targets are decided in order: the local provider, a named host, rejection of
 * other text, then the LAN and this machine.
 */
#include "provider.h"

#include "discovery.h"
#include "interfaces.h"
#include "timings.h"

namespace net {

namespace {

using asio::ip::udp;

constexpr uint8_t kConnectionMagic[4] = {'Q', 'L', 'N', 'P'};

// Five bytes: the magic, then the kind, so the TCP/IP blob ends in 1 and the local one in 2.
std::vector<uint8_t> connection_of(ProviderKind kind) {
    std::vector<uint8_t> c(std::begin(kConnectionMagic), std::end(kConnectionMagic));
    c.push_back(static_cast<uint8_t>(kind));
    return c;
}

}  // namespace

std::vector<Provider> provider_list() {
    return {
        {connection_of(ProviderKind::tcpip), "TCP/IP (LAN・インターネット)"},
        {connection_of(ProviderKind::local), "このコンピュータ内 (ローカル)"},
    };
}

ProviderKind provider_of(const std::vector<uint8_t>& connection) {
    for (auto kind : {ProviderKind::tcpip, ProviderKind::local})
        if (connection == connection_of(kind)) return kind;
    return ProviderKind::none;
}

// Appends to out without clearing it first.
HResult search_targets(ProviderKind kind, const std::string& address, uint16_t port, bool use_lan,
                       std::vector<udp::endpoint>& out) {
    if (kind == ProviderKind::local) {
        out.emplace_back(asio::ip::make_address_v4(kLoopbackBroadcast), port);
        return DP_OK;
    }
    if (auto named = parse_host_port(address)) {
        asio::io_context io;
        udp::resolver resolver(io);
        asio::error_code ec;
        // Blocks until the name is resolved. A typed port wins over the default, and every address
        // found becomes a target.
        auto found = resolver.resolve(named->host, std::to_string(named->port.value_or(port)),
                                      asio::ip::resolver_base::numeric_service, ec);
        if (ec || found.empty()) return DPERR_NOCONNECTION;
        for (const auto& e : found) out.push_back(e.endpoint());
        return DP_OK;
    }
    if (address.find_first_not_of(" \t") != std::string::npos)
        return DPERR_INVALIDPARAMS;  // not blank, and not an address either
    if (use_lan) {
        auto lan = lan_interfaces();
        out.emplace_back(asio::ip::address_v4::broadcast(), port);
        for (const auto& b : lan.broadcasts) out.emplace_back(b, port);
        auto group = asio::ip::make_address_v6(kDiscoveryGroupV6);
        // The scope id picks the interface to send through, so the group needs one endpoint for
        // each.
        for (unsigned index : lan.multicast_v6) {
            auto scoped = group;
            scoped.scope_id(index);
            out.emplace_back(scoped, port);
        }
    }
    // Copies on this machine too: IPv6 loopback has no multicast, so it is asked directly.
    out.emplace_back(asio::ip::make_address_v4(kLoopbackBroadcast), port);
    out.emplace_back(asio::ip::address_v6::loopback(), port);
    return DP_OK;
}

}  // namespace net
