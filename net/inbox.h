#pragma once
// The messages waiting for the player's receive(), in arrival order, back to back in one
// buffer (the sender and the size, then the bytes), so that a message costs no allocation of
// its own. Holds at most `max_bytes` of messages (the headers not counted).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace net {

class Inbox {
  public:
    struct Message {
        uint32_t from;
        std::span<const uint8_t> data;  // valid until the next push() or pop()
    };

    explicit Inbox(size_t max_bytes) : max_bytes_(max_bytes) {}
    // False, and nothing kept, when the message would take the inbox past its limit.
    bool push(uint32_t from, std::span<const uint8_t> data);
    bool empty() const { return head_ == buf_.size(); }
    Message front() const;  // only when not empty()
    void pop();
    void clear();
    size_t bytes() const { return bytes_; }

  private:
    size_t max_bytes_;
    std::vector<uint8_t> buf_;  // buf_[head_, end) waits
    size_t head_ = 0;
    size_t bytes_ = 0;  // the messages' own bytes
};

}  // namespace net
