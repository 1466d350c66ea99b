/*
 * Plays one end of a sealed link over a blocking socket. The constructor sends the hello; after
 * that both send and read_frame take input through fill, which passes received bytes to record_
 * and collects the opened ones in plain_. A send that waits for the keys can therefore buffer data
 * that a later read_frame returns.
 */
#include "sealed_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace net::testing {

SealedSocket::SealedSocket(int fd) : fd_(fd), record_(kMaxFrameBytes + kFrameLengthBytes) {
    send_raw(record_.hello());
}

SealedSocket::~SealedSocket() {
    if (fd_ >= 0) ::close(fd_);
}

// Loops because the kernel may accept only part of the bytes; MSG_NOSIGNAL turns a closed peer
// into false instead of a SIGPIPE.
bool SealedSocket::send_raw(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes = bytes.subspan(size_t(n));
    }
    return true;
}

// True means bytes arrived, not that plain_ grew, so callers loop. A timeout leaves eof_ unset and
// a later call can still read.
bool SealedSocket::fill(Deadline end) {
    if (eof_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return false;
    auto space = record_.read_space();
    ssize_t got = ::recv(fd_, space.data(), space.size(), 0);
    if (got <= 0 || !record_.received(size_t(got), plain_)) {
        eof_ = true;
        return false;
    }
    return true;
}

bool SealedSocket::send(std::span<const uint8_t> plain, Deadline end) {
    while (!record_.ready())
        if (!fill(end)) return false;
    wire_.clear();
    record_.seal(plain, wire_);
    return send_raw(wire_);
}

bool SealedSocket::read_exact(uint8_t* out, size_t n, Deadline end) {
    while (plain_.size() < n)
        if (!fill(end)) return false;
    std::memcpy(out, plain_.data(), n);
    plain_.erase(plain_.begin(), plain_.begin() + ptrdiff_t(n));
    return true;
}

std::optional<Frame> SealedSocket::read_frame(Deadline end) {
    for (;;) {
        std::array<uint8_t, kFrameLengthBytes> header;
        if (!read_exact(header.data(), header.size(), end)) return std::nullopt;
        auto n = frame_body_length(header);
        if (!n) return std::nullopt;
        std::vector<uint8_t> body(*n);
        if (!read_exact(body.data(), *n, end)) return std::nullopt;
        auto f = decode_frame_body(body);
        // Heartbeats and undecodable bodies are skipped; end is a fixed time point, so they don't
        // extend the wait.
        if (f && f->type != FrameType::ping) return f;
    }
}

}  // namespace net::testing
