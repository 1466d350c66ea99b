#pragma once
// The TCP listener of a player: one known port, so that one firewall rule (TCP and UDP on the
// discovery port's number) covers a host.
#include <asio.hpp>
#include <cstdint>

namespace net {

// Opens `acceptor` listening on `port`, or when that is taken on the next free one
// (kListenPortTries in all), else on any free port; port 0 takes any free port at once.
// loopback_only: 127.0.0.1 alone (this computer's provider); otherwise one dual-stack listener,
// or IPv4 alone on a machine without IPv6.
asio::error_code open_listener(asio::ip::tcp::acceptor& acceptor, bool loopback_only,
                               uint16_t port);

}  // namespace net
