#pragma once
// What the engine's parts (KeepAlive, Mesh, Relay) ask of the engine itself: sending, the
// inbox, new links, the dispatch, and the tick. Called with the engine's mutex held.
#include <asio.hpp>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <vector>

#include "link.h"

namespace net {

class SessionCalls {
  public:
    virtual void send_to(PlayerId id, const Bytes& frame) = 0;
    virtual void send_to_players(const Bytes& frame, PlayerId except) = 0;
    virtual void keep_unanswered(Link& link, const Bytes& frame) = 0;
    virtual void queue_message(PlayerId from, std::span<const uint8_t> data) = 0;
    virtual void queue_system(std::initializer_list<uint32_t> words) = 0;
    virtual LinkPtr make_link(asio::ip::tcp::socket socket) = 0;
    virtual void handle_frame(const LinkPtr& link, Frame&& frame) = 0;
    // Says goodbye on every link, lets go of them all and stops listening.
    virtual void leave_links() = 0;
    virtual void map_ports() = 0;
    virtual void tick_locked() = 0;
    // A timer's call from outside: run now, or held until the engine thaws.
    virtual void arrive(std::function<void()> call) = 0;

  protected:
    ~SessionCalls() = default;
};

}  // namespace net
