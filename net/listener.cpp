/*
 * Accepts TCP connections for an owner, with a search responder opened and closed alongside. Each
 * accept's handler takes the mutex, offers the socket to the owner, then asks for the next
 * connection at once or through a timer. Joins and handshakes are limited by address, separately
 * from the overall pace of accepts.
 */
#include "listener.h"

#include <algorithm>
#include <cerrno>

#include "listen_port.h"
#include "timings.h"

namespace net {

using asio::ip::tcp;

Listener::Listener(asio::io_context& io, std::mutex& mutex, Owner& owner,
                   SearchResponder::Answer answer, size_t join_burst)
    : mutex_(mutex),
      owner_(owner),
      acceptor_(io),
      responder_(io, std::move(answer)),
      accept_timer_(io),
      joins_(join_burst, kJoinInterval, kMaxRateSources),
      handshakes_(2 * join_burst, kConnectionInterval, kMaxRateSources, kMaxHandshakesPerSecond) {}

bool Listener::open(bool local, uint16_t port, uint16_t discovery_port, bool lan) {
    asio::error_code ec = open_listener(acceptor_, local, port);
    if (ec) return false;
    // The search port may be another user's, whose copies share it among themselves only: then
    // this engine still joins and plays, and answers no search while it hosts.
    responder_.open(discovery_port, local, lan);
    port_ = acceptor_.local_endpoint(ec).port();
    // A pause armed before a close and reopen carries the old number, so its timer cannot start a
    // second chain of accepts.
    ++accept_epoch_;
    accept_next();
    return true;
}

void Listener::close() {
    asio::error_code ec;
    acceptor_.close(ec);
    responder_.close();
    port_ = 0;
}

void Listener::shut_down() {
    accept_timer_.cancel();
    close();
}

bool Listener::allow_join(const std::string& address, Clock::TimePoint now) {
    return joins_.allow(address, now);
}

bool Listener::allow_handshake(const std::string& address, Clock::TimePoint now) {
    return handshakes_.allow(address, now);
}

void Listener::accept_next() {
    acceptor_.async_accept([this](asio::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted) return;
        std::lock_guard lock(mutex_);
        // An accept that completed just before close() still runs its handler, without an error;
        // its socket is dropped here.
        if (!acceptor_.is_open()) return;
        // The connection waits in the backlog; asking again at once would only spin.
        if (out_of_descriptors(ec) && !owner_.shed_unadmitted())
            return accept_after(kAcceptBackoff);
        if (!ec && owner_.accepting()) owner_.admit(std::move(socket));
        // The connection is already dealt with: an empty allowance delays only the next one, and a
        // failed accept uses none.
        if (!ec && !take_accept()) return accept_after(kAcceptPause);
        accept_next();
    });
}

void Listener::accept_after(std::chrono::milliseconds wait) {
    accept_timer_.expires_after(wait);
    accept_timer_.async_wait([this, epoch = accept_epoch_](asio::error_code e) {
        std::lock_guard lock(mutex_);
        if (!e && epoch == accept_epoch_ && acceptor_.is_open()) accept_next();
    });
}

// Allowance grows with elapsed time up to kAcceptBurst, and each accept takes 1. With 0.4 left and
// 0.5 regained, 0.9 is refused but kept for the next call.
bool Listener::take_accept() {
    const auto now = std::chrono::steady_clock::now();
    accepts_ = std::min(double(kAcceptBurst),
                        accepts_ + std::chrono::duration<double>(now - accepts_at_).count() *
                                       double(kMaxAcceptsPerSecond));
    accepts_at_ = now;
    if (accepts_ < 1) return false;
    accepts_ -= 1;
    return true;
}

// These are errno values, so they are compared only within the system category.
bool Listener::out_of_descriptors(const asio::error_code& ec) {
    return ec && ec.category() == asio::error::get_system_category() &&
           (ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS ||
            ec.value() == ENOMEM);
}

}  // namespace net
