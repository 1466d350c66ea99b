#pragma once
// Where newcomers reach an engine: the TCP listener, the answers to session searches, and how
// fast one address may join. Accepted connections go to the owner; running out of descriptors
// makes room through the owner, or waits before accepting again instead of spinning.
#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "clock.h"
#include "rate_limiter.h"
#include "search_responder.h"
#include "timings.h"

namespace net {

class Listener {
  public:
    // What the listener asks of its engine: on the I/O thread, with the engine's mutex held.
    class Owner {
      public:
        virtual bool accepting() const = 0;  // in a session
        virtual void admit(asio::ip::tcp::socket socket) = 0;
        // Closes connections that have not proved themselves; true when one was closed.
        virtual bool shed_unadmitted() = 0;

      protected:
        ~Owner() = default;
    };

    // `mutex` is the engine's; every member function but the constructor runs with it held.
    // `join_burst`: joins one address may make at once (a whole session).
    Listener(asio::io_context& io, std::mutex& mutex, Owner& owner, SearchResponder::Answer answer,
             size_t join_burst);
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Listens on `port` (or the next free one) and answers searches on `discovery_port` (when
    // that port is not another user's).
    // local: this computer only. lan: the search group on the LAN's interfaces too.
    bool open(bool local, uint16_t port, uint16_t discovery_port, bool lan);
    void close();
    // Once the I/O thread is gone.
    void shut_down();
    uint16_t port() const { return port_; }
    // True when `address` may join now (and counts it).
    bool allow_join(const std::string& address, Clock::TimePoint now);
    // True when a connection from `address` may have its keys made now (and counts it); on the
    // real clock, as what it bounds is work.
    bool allow_handshake(const std::string& address, Clock::TimePoint now);

  private:
    void accept_next();
    void accept_after(std::chrono::milliseconds wait);
    // True when one more connection may be accepted now (and counts it).
    bool take_accept();
    static bool out_of_descriptors(const asio::error_code& ec);

    std::mutex& mutex_;
    Owner& owner_;
    asio::ip::tcp::acceptor acceptor_;
    SearchResponder responder_;
    asio::steady_timer accept_timer_;  // accepting again after running out of descriptors
    uint64_t accept_epoch_ = 0;        // one per listener, so an old wait cannot start accepting
    uint16_t port_ = 0;
    double accepts_ = kAcceptBurst;  // connections that may be accepted before a pause
    std::chrono::steady_clock::time_point accepts_at_{};
    RateLimiter joins_;       // per address: a burst the size of a whole session
    RateLimiter handshakes_;  // per address, and shared out among them
};

}  // namespace net
