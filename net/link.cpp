#include "link.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include "timings.h"

namespace net {

namespace {
constexpr size_t kInitialBuffer = 4096;

bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }
}  // namespace

std::string address_text(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    return address.to_string();
}

void reset_connection(asio::ip::tcp::socket& socket) {
    asio::error_code ec;
    socket.set_option(asio::socket_base::linger(true, 0), ec);
    socket.close(ec);
}

Link::Link(asio::ip::tcp::socket socket, LinkHandler& handler, LinkPoller& poller,
           std::mutex& owner_mutex, const Clock& clock, size_t max_frame, size_t max_queue)
    : socket_(std::move(socket)),
      handler_(handler),
      poller_(poller),
      owner_mutex_(owner_mutex),
      clock_(clock),
      max_frame_(max_frame),
      max_queue_(max_queue),
      record_(max_frame + kFrameLengthBytes) {
    created_ = last_heard_ = last_sent_ = delivered_at_ = clock_.now();
    if (!socket_.is_open()) return;
    in_.reserve(kInitialBuffer);
    pending_.reserve(kInitialBuffer);
    out_.reserve(kInitialBuffer);
    auto hello = record_.hello();
    out_.assign(hello.begin(), hello.end());
    note_sent(out_.size(), created_);
    asio::error_code ec;
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
    // A chat link is a thin stream: few segments in flight, so a lost one waits for the
    // retransmission timer. Linear instead of exponential back-off keeps a lossy network's
    // stalls short enough not to read as a silent peer.
    int thin = 1;
    ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_THIN_LINEAR_TIMEOUTS, &thin,
                 sizeof thin);
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) remote_address = address_text(ep.address());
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
    write_out();  // our key, and what was sent before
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
    if (read(false)) set_resting(false);
}

void Link::read_waiting(bool rest) {
    if (closed_ || paused_ || fd_ < 0) return;
    bool left = read(true);
    if (!closed_) set_resting(rest && !left);
}

bool Link::read(bool waiting) {
    if (closed_ || paused_ || fd_ < 0) return false;
    auto space = record_.read_space();
    ssize_t n = ::recv(fd_, space.data(), space.size(), MSG_DONTWAIT);
    if (n < 0 && would_block()) return false;
    if (n <= 0) {
        if (draining_) {
            close();
            return false;
        }
        fail(n == 0 ? CloseReason::eof : CloseReason::error);
        return false;
    }
    const bool keyed = record_.ready();
    const bool intact = record_.received(size_t(n), in_);
    // Read when reported, the bytes have just come; read at a tick, they may have waited.
    if (!draining_) last_heard_ = waiting ? std::max(last_heard_, last_arrival()) : clock_.now();
    if (!keyed && record_.ready() && !draining_) flush();  // what waited for the keys
    if (closed_) return false;
    parse();  // the frames of the records that opened, up to a broken one
    if (!intact && !closed_) draining_ ? close() : fail(CloseReason::malformed);
    return size_t(n) == space.size() || record_.holds_partial() || !in_.empty();
}

void Link::set_resting(bool rest) {
    if (rest == resting_ || closed_ || fd_ < 0) return;
    int low = rest ? int(kWakeBytes) : 1;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &low, sizeof low) == 0) resting_ = rest;
}

Clock::TimePoint Link::last_arrival() const {
    const auto now = clock_.now();
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        size < offsetof(tcp_info, tcpi_last_data_recv) + sizeof info.tcpi_last_data_recv)
        return now;
    return now - std::chrono::milliseconds(info.tcpi_last_data_recv);
}

void Link::parse() {
    // A handler may close, fail, pause or drain this link, and draining parses again: the call
    // below on the stack owns the buffer, and its loop sees whatever the handler changed.
    if (parsing_) return;
    parsing_ = true;
    auto self = shared_from_this();  // the handler may drop the engine's last reference
    size_t pos = 0;
    while (!closed_ && !paused_ && in_.size() - pos >= kFrameLengthBytes) {
        auto body = frame_body_length(
            std::span<const uint8_t, kFrameLengthBytes>(in_.data() + pos, kFrameLengthBytes),
            max_frame_);
        if (!body) {
            draining_ ? close() : fail(CloseReason::oversized);
            break;
        }
        size_t whole = kFrameLengthBytes + *body;
        if (in_.size() - pos < whole) break;
        pos += whole;
        if (draining_) continue;
        const auto bytes = std::span(in_.data() + pos - *body, *body);
        if (!decode_frame_body(bytes, frame_) || !payload_well_formed(frame_)) {
            fail(CloseReason::malformed);
            break;
        }
        handler_.on_frame(self, std::move(frame_));
    }
    parsing_ = false;
    if (closed_) return;
    if (pos > 0) in_.erase(in_.begin(), in_.begin() + ptrdiff_t(pos));
}

bool Link::enqueue(std::span<const uint8_t> frame, bool now, Clock::TimePoint at, bool wakes) {
    if (closed_ || close_when_flushed_) return false;
    if (fd_ < 0) {
        fail(CloseReason::error);
        return false;
    }
    last_sent_ = at;
    wake_owed_ |= wakes;
    if (now && pending_.empty() && record_.ready())
        seal(frame, at);
    else
        pending_.insert(pending_.end(), frame.begin(), frame.end());
    return true;
}

// Sealed straight into the link's own buffer: a broadcast seals once per link, each with its
// own keys, and nothing is allocated per frame once the buffers have grown. What must wake
// the other end reaches its low-water mark (kWakeBytes).
void Link::seal(std::span<const uint8_t> plain, Clock::TimePoint at) {
    const size_t before = out_.size();
    record_.seal(plain, out_, wake_owed_ ? kWakeBytes : 0);
    wake_owed_ = false;
    note_sent(out_.size() - before, at);
}

void Link::seal_pending() {
    if (pending_.empty() || !record_.ready()) return;
    seal(pending_, clock_.now());
    pending_.clear();
}

void Link::send(const Bytes& frame, Clock::TimePoint now) { write_frame(*frame, now, true); }

void Link::send_quietly(const Bytes& frame) { write_frame(*frame, clock_.now(), false); }

void Link::write_frame(std::span<const uint8_t> frame, Clock::TimePoint now, bool wakes) {
    // While the socket is full the frame waits as plaintext: the poller's write_ready() seals
    // everything that waited as one record, so a busy link seals and opens fewer, larger ones.
    if (!enqueue(frame, !writing_, now, wakes)) return;
    if (!writing_) {
        seal_pending();  // frames deferred before it go first
        write_out();
    }
    if (!closed_ && queued_bytes() > max_queue_) fail(CloseReason::overflow);
}

bool Link::defer(const Bytes& frame, Clock::TimePoint now) {
    if (!enqueue(*frame, false, now)) return false;
    // A flush owed already, or the poller's write_ready(), takes this frame along.
    if (writing_ || deferred_) {
        if (queued_bytes() > max_queue_) fail(CloseReason::overflow);
        return false;
    }
    deferred_ = true;
    return true;
}

void Link::flush() {
    deferred_ = false;
    // A full socket: write_ready() takes these frames along with whatever comes meanwhile.
    if (writing_) return;
    write_ready();
}

void Link::write_ready() {
    // The frames gathered since the last write go as one record.
    seal_pending();
    write_out();
}

void Link::write_out() {
    while (!closed_ && out_pos_ < out_.size()) {
        ssize_t n = ::send(fd_, out_.data() + out_pos_, out_.size() - out_pos_,
                           MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && would_block()) break;
        if (n <= 0) return close_when_flushed_ ? close() : fail(CloseReason::error);
        out_pos_ += size_t(n);
    }
    if (closed_) return;
    if (out_pos_ == out_.size()) {
        out_.clear();
        out_pos_ = 0;
    } else if (out_pos_ >= out_.size() / 2) {
        // What the socket did not take moves to the front, so the buffer stays at most about
        // twice what waits.
        out_.erase(out_.begin(), out_.begin() + ptrdiff_t(out_pos_));
        out_pos_ = 0;
    }
    bool full = out_pos_ < out_.size();
    if (full != writing_) {
        writing_ = full;
        update_watch();
    }
    if (close_when_flushed_ && !draining_ && !unsent()) start_draining();
}

void Link::note_sent(size_t bytes, Clock::TimePoint now) {
    last_sent_ = now;
    sent_bytes_ += bytes;
    // A mark that takes in later bytes only makes their delivery look older than it was.
    if (sent_marks_.empty() ||
        (sent_marks_.size() < kMaxSentMarks && now - sent_marks_.back().first >= kSentMarkEvery))
        sent_marks_.emplace_back(now, sent_bytes_);
    else
        sent_marks_.back().second = sent_bytes_;
}

std::optional<uint64_t> Link::acknowledged_bytes() const {
    int in_kernel = 0;  // written, and not acknowledged yet
    if (fd_ < 0 || ::ioctl(fd_, SIOCOUTQ, &in_kernel) != 0) return std::nullopt;
    // Written, less what is still in the kernel (on a socket other than TCP, what the kernel
    // holds counts in its own units, and may be more than was written).
    uint64_t written = sent_bytes_ - (out_.size() - out_pos_);
    return written - std::min(written, uint64_t(std::max(in_kernel, 0)));
}

Clock::TimePoint Link::delivered_through() {
    auto delivered = acknowledged_bytes();
    if (!delivered) return delivered_at_;
    while (!sent_marks_.empty() && sent_marks_.front().second <= *delivered) {
        delivered_at_ = sent_marks_.front().first;
        sent_marks_.pop_front();
    }
    return delivered_at_;
}

std::optional<uint64_t> Link::sent_mark() {
    if (closed_ || !record_.ready()) return std::nullopt;
    seal_pending();
    // Nobody owes a flush for what was just sealed: it goes now.
    if (!writing_ && !deferred_) write_out();
    return sent_bytes_;
}

bool Link::delivered(uint64_t mark) const {
    auto acknowledged = acknowledged_bytes();
    return !closed_ && acknowledged && *acknowledged >= mark;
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
    pending_.clear();
    out_.clear();
    out_pos_ = 0;
    close_socket();
}

void Link::close_after_flush() {
    if (closed_ || close_when_flushed_) return;
    close_when_flushed_ = true;
    flush();  // drains once everything is written, and the keys were agreed for it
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
    pending_.clear();
    out_.clear();
    out_pos_ = 0;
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
