/*
 * Plays both the remote end and the event loop for one Link, on the calling thread. A socketpair
 * joins the link to a plain descriptor, and each round of pump() drains that descriptor, serves
 * the poller's events under the mutex and then runs what was posted to io_. Frames and close
 * reasons come in through the handler methods and are kept for the test to read. Bytes written at
 * the peer therefore wait in the socket until pump() runs.
 */
#include "link_rig.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <stdexcept>

namespace net::testing {

namespace {
constexpr size_t kKeptPeerBytes = 1 << 20;
// Small socket buffers, so that what the link sends queues up behind a full socket.
constexpr int kSocketBuffer = 4096;
}  // namespace

LinkRig::LinkRig(size_t max_frame, size_t max_queue) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
        throw std::runtime_error("socketpair");
    for (int fd : fds)
        for (int opt : {SO_SNDBUF, SO_RCVBUF})
            ::setsockopt(fd, SOL_SOCKET, opt, &kSocketBuffer, sizeof kSocketBuffer);
    peer_ = fds[1];
    asio::ip::tcp::socket socket(io_);
    // The pair is a Unix stream under a TCP type; reading and writing the descriptor work the same
    // way.
    socket.assign(asio::ip::tcp::v4(), fds[0]);
    link = std::make_shared<Link>(std::move(socket), *this, poller_, mutex_, clock_, max_frame,
                                  max_queue);
    locked([&] { link->start(); });
}

LinkRig::~LinkRig() {
    locked([&] {
        if (link) link->close();
        link.reset();
    });
    // What the link posted holds it; run it before the links' executor goes.
    io_.restart();
    io_.poll();
    ::close(peer_);
}

void LinkRig::locked(const std::function<void()>& f) {
    std::lock_guard lock(mutex_);
    f();
}

size_t LinkRig::peer_write(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return 0;
    // MSG_NOSIGNAL turns a write to a closed link into an error, where SIGPIPE would end the test.
    ssize_t n = ::send(peer_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    return n < 0 ? 0 : size_t(n);
}

bool LinkRig::peer_send(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        size_t n = peer_write(bytes);
        if (n == 0) {
            pump();
            n = peer_write(bytes);
            if (n == 0) return false;
        }
        bytes = bytes.subspan(n);
    }
    return true;
}

void LinkRig::peer_shutdown() { ::shutdown(peer_, SHUT_WR); }

bool LinkRig::peer_read() {
    bool moved = false;
    std::array<uint8_t, 4096> buf;
    for (;;) {
        ssize_t n = ::recv(peer_, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n <= 0) {
            // The end counts as movement only once; otherwise pump() would use up all its rounds
            // after it.
            if (n == 0 && !peer_eof) moved = peer_eof = true;
            return moved;
        }
        moved = true;
        // Bytes past the limit are read but dropped, so the link can keep sending: with 1048000
        // kept, a read of 4096 adds 576.
        size_t keep = std::min(size_t(n), kKeptPeerBytes - peer_received.size());
        peer_received.insert(peer_received.end(), buf.begin(), buf.begin() + ptrdiff_t(keep));
    }
}

void LinkRig::pump(int rounds) {
    for (int i = 0; i < rounds; ++i) {
        bool moved = peer_read();
        std::array<epoll_event, 8> events;
        locked([&] {
            int n = poller_.ready(events);
            // As the engine's reader does: the poller's reference keeps the link while it works.
            for (int e = 0; e < n; ++e) {
                // Looked up by id, since an earlier event of this batch may have removed the link.
                auto l = poller_.find(events[size_t(e)].data.u64);
                if (!l || l->closed()) continue;
                moved = true;
                if (events[size_t(e)].events & EPOLLOUT) l->write_ready();
                if (events[size_t(e)].events & ~uint32_t(EPOLLOUT)) l->read_ready();
            }
        });
        // A poll that ran out of work leaves the context stopped, and the next would run nothing
        // without this.
        io_.restart();
        if (io_.poll() > 0) moved = true;
        if (!moved) return;
    }
}

void LinkRig::on_frame(const LinkPtr& l, Frame&& frame) {
    frames.push_back(std::move(frame));
    // Runs with the mutex held, so the callback must not call locked() or pump().
    if (on_frame_do) on_frame_do(l, frames.back());
}

void LinkRig::on_link_closed(const LinkPtr&, CloseReason reason) { failures.push_back(reason); }

}  // namespace net::testing
