/*
 * Puts a Link on one end of a socket pair and plays its remote peer on the other. What the peer
 * sends waits in peer_out_ until the socket takes it; what the link sends is opened by
 * peer_record_ into peer_received. pump() steps the peer, the poller and the io_context in turn,
 * holding mutex_ while it calls the link.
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

LinkRig::LinkRig(size_t max_frame, size_t max_queue) : peer_record_(max_frame + kFrameLengthBytes) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
        throw std::runtime_error("socketpair");
    for (int fd : fds)
        for (int opt : {SO_SNDBUF, SO_RCVBUF})
            ::setsockopt(fd, SOL_SOCKET, opt, &kSocketBuffer, sizeof kSocketBuffer);
    peer_ = fds[1];
    asio::ip::tcp::socket socket(io_);
    socket.assign(asio::ip::tcp::v4(), fds[0]);
    link = std::make_shared<Link>(std::move(socket), *this, poller_, mutex_, clock_, max_frame,
                                  max_queue);
    // The hello is queued first because peer_out_ is sent in order. The peer_read() below then
    // feeds the link's key to peer_record_, without which peer_write() throws.
    auto hello = peer_record_.hello();
    peer_out_.assign(hello.begin(), hello.end());
    locked([&] { link->start(); });  // the link's key is in the socket now
    peer_read();
    peer_flush();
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

LinkPump& LinkRig::link_pump() {
    if (!link_pump_) link_pump_ = std::make_unique<LinkPump>(io_, poller_, mutex_);
    return *link_pump_;
}

void LinkRig::peer_write(std::span<const uint8_t> bytes) {
    if (!peer_record_.ready()) throw std::logic_error("the link sent no key");
    peer_record_.seal(bytes, peer_out_);
    peer_flush();
}

void LinkRig::peer_write_raw(std::span<const uint8_t> bytes) {
    peer_out_.insert(peer_out_.end(), bytes.begin(), bytes.end());
    peer_flush();
}

bool LinkRig::peer_flush() {
    size_t done = 0;
    while (done < peer_out_.size()) {
        ssize_t n = ::send(peer_, peer_out_.data() + done, peer_out_.size() - done,
                           MSG_DONTWAIT | MSG_NOSIGNAL);
        // A full socket and a failed one both end the loop, and the unsent rest stays queued: of
        // 10000 bytes with 4096 taken, 5904 wait for the next flush.
        if (n <= 0) break;
        done += size_t(n);
    }
    peer_out_.erase(peer_out_.begin(), peer_out_.begin() + ptrdiff_t(done));
    return done > 0;
}

bool LinkRig::peer_send(std::span<const uint8_t> bytes) {
    peer_write(bytes);
    while (!peer_out_.empty()) {
        size_t waiting = peer_out_.size();
        pump();
        peer_flush();
        // A pump and another flush moved nothing, so waiting longer would not help. The rest stays
        // in peer_out_ for later flushes.
        if (peer_out_.size() == waiting) return false;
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
            // The end of the stream counts as movement once; counted every time, it would make
            // pump() use up all its rounds.
            if (n == 0 && !peer_eof) moved = peer_eof = true;
            return moved;
        }
        moved = true;
        peer_wire_bytes += size_t(n);
        if (peer_broken) continue;
        peer_plain_.clear();
        if (!peer_record_.feed(std::span(buf.data(), size_t(n)), peer_plain_)) peer_broken = true;
        // peer_received never grows past the cap, so the subtraction cannot wrap. With room for
        // 100 bytes and 4000 opened, 100 are kept.
        size_t keep = std::min(peer_plain_.size(), kKeptPeerBytes - peer_received.size());
        peer_received.insert(peer_received.end(), peer_plain_.begin(),
                             peer_plain_.begin() + ptrdiff_t(keep));
    }
}

void LinkRig::pump(int rounds) {
    for (int i = 0; i < rounds; ++i) {
        bool moved = peer_read();
        if (peer_flush()) moved = true;
        std::array<epoll_event, 8> events;
        locked([&] {
            int n = poller_.ready(events);
            // As the engine's reader does: the poller's reference keeps the link while it works.
            for (int e = 0; e < n; ++e) {
                // An earlier event of this batch may have closed or dropped the link, hence the
                // fresh lookup.
                auto l = poller_.find(events[size_t(e)].data.u64);
                if (!l || l->closed()) continue;
                moved = true;
                if (events[size_t(e)].events & EPOLLOUT) l->write_ready();
                if (events[size_t(e)].events & ~uint32_t(EPOLLOUT)) l->read_ready();
            }
        });
        // A poll that runs out of work leaves the context stopped; without the restart the next
        // poll would run no handlers.
        io_.restart();
        if (io_.poll() > 0) moved = true;
        if (!moved) return;
    }
}

// Called with mutex_ held, which is not recursive, so on_frame_do must not call locked() or
// pump().
void LinkRig::on_frame(const LinkPtr& l, Frame&& frame) {
    frames.push_back(std::move(frame));
    if (on_frame_do) on_frame_do(l, frames.back());
}

void LinkRig::on_link_closed(const LinkPtr&, CloseReason reason) { failures.push_back(reason); }

}  // namespace net::testing
