#pragma once
// Answers session searches on the discovery port. Runs on the engine's I/O thread.
// Every copy of this user on a machine shares the port (SO_REUSEPORT, which the kernel grants
// to sockets of one user only, so another user's program cannot take the requests): broadcasts
// and groups reach them all, a request to one address reaches one of them, which passes it on
// to the others over loopback so that every session on the machine answers. Answers go out
// from the address the searcher asked. A reply is never larger than its request, and before
// anything is sealed the replies to one address are rate-limited and all of them share a total,
// so that nobody can use a host as a reflector or keep its core busy sealing.
#include <array>
#include <asio.hpp>
#include <functional>
#include <optional>

#include "discovery.h"
#include "rate_limiter.h"

namespace net {

class SearchResponder {
  public:
    // answer returns the reply to send, or nullopt to stay silent.
    using Answer = std::function<std::optional<SearchReply>(const SearchRequest&)>;
    SearchResponder(asio::io_context& io, Answer answer);
    // local_only: listen for this machine only (requests from loopback addresses); otherwise
    // also on IPv6.
    // join_groups: join the IPv6 search group on the machine's multicast interfaces.
    // True when at least one socket listens.
    bool open(uint16_t port, bool local_only, bool join_groups);
    void close();

  private:
    struct Socket {
        explicit Socket(asio::io_context& io) : socket(io) {}
        asio::ip::udp::socket socket;
        std::array<uint8_t, kMaxDatagramBytes> buffer{};
    };
    void receive(Socket& s);
    void read_all(Socket& s);
    // `asked`: the address the datagram came to (unspecified when unknown).
    void on_datagram(std::span<const uint8_t> datagram, const asio::ip::udp::endpoint& from,
                     const asio::ip::address& asked);
    void reply(const SearchRequest& request, const asio::ip::udp::endpoint& to, size_t limit,
               const asio::ip::address& asked);
    // Sent from `from` when it is one of this machine's addresses, else as routing picks.
    void send_from(Socket& s, std::span<const uint8_t> bytes, const asio::ip::udp::endpoint& to,
                   const asio::ip::address& from);

    Answer answer_;
    bool local_only_ = false;
    uint16_t port_ = 0;
    RateLimiter replies_;   // sealed replies, per searcher's address and in all
    RateLimiter forwards_;  // direct requests passed on to the other copies here
    Socket v4_, v6_;
};

}  // namespace net
