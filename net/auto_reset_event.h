#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace net {

class AutoResetEvent;

// Work that a thread waiting for an event can do itself instead of sleeping: the engine whose
// player the event wakes reads its links on the waiting thread, so that a message reaches its
// receiver without passing through a second thread.
class EventPump {
  public:
    using Deadline = std::optional<std::chrono::steady_clock::time_point>;
    virtual ~EventPump() = default;
    // Does the work until `event` is set, the deadline passes or interrupt() is called; false
    // when it cannot do the work now, and the thread sleeps on the event instead.
    virtual bool pump(AutoResetEvent& event, Deadline deadline) = 0;
    // Any thread: makes a pump() that sleeps for more work look at the event again.
    virtual void interrupt() = 0;
};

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

    // Whether a wait would return at once: a set() not yet taken, or closed. Takes nothing.
    bool signalled() const { return state_.load() & (kSignalled | kClosed); }
    // The work waiters do instead of sleeping; null for none.
    void set_pump(std::shared_ptr<EventPump> pump);

  private:
    bool wait_until(EventPump::Deadline deadline);
    std::shared_ptr<EventPump> pump() const;
    void interrupt_pump();

    static constexpr uint32_t kSignalled = 1;
    static constexpr uint32_t kClosed = 2;
    std::atomic<uint32_t> state_{0};
    std::atomic<uint32_t> sleepers_{0};
    std::atomic<uint32_t> pumping_{0};  // waiters inside pump()
    // Taken after the engine's mutex and before the pump's own, never the other way round.
    mutable std::mutex pump_mutex_;
    std::shared_ptr<EventPump> pump_;
};

}  // namespace net
