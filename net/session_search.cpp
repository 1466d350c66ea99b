#include "session_search.h"

#include <algorithm>
#include <array>

#include "discovery.h"
#include "interfaces.h"
#include "reach.h"
#include "secure_random.h"
#include "timings.h"

namespace net {

namespace {

using asio::ip::udp;

// The buffer and sender address belong to the pending receive, so each socket has its own pair.
struct SearchSocket {
    explicit SearchSocket(asio::io_context& io) : socket(io) {}
    udp::socket socket;
    std::array<uint8_t, kMaxDatagramBytes> buffer{};
    udp::endpoint from;
};

// A request to one address (not a broadcast or a group) reaches one of the copies there.
bool is_direct(const udp::endpoint& target, const LanInterfaces& lan) {
    auto a = target.address();
    if (a.is_multicast()) return false;
    // IPv6 has no broadcast, so whatever is not multicast names a single address.
    if (!a.is_v4()) return true;
    auto v4 = a.to_v4();
    return v4 != asio::ip::address_v4::broadcast() &&
           v4 != asio::ip::make_address_v4(kLoopbackBroadcast) &&
           std::find(lan.broadcasts.begin(), lan.broadcasts.end(), v4) == lan.broadcasts.end();
}

// The answering address first, then those the host lists that are worth trying.
std::vector<asio::ip::tcp::endpoint> candidates(
    const asio::ip::tcp::endpoint& answered, const std::vector<asio::ip::tcp::endpoint>& listed) {
    std::vector<asio::ip::tcp::endpoint> out{answered};
    for (const auto& l : listed)
        if (is_reachable_address(l.address())) out.push_back(l);
    return out;
}

}  // namespace

SessionSearch::SessionSearch(const Guid& application, std::vector<udp::endpoint> targets,
                             bool available_only, std::vector<udp::endpoint> home)
    : application_(application),
      targets_(std::move(targets)),
      available_only_(available_only),
      home_(std::move(home)) {}

HResult SessionSearch::run(uint32_t timeout_ms,
                           const std::function<bool(const SessionDesc&)>& found) {
    const bool until_quiet = timeout_ms == 0;
    const auto timeout =
        until_quiet ? kSearchDefaultTimeout : std::chrono::milliseconds(timeout_ms);
    asio::io_context io;
    SearchSocket v4(io), v6(io);
    asio::error_code ec;
    bool want_v4 = false, want_v6 = false;
    for (const auto& t : targets_) (t.address().is_v4() ? want_v4 : want_v6) = true;
    for (const auto& t : home_) (t.address().is_v4() ? want_v4 : want_v6) = true;
    if (want_v4) {
        v4.socket.open(udp::v4(), ec);
        if (!ec) v4.socket.set_option(asio::socket_base::broadcast(true), ec);
        if (!ec) v4.socket.bind(udp::endpoint(udp::v4(), 0), ec);
        if (ec) v4.socket.close(ec);
    }
    if (want_v6) {
        v6.socket.open(udp::v6(), ec);
        if (!ec) v6.socket.set_option(asio::ip::v6_only(true), ec);
        if (!ec) v6.socket.bind(udp::endpoint(udp::v6(), 0), ec);
        if (ec) v6.socket.close(ec);
    }
    if (!v4.socket.is_open() && !v6.socket.is_open()) return DPERR_GENERIC;

    // Keys of this search only: what its answers say is for this searcher alone.
    const auto keys = SearchKeys::fresh();
    SearchRequest request{
        application_, static_cast<uint32_t>(SecureRandom{}()), false, keys.public_key, {}, true};
    const auto lan = lan_interfaces();
    // Every session on a named machine is asked at once, by the one request passed on there:
    // their answers come together.
    const bool named = std::all_of(targets_.begin(), targets_.end(),
                                   [&](const udp::endpoint& t) { return is_direct(t, lan); });
    const auto quiet_for = named ? kSearchSettle : kSearchQuiet;
    // An answer counts from a machine that was asked: the very address and port of a named one,
    // the discovery port of a broadcast or group; anything else on this machine or the LAN
    // could answer in its name.
    auto from_one_of = [&](const std::vector<udp::endpoint>& targets, udp::endpoint from) {
        auto a = from.address();
        if (a.is_v6() && a.to_v6().is_v4_mapped())
            from.address(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()));
        return std::any_of(targets.begin(), targets.end(), [&](const udp::endpoint& t) {
            return is_direct(t, lan) ? t == from : t.port() == from.port();
        });
    };
    // From home, only a host that is where the user named.
    auto named_address = [&](const SearchReply& r) {
        return std::any_of(r.addresses.begin(), r.addresses.end(), [&](const auto& listed) {
            return std::any_of(targets_.begin(), targets_.end(), [&](const udp::endpoint& t) {
                return t.address() == listed.address();
            });
        });
    };
    answered_.clear();
    bool stopped = false;
    bool sent_any = false;
    asio::steady_timer quiet(io);

    std::function<void(SearchSocket&)> receive = [&](SearchSocket& s) {
        s.socket.async_receive_from(
            asio::buffer(s.buffer), s.from, [&](asio::error_code error, size_t n) {
                if (error == asio::error::operation_aborted || stopped) return;
                const bool asked = !error && from_one_of(targets_, s.from);
                auto reply = asked || (!error && from_one_of(home_, s.from))
                                 ? decode_reply(std::span(s.buffer.data(), n), keys)
                                 : std::nullopt;
                if (reply && (reply->application != application_ || reply->nonce != request.nonce ||
                              (!asked && !named_address(*reply))))
                    reply.reset();
                auto a = s.from.address();
                if (a.is_v6() && a.to_v6().is_v4_mapped())
                    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
                // Heard, listed or not: it need not come again.
                if (reply) {
                    const uint32_t tag =
                        answer_tag(reply->instance, udp::endpoint(a, s.from.port()));
                    if (std::find(request.heard.begin(), request.heard.end(), tag) ==
                        request.heard.end())
                        request.heard.push_back(tag);
                }
                bool full = reply && reply->max_players != 0 &&
                            reply->current_players >= reply->max_players;
                if (reply && !(available_only_ && full)) {
                    // Reached through the host's router: its forwarded port, which may differ
                    // from the one the host listens on.
                    bool through_router =
                        reply->external_port != 0 && a.is_v4() && a.to_v4() == reply->external;
                    asio::ip::tcp::endpoint host(
                        a, through_router ? reply->external_port : reply->port);
                    for (const auto& listed : reply->addresses)
                        if (listed.address() == a) host = listed;
                    auto it = std::find_if(
                        answered_.begin(), answered_.end(),
                        [&](const Answered& x) { return x.instance == reply->instance; });
                    const bool known = it != answered_.end();
                    if (!known) it = answered_.insert(answered_.end(), {reply->instance, {}, {}});
                    // Every address the host gives, and the one it answered from, in the order
                    // a join tries them: kept for the join.
                    auto& hosts = it->hosts;
                    for (const auto& h : candidates(host, reply->addresses))
                        if (hosts.size() < kMaxHostsPerSession &&
                            std::find(hosts.begin(), hosts.end(), h) == hosts.end())
                            hosts.push_back(h);
                    if (std::find(it->answering.begin(), it->answering.end(), a) ==
                        it->answering.end())
                        it->answering.push_back(a);
                    order_for_joining(hosts, it->answering, lan);
                    if (!known) {
                        SessionDesc d;
                        d.flags = reply->flags;
                        d.instance = reply->instance;
                        d.application = reply->application;
                        d.max_players = reply->max_players;
                        d.current_players = reply->current_players;
                        d.name = reply->name;
                        d.host_address = hosts.front().address().to_string();
                        d.host_port = hosts.front().port();
                        if (!found(d)) {
                            stopped = true;
                            io.stop();
                            return;
                        }
                        if (until_quiet) {
                            quiet.expires_after(quiet_for);  // cancels the previous wait
                            quiet.async_wait([&](asio::error_code e) {
                                if (!e) io.stop();
                            });
                        }
                    }
                }
                receive(s);
            });
    };
    if (v4.socket.is_open()) receive(v4);
    if (v6.socket.is_open()) receive(v6);

    asio::steady_timer repeat(io);
    std::function<void()> send_all = [&] {
        // Each repeat lists the sessions heard so far, which then answer it no more.
        request.direct = false;
        const auto datagram = encode_request(request);
        request.direct = true;
        const auto direct_datagram = encode_request(request);
        for (const auto* list : {&targets_, &home_})
            for (const auto& t : *list) {
                auto& s = t.address().is_v4() ? v4 : v6;
                if (!s.socket.is_open()) continue;
                asio::error_code e;
                s.socket.send_to(asio::buffer(is_direct(t, lan) ? direct_datagram : datagram), t, 0,
                                 e);
                if (!e && list == &targets_) sent_any = true;
            }
        repeat.expires_after(kSearchRepeat);
        repeat.async_wait([&](asio::error_code e) {
            if (!e && !stopped) send_all();
        });
    };
    send_all();
    if (!sent_any) return DPERR_NOCONNECTION;
    io.run_for(timeout);
    return stopped ? DPERR_USERCANCEL : DP_OK;
}

}  // namespace net
