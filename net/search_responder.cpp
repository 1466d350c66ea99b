#include "search_responder.h"

#include "interfaces.h"
#include "timings.h"

namespace net {

using asio::ip::udp;

SearchResponder::SearchResponder(asio::io_context& io, Answer answer)
    : answer_(std::move(answer)), v4_(io), v6_(io) {}

bool SearchResponder::open(uint16_t port, bool local_only, bool join_groups) {
    local_only_ = local_only;
    asio::error_code ec;
    // Several engines on one machine share the port; broadcasts and multicasts reach them all.
    v4_.socket.open(udp::v4(), ec);
    if (!ec) v4_.socket.set_option(asio::socket_base::reuse_address(true), ec);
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
    s.socket.async_receive_from(
        asio::buffer(s.buffer), s.from, [this, &s](asio::error_code ec, size_t n) {
            if (ec == asio::error::operation_aborted || !s.socket.is_open()) return;
            if (!ec) {
                auto request = decode_request(std::span(s.buffer.data(), n));
                bool allowed = !local_only_ || s.from.address().is_loopback();
                if (request && allowed) {
                    if (auto reply = answer_(*request)) {
                        asio::error_code send_ec;
                        s.socket.send_to(asio::buffer(encode_reply(*reply)), s.from, 0, send_ec);
                    }
                }
            }
            receive(s);
        });
}

}  // namespace net
