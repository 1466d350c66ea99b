#include "link.h"

namespace net {

Link::Link(asio::ip::tcp::socket socket, LinkHandler& handler, const Clock& clock,
           size_t max_frame, size_t max_queue)
    : socket_(std::move(socket)),
      handler_(handler),
      clock_(clock),
      max_frame_(max_frame),
      max_queue_(max_queue) {
    created_ = last_heard_ = last_sent_ = clock_.now();
    asio::error_code ec;
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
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
    read_header();
}

void Link::resume_reading() {
    paused_ = false;
    start();
}

void Link::read_header() {
    reading_ = true;
    auto self = shared_from_this();
    asio::async_read(socket_, asio::buffer(header_), [this, self](asio::error_code ec, size_t) {
        if (closed_) return;
        if (ec && draining_) return close();
        if (ec) return fail(ec == asio::error::eof ? CloseReason::eof : CloseReason::error);
        auto n = frame_body_length(header_, max_frame_);
        if (!n) return draining_ ? close() : fail(CloseReason::oversized);
        read_body(*n);
    });
}

void Link::read_body(size_t n) {
    body_.resize(n);
    auto self = shared_from_this();
    asio::async_read(socket_, asio::buffer(body_), [this, self](asio::error_code ec, size_t) {
        if (closed_) return;
        if (ec && draining_) return close();
        if (ec) return fail(ec == asio::error::eof ? CloseReason::eof : CloseReason::error);
        if (draining_) return read_header();
        last_heard_ = clock_.now();
        auto frame = decode_frame_body(body_);
        if (!frame || !payload_well_formed(*frame)) return fail(CloseReason::malformed);
        handler_.on_frame(self, std::move(*frame));
        reading_ = false;
        if (!closed_ && !paused_) read_header();
    });
}

void Link::send(Bytes frame) {
    if (closed_ || close_when_flushed_) return;
    queued_bytes_ += frame->size();
    if (queued_bytes_ > max_queue_) return fail(CloseReason::overflow);
    queue_.push_back(std::move(frame));
    last_sent_ = clock_.now();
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
    asio::async_write(socket_, asio::buffer(*queue_.front()),
                      [this, self](asio::error_code ec, size_t) {
                          if (closed_) return;
                          if (ec) return draining_ || close_when_flushed_ ? close() : fail(CloseReason::error);
                          queued_bytes_ -= queue_.front()->size();
                          queue_.pop_front();
                          write_next();
                      });
}

void Link::close() {
    if (closed_) return;
    closed_ = true;
    asio::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    queue_.clear();
    queued_bytes_ = 0;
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
    if (!reading_) read_header();
}

void Link::fail(CloseReason reason) {
    if (closed_) return;
    close();
    // Posted, so the handler never runs inside one of its own calls into this link.
    auto self = shared_from_this();
    asio::post(socket_.get_executor(), [this, self, reason] { handler_.on_link_closed(self, reason); });
}

}  // namespace net
