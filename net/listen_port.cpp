/*
 * Gets a TCP acceptor listening on the first port it can have, counting up from the wanted one,
 * and otherwise on one the system picks. A failed attempt closes the acceptor, so that the next
 * can open it again.
 */
#include "listen_port.h"

#include "timings.h"

namespace net {

using asio::ip::tcp;

namespace {

asio::error_code listen_on(tcp::acceptor& acceptor, const tcp::endpoint& at) {
    asio::error_code ec;
    acceptor.open(at.protocol(), ec);
    if (!ec && at.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
    // A port whose last connections linger in TIME_WAIT is free for a new listener.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        asio::error_code ignored;
        acceptor.close(ignored);
    }
    return ec;
}

}  // namespace

asio::error_code open_listener(tcp::acceptor& acceptor, bool loopback_only, uint16_t port) {
    asio::ip::address any = asio::ip::address_v6::any();
    if (loopback_only) {
        any = asio::ip::address_v4::loopback();
    } else {
        tcp::socket probe(acceptor.get_executor());
        asio::error_code ec;
        probe.open(tcp::v6(), ec);
        if (ec) any = asio::ip::address_v4::any();
    }
    asio::error_code ec = asio::error::address_in_use;
    // Adding in 32 bits keeps the port from wrapping round: from 65534 the loop tries 65534 and
    // 65535 at most.
    for (uint16_t n = 0; port != 0 && n < kListenPortTries && uint32_t(port) + n <= 65535; ++n) {
        ec = listen_on(acceptor, tcp::endpoint(any, uint16_t(port + n)));
        // Only a taken or forbidden port moves on to the next; success and other errors end the
        // search here.
        if (ec != asio::error::address_in_use && ec != asio::error::access_denied) return ec;
    }
    return listen_on(acceptor, tcp::endpoint(any, 0));
}

}  // namespace net
