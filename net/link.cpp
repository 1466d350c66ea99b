#include "link.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "timings.h"

namespace net {

namespace {
constexpr size_t kInitialReadBuffer = 4096;

bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }
}  // namespace

Link::Link(asio::ip::tcp::socket socket, LinkHandler& handler, LinkPoller& poller,
           std::mutex& owner_mutex, const Clock& clock, size_t max_frame, size_t max_queue)
    : socket_(std::move(socket)),
      handler_(handler),
      poller_(poller),
      owner_mutex_(owner_mutex),
      clock_(clock),
      max_frame_(max_frame),
      max_queue_(max_queue),
      in_(kInitialReadBuffer) {
    created_ = last_heard_ = last_sent_ = delivered_at_ = clock_.now();
    if (!socket_.is_open()) return;
    asio::error_code ec;
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
    // A chat link is a thin stream: few segments in flight, so a lost one waits for the
    // retransmission timer. Linear instead of exponential back-off keeps a lossy network's
    // stalls short enough not to read as a silent peer.
    int thin = 1;
    ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_THIN_LINEAR_TIMEOUTS, &thin,
                 sizeof thin);
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) {
        auto a = ep.address();
        if (a.is_v6() && a.to_v6().is_v4_mapped())
            a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
        remote_address = a.to_string();
    }
    // Asio would wake its I/O thread for every packet on a socket it watches; the poller
    // reports readiness only to whoever reads the links now.
    fd_ = socket_.release(ec);
    if (ec) fd_ = -1;
}

// Every link is closed under the owner's mutex before it goes; should one not be, closing its
// descriptor is enough for the poller's sets, and no lock is held here to touch more.
Link::~Link() {
    if (fd_ >= 0) ::close(fd_);
}

void Link::start() {
    if (closed_ || key_ != 0 || fd_ < 0) return;
    key_ = poller_.add(shared_from_this());
    update_watch();
}

void Link::update_watch() {
    if (key_ == 0 || socket_closed_) return;
    watched_ = poller_.watch(fd_, key_, watched_, !paused_ && !closed_, writing_ && !closed_);
}

void Link::pause_reading() {
    paused_ = true;
    update_watch();
}

void Link::resume_reading() {
    paused_ = false;
    if (closed_) return;
    update_watch();
    // Frames may already wait in the buffer; hand them over from the I/O loop, not from
    // inside the caller.
    auto self = shared_from_this();
    asio::post(socket_.get_executor(), [this, self] {
        std::lock_guard lock(owner_mutex_);
        if (!closed_ && !paused_) parse();
    });
}

void Link::read_ready() {
    if (closed_ || paused_ || fd_ < 0) return;
    if (in_len_ == in_.size()) in_.resize(in_.size() * 2);
    ssize_t n = ::recv(fd_, in_.data() + in_len_, in_.size() - in_len_, MSG_DONTWAIT);
    if (n < 0 && would_block()) return;
    if (n <= 0) {
        if (draining_) return close();
        return fail(n == 0 ? CloseReason::eof : CloseReason::error);
    }
    in_len_ += size_t(n);
    if (!draining_) last_heard_ = clock_.now();
    parse();
}

void Link::parse() {
    // A handler may close, fail, pause or drain this link, and draining parses again: the call
    // below on the stack owns the buffer, and its loop sees whatever the handler changed.
    if (parsing_) return;
    parsing_ = true;
    auto self = shared_from_this();  // the handler may drop the engine's last reference
    size_t pos = 0;
    while (!closed_ && !paused_ && in_len_ - pos >= kFrameLengthBytes) {
        auto body = frame_body_length(
            std::span<const uint8_t, kFrameLengthBytes>(in_.data() + pos, kFrameLengthBytes),
            max_frame_);
        if (!body) {
            draining_ ? close() : fail(CloseReason::oversized);
            break;
        }
        size_t whole = kFrameLengthBytes + *body;
        if (in_len_ - pos < whole) {
            if (in_.size() < whole) in_.resize(whole);
            break;
        }
        auto frame = decode_frame_body(std::span(in_.data() + pos + kFrameLengthBytes, *body));
        pos += whole;
        if (draining_) continue;
        if (!frame || !payload_well_formed(*frame)) {
            fail(CloseReason::malformed);
            break;
        }
        handler_.on_frame(self, std::move(*frame));
    }
    parsing_ = false;
    if (closed_) return;
    if (pos > 0) {
        std::memmove(in_.data(), in_.data() + pos, in_len_ - pos);
        in_len_ -= pos;
    }
}

bool Link::enqueue(Bytes frame) {
    if (closed_ || close_when_flushed_) return false;
    if (fd_ < 0) {
        fail(CloseReason::error);
        return false;
    }
    note_sent(frame->size());
    queued_bytes_ += frame->size();
    queue_.push_back(std::move(frame));
    return true;
}

void Link::send(Bytes frame) {
    // Nothing waits before it: straight to the socket, as a chat line mostly goes.
    if (queue_.empty() && !closed_ && !close_when_flushed_ && fd_ >= 0) {
        last_sent_ = clock_.now();
        ssize_t n = ::send(fd_, frame->data(), frame->size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n == ssize_t(frame->size())) return note_sent(frame->size());
        if (n < 0 && !would_block()) return fail(CloseReason::error);
        front_offset_ = n < 0 ? 0 : size_t(n);
    }
    if (!enqueue(std::move(frame))) return;
    if (!writing_) flush();
    if (!closed_ && queued_bytes_ > max_queue_) fail(CloseReason::overflow);
}

bool Link::defer(Bytes frame) {
    if (!enqueue(std::move(frame))) return false;
    // A flush owed already, or the poller's write_ready(), takes this frame along.
    if (writing_ || deferred_) {
        if (queued_bytes_ > max_queue_) fail(CloseReason::overflow);
        return false;
    }
    deferred_ = true;
    return true;
}

void Link::flush() {
    deferred_ = false;
    // Whole frames per call, as many as one call takes.
    constexpr size_t kMaxIov = 64;
    std::array<iovec, kMaxIov> iov;
    while (!closed_ && !queue_.empty()) {
        size_t count = 0;
        for (auto it = queue_.begin(); it != queue_.end() && count < kMaxIov; ++it, ++count) {
            size_t skip = count == 0 ? front_offset_ : 0;
            iov[count].iov_base = const_cast<uint8_t*>((*it)->data() + skip);
            iov[count].iov_len = (*it)->size() - skip;
        }
        msghdr msg{};
        msg.msg_iov = iov.data();
        msg.msg_iovlen = count;
        ssize_t n = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && would_block()) break;
        if (n <= 0) return close_when_flushed_ ? close() : fail(CloseReason::error);
        size_t left = size_t(n);
        while (left > 0) {
            size_t rest = queue_.front()->size() - front_offset_;
            if (left < rest) {
                front_offset_ += left;
                break;
            }
            left -= rest;
            queued_bytes_ -= queue_.front()->size();
            queue_.pop_front();
            front_offset_ = 0;
        }
        if (front_offset_ != 0) break;  // the socket took part of a frame: it is full
    }
    if (closed_) return;
    bool full = !queue_.empty();
    if (full == writing_) return;
    writing_ = full;
    update_watch();
    if (!writing_ && close_when_flushed_) start_draining();
}

void Link::note_sent(size_t bytes) {
    auto now = clock_.now();
    last_sent_ = now;
    sent_bytes_ += bytes;
    // A mark that takes in later bytes only makes their delivery look older than it was.
    if (sent_marks_.empty() ||
        (sent_marks_.size() < kMaxSentMarks && now - sent_marks_.back().first >= kSentMarkEvery))
        sent_marks_.emplace_back(now, sent_bytes_);
    else
        sent_marks_.back().second = sent_bytes_;
}

Clock::TimePoint Link::delivered_through() {
    int in_kernel = 0;  // written, and not acknowledged yet
    if (fd_ < 0 || ::ioctl(fd_, SIOCOUTQ, &in_kernel) != 0) return delivered_at_;
    uint64_t delivered = sent_bytes_ - (queued_bytes_ - front_offset_) - uint64_t(in_kernel);
    while (!sent_marks_.empty() && sent_marks_.front().second <= delivered) {
        delivered_at_ = sent_marks_.front().first;
        sent_marks_.pop_front();
    }
    return delivered_at_;
}

void Link::close_socket() {
    if (socket_closed_) return;
    socket_closed_ = true;
    if (fd_ >= 0) {
        if (key_ != 0) {
            watched_ = poller_.watch(fd_, key_, watched_, false, false);
            poller_.remove(key_);
        }
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        fd_ = -1;
    }
    asio::error_code ec;
    socket_.close(ec);
}

void Link::close() {
    closed_ = true;
    queue_.clear();
    queued_bytes_ = 0;
    close_socket();
}

void Link::close_after_flush() {
    if (closed_ || close_when_flushed_) return;
    close_when_flushed_ = true;
    if (deferred_) flush();
    if (!closed_ && !writing_) start_draining();
}

void Link::start_draining() {
    draining_ = true;
    if (fd_ < 0 || ::shutdown(fd_, SHUT_WR) != 0) return close();
    paused_ = false;
    update_watch();
    parse();
}

void Link::fail(CloseReason reason) {
    if (closed_) return;
    closed_ = true;
    failing_ = true;
    queue_.clear();
    queued_bytes_ = 0;
    writing_ = false;
    update_watch();  // nothing more to report, so that no reader spins on it
    // The socket is closed and the handler told from the I/O loop: fail may be called from
    // inside the handler itself.
    auto self = shared_from_this();
    asio::post(socket_.get_executor(), [this, self, reason] {
        std::lock_guard lock(owner_mutex_);
        failing_ = false;
        close_socket();
        handler_.on_link_closed(self, reason);
    });
}

}  // namespace net
