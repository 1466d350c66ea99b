#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace net {

// An auto-reset event: set() wakes one waiter (or the next wait), which resets it.
// Built on one futex word: a set with nobody asleep costs no system call, and a wake-up is
// one system call on each side.
class AutoResetEvent {
  public:
    void set();
    // Waits until set; false once close() has been called.
    bool wait() { return wait_until(std::nullopt); }
    // Waits at most d; false on time-out or when closed.
    bool wait_for(std::chrono::milliseconds d) {
        return wait_until(std::chrono::steady_clock::now() + d);
    }
    void close();

  private:
    bool wait_until(std::optional<std::chrono::steady_clock::time_point> deadline);

    static constexpr uint32_t kSignalled = 1;
    static constexpr uint32_t kClosed = 2;
    std::atomic<uint32_t> state_{0};
    std::atomic<uint32_t> sleepers_{0};
};

}  // namespace net
