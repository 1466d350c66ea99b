#include "inbox.h"

#include <cstring>

namespace net {

namespace {

struct Header {
    uint32_t from;
    uint32_t size;
};

// A buffer this large that has emptied goes back to the allocator: a burst the player was
// slow to take must not hold its memory for good.
constexpr size_t kKeptCapacity = 1 << 20;
// Taken messages are cleared out of the front once there are this many bytes of them and they
// are at least half the buffer: each waiting byte then moves at most once for every byte taken
// before it, and the buffer stays within twice what waits (and this).
constexpr size_t kCompactAt = 64 * 1024;

}  // namespace

bool Inbox::push(uint32_t from, std::span<const uint8_t> data) {
    if (bytes_ + data.size() > max_bytes_) return false;
    const Header h{from, uint32_t(data.size())};
    const auto* header = reinterpret_cast<const uint8_t*>(&h);
    buf_.insert(buf_.end(), header, header + sizeof h);
    buf_.insert(buf_.end(), data.begin(), data.end());
    bytes_ += data.size();
    return true;
}

Inbox::Message Inbox::front() const {
    Header h;
    std::memcpy(&h, buf_.data() + head_, sizeof h);
    return {h.from, std::span(buf_.data() + head_ + sizeof h, h.size)};
}

void Inbox::pop() {
    const size_t size = front().data.size();
    head_ += sizeof(Header) + size;
    bytes_ -= size;
    if (head_ == buf_.size()) {
        clear();
    } else if (head_ >= kCompactAt && head_ >= buf_.size() / 2) {
        buf_.erase(buf_.begin(), buf_.begin() + ptrdiff_t(head_));
        head_ = 0;
    }
}

void Inbox::clear() {
    if (buf_.capacity() > kKeptCapacity)
        std::vector<uint8_t>().swap(buf_);
    else
        buf_.clear();
    head_ = 0;
    bytes_ = 0;
}

}  // namespace net
