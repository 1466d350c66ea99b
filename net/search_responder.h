#pragma once
// Answers session searches on the discovery port. Runs on the engine's I/O thread.
#include <array>
#include <asio.hpp>
#include <functional>
#include <optional>

#include "discovery.h"

namespace net {

class SearchResponder {
  public:
    // answer returns the reply to send, or nullopt to stay silent.
    using Answer = std::function<std::optional<SearchReply>(const SearchRequest&)>;
    SearchResponder(asio::io_context& io, Answer answer);
    // local_only: listen for this machine only (requests from loopback addresses); otherwise
    // also on IPv6, joined to the search group on every multicast interface.
    // True when at least one socket listens.
    // join_groups: join the IPv6 search group on the machine's multicast interfaces.
    bool open(uint16_t port, bool local_only, bool join_groups);
    void close();

  private:
    struct Socket {
        explicit Socket(asio::io_context& io) : socket(io) {}
        asio::ip::udp::socket socket;
        std::array<uint8_t, kMaxDatagramBytes> buffer{};
        asio::ip::udp::endpoint from;
    };
    void receive(Socket& s);

    Answer answer_;
    bool local_only_ = false;
    Socket v4_, v6_;
};

}  // namespace net
