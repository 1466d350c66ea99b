#include "link.h"

#include <cstring>

namespace net {

namespace {
constexpr size_t kInitialReadBuffer = 4096;
}

Link::Link(asio::ip::tcp::socket socket, LinkHandler& handler, std::mutex& owner_mutex,
           const Clock& clock, size_t max_frame, size_t max_queue)
    : socket_(std::move(socket)),
      handler_(handler),
      owner_mutex_(owner_mutex),
      clock_(clock),
      max_frame_(max_frame),
      max_queue_(max_queue),
      in_(kInitialReadBuffer) {
    created_ = last_heard_ = last_sent_ = clock_.now();
    asio::error_code ec;
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
    // Direct writes must never block the sending thread.
    socket_.non_blocking(true, ec);
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) {
        auto a = ep.address();
        if (a.is_v6() && a.to_v6().is_v4_mapped())
            a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
        remote_address = a.to_string();
    }
}

void Link::start() {
    if (closed_ || reading_) return;
    read_more();
}

void Link::resume_reading() {
    paused_ = false;
    if (closed_ || reading_) return;
    // Frames may already wait in the buffer; hand them over from the I/O loop, not from
    // inside the caller.
    reading_ = true;
    auto self = shared_from_this();
    asio::post(socket_.get_executor(), [this, self] {
        handle([this] {
            reading_ = false;
            if (!closed_) parse();
        });
    });
}

void Link::read_more() {
    if (in_len_ == in_.size()) in_.resize(in_.size() * 2);
    reading_ = true;
    auto self = shared_from_this();
    socket_.async_read_some(
        asio::buffer(in_.data() + in_len_, in_.size() - in_len_),
        [this, self](asio::error_code ec, size_t n) { handle([&] { on_read(ec, n); }); });
}

template <typename F>
void Link::handle(F&& work) {
    std::shared_ptr<AutoResetEvent> wake;
    {
        std::lock_guard lock(owner_mutex_);
        work();
        if (!closed_ && !paused_ && !reading_) read_more();
        wake = handler_.take_wake();
    }
    if (wake) wake->set();
}

void Link::on_read(asio::error_code ec, size_t n) {
    reading_ = false;
    if (closed_) return;
    if (ec) {
        if (draining_) return close();
        return fail(ec == asio::error::eof ? CloseReason::eof : CloseReason::error);
    }
    in_len_ += n;
    if (!draining_) last_heard_ = clock_.now();
    parse();
}

void Link::parse() {
    size_t pos = 0;
    while (!closed_ && !paused_ && in_len_ - pos >= kFrameLengthBytes) {
        auto body = frame_body_length(
            std::span<const uint8_t, kFrameLengthBytes>(in_.data() + pos, kFrameLengthBytes),
            max_frame_);
        if (!body) return draining_ ? close() : fail(CloseReason::oversized);
        size_t whole = kFrameLengthBytes + *body;
        if (in_len_ - pos < whole) {
            if (in_.size() < whole) in_.resize(whole);
            break;
        }
        auto frame = decode_frame_body(std::span(in_.data() + pos + kFrameLengthBytes, *body));
        pos += whole;
        if (draining_) continue;
        if (!frame || !payload_well_formed(*frame)) return fail(CloseReason::malformed);
        handler_.on_frame(shared_from_this(), std::move(*frame));
    }
    if (closed_) return;
    if (pos > 0) {
        std::memmove(in_.data(), in_.data() + pos, in_len_ - pos);
        in_len_ -= pos;
    }
}

void Link::send(Bytes frame) {
    if (closed_ || close_when_flushed_) return;
    last_sent_ = clock_.now();
    if (!writing_ && queue_.empty()) {
        asio::error_code ec;
        size_t n = socket_.write_some(asio::buffer(*frame), ec);
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again)
            return fail(CloseReason::error);
        if (ec) n = 0;
        if (n == frame->size()) return;
        front_offset_ = n;
    }
    queued_bytes_ += frame->size();
    if (queued_bytes_ > max_queue_) return fail(CloseReason::overflow);
    queue_.push_back(std::move(frame));
    if (!writing_) write_next();
}

void Link::write_next() {
    if (closed_) return;
    if (queue_.empty()) {
        writing_ = false;
        if (close_when_flushed_) start_draining();
        return;
    }
    writing_ = true;
    auto self = shared_from_this();
    const auto& front = *queue_.front();
    asio::async_write(socket_,
                      asio::buffer(front.data() + front_offset_, front.size() - front_offset_),
                      [this, self](asio::error_code ec, size_t) {
                          std::lock_guard lock(owner_mutex_);
                          if (closed_) return;
                          if (ec) return close_when_flushed_ ? close() : fail(CloseReason::error);
                          queued_bytes_ -= queue_.front()->size();
                          queue_.pop_front();
                          front_offset_ = 0;
                          write_next();
                      });
}

void Link::close_socket() {
    if (socket_closed_) return;
    socket_closed_ = true;
    asio::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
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
    if (!writing_) start_draining();
}

void Link::start_draining() {
    draining_ = true;
    asio::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) return close();
    paused_ = false;
    if (reading_) return;
    parse();
    if (!closed_ && !paused_) read_more();
}

void Link::fail(CloseReason reason) {
    if (closed_) return;
    closed_ = true;
    queue_.clear();
    queued_bytes_ = 0;
    // The socket is closed and the handler told from the I/O loop: fail may be called from a
    // sending thread, or from inside the handler itself.
    auto self = shared_from_this();
    asio::post(socket_.get_executor(), [this, self, reason] {
        std::lock_guard lock(owner_mutex_);
        close_socket();
        handler_.on_link_closed(self, reason);
    });
}

}  // namespace net
