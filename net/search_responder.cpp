#include "search_responder.h"

#include "interfaces.h"
#include "timings.h"

namespace net {

using asio::ip::udp;

SearchResponder::SearchResponder(asio::io_context& io, Answer answer)
    : answer_(std::move(answer)),
      replies_(kReplyBurst, kReplyInterval, kMaxRateSources),
      v4_(io),
      v6_(io) {}

bool SearchResponder::open(uint16_t port, bool local_only, bool join_groups) {
    local_only_ = local_only;
    port_ = port;
    asio::error_code ec;
    // Several engines on one machine share the port; broadcasts and multicasts reach them all.
    v4_.socket.open(udp::v4(), ec);
    if (!ec) v4_.socket.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) v4_.socket.set_option(asio::socket_base::broadcast(true), ec);
    if (!ec) v4_.socket.bind(udp::endpoint(udp::v4(), port), ec);
    if (ec) v4_.socket.close(ec);
    if (!local_only) {
        v6_.socket.open(udp::v6(), ec);
        if (!ec) v6_.socket.set_option(asio::ip::v6_only(true), ec);
        if (!ec) v6_.socket.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) v6_.socket.bind(udp::endpoint(udp::v6(), port), ec);
        if (ec) {
            v6_.socket.close(ec);
        } else if (join_groups) {
            auto group = asio::ip::make_address_v6(kDiscoveryGroupV6);
            for (unsigned index : lan_interfaces().multicast_v6) {
                asio::error_code join_ec;
                v6_.socket.set_option(asio::ip::multicast::join_group(group, index), join_ec);
            }
        }
    }
    if (v4_.socket.is_open()) receive(v4_);
    if (v6_.socket.is_open()) receive(v6_);
    return v4_.socket.is_open() || v6_.socket.is_open();
}

void SearchResponder::close() {
    asio::error_code ec;
    v4_.socket.close(ec);
    v6_.socket.close(ec);
}

void SearchResponder::receive(Socket& s) {
    s.socket.async_receive_from(asio::buffer(s.buffer), s.from,
                                [this, &s](asio::error_code ec, size_t n) {
                                    if (ec == asio::error::operation_aborted || !s.socket.is_open())
                                        return;
                                    if (!ec) on_datagram(std::span(s.buffer.data(), n), s.from);
                                    receive(s);
                                });
}

void SearchResponder::on_datagram(std::span<const uint8_t> datagram, const udp::endpoint& from) {
    const bool from_here = from.address().is_loopback();
    if (auto request = decode_request(datagram)) {
        if (local_only_ && !from_here) return;
        if (!request->direct || !v4_.socket.is_open())
            return reply(*request, from, datagram.size());
        // Only this copy got it: every copy here, this one too, answers what it passes on.
        auto forwarded = encode_forwarded({*request, from, uint16_t(datagram.size())});
        asio::error_code ec;
        v4_.socket.send_to(asio::buffer(forwarded),
                           udp::endpoint(asio::ip::make_address_v4(kLoopbackBroadcast), port_), 0,
                           ec);
        return;
    }
    // Passed on by a copy on this machine: nothing from outside may ask us to answer elsewhere.
    if (!from_here) return;
    if (auto forwarded = decode_forwarded(datagram)) {
        if (local_only_ && !forwarded->searcher.address().is_loopback()) return;
        reply(forwarded->request, forwarded->searcher, forwarded->request_bytes);
    }
}

void SearchResponder::reply(const SearchRequest& request, const udp::endpoint& to, size_t limit) {
    auto& s = to.address().is_v4() ? v4_ : v6_;
    if (!s.socket.is_open()) return;
    auto answer = answer_(request);
    if (!answer) return;
    auto bytes = encode_reply(*answer, request.reply_key);
    if (bytes.empty() || bytes.size() > limit) return;
    if (!replies_.allow(to.address().to_string(), std::chrono::steady_clock::now())) return;
    asio::error_code ec;
    s.socket.send_to(asio::buffer(bytes), to, 0, ec);
}

}  // namespace net
