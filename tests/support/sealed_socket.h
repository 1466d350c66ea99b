#pragma once
// A blocking connection that speaks the links' record stream by hand, for tests and benchmarks
// that play a peer no engine would be.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "net/frame.h"
#include "net/record.h"

namespace net::testing {

class SealedSocket {
  public:
    using Deadline = std::chrono::steady_clock::time_point;
    // Takes a connected socket and sends it our key.
    explicit SealedSocket(int fd);
    ~SealedSocket();
    SealedSocket(const SealedSocket&) = delete;
    SealedSocket& operator=(const SealedSocket&) = delete;

    // Seals bytes as one record, once the keys are agreed; false when that fails.
    bool send(std::span<const uint8_t> plain, Deadline end = default_deadline());
    // Bytes as they are, outside the record stream.
    bool send_raw(std::span<const uint8_t> bytes);
    // The next frame other than a heartbeat; nullopt once the other end closed, the stream
    // broke or nothing came in time.
    std::optional<Frame> read_frame(Deadline end = default_deadline());
    bool eof() const { return eof_; }
    // Our public key of the link, as a hello proves the token for it.
    std::span<const uint8_t> own_key() const { return record_.own_key(); }
    int fd() const { return fd_; }
    static Deadline default_deadline() {
        return std::chrono::steady_clock::now() + std::chrono::seconds(10);
    }

  private:
    bool fill(Deadline end);  // reads once more; false at the end
    bool read_exact(uint8_t* out, size_t n, Deadline end);
    int fd_;
    bool eof_ = false;
    RecordStream record_;
    std::vector<uint8_t> plain_, wire_;
};

}  // namespace net::testing
