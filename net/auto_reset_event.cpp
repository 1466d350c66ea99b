#include "auto_reset_event.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

namespace net {

namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

uint32_t* word(std::atomic<uint32_t>& a) { return reinterpret_cast<uint32_t*>(&a); }

// Sleeps while the word still holds `expected`, at most until the monotonic deadline.
void futex_wait(std::atomic<uint32_t>& a, uint32_t expected, const timespec* deadline) {
    syscall(SYS_futex, word(a), FUTEX_WAIT_BITSET_PRIVATE, expected, deadline, nullptr,
            FUTEX_BITSET_MATCH_ANY);
}

void futex_wake(std::atomic<uint32_t>& a, int count) {
    syscall(SYS_futex, word(a), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

}  // namespace

void AutoResetEvent::set() {
    // Both sides use sequentially consistent operations: either the waiter sees the signal
    // before it sleeps, or this sees the sleeper and wakes it.
    if (state_.fetch_or(kSignalled) & kSignalled) return;
    if (sleepers_.load() > 0) futex_wake(state_, 1);
    interrupt_pump();
}

void AutoResetEvent::close() {
    state_.fetch_or(kClosed);
    futex_wake(state_, INT_MAX);
    interrupt_pump();
}

void AutoResetEvent::set_pump(std::shared_ptr<EventPump> pump) {
    std::lock_guard lock(pump_mutex_);
    pump_ = std::move(pump);
}

std::shared_ptr<EventPump> AutoResetEvent::pump() const {
    std::lock_guard lock(pump_mutex_);
    return pump_;
}

void AutoResetEvent::interrupt_pump() {
    // Same pairing as with sleepers_: a waiter that enters pump() after this load sees the
    // signal before it sleeps.
    if (pumping_.load() == 0) return;
    if (auto p = pump()) p->interrupt();
}

bool AutoResetEvent::wait_until(EventPump::Deadline deadline) {
    timespec until{};
    if (deadline) {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch())
                      .count();
        until.tv_sec = time_t(ns / 1'000'000'000);
        until.tv_nsec = long(ns % 1'000'000'000);
    }
    for (;;) {
        uint32_t s = state_.load();
        if (s & kClosed) return false;
        if (s & kSignalled) {
            if (state_.compare_exchange_weak(s, s & ~kSignalled)) return true;
            continue;
        }
        if (deadline && std::chrono::steady_clock::now() >= *deadline) return false;
        if (auto p = pump()) {
            pumping_.fetch_add(1);
            bool pumped = p->pump(*this, deadline);
            pumping_.fetch_sub(1);
            if (pumped) continue;
        }
        sleepers_.fetch_add(1);
        futex_wait(state_, s, deadline ? &until : nullptr);
        sleepers_.fetch_sub(1);
    }
}

}  // namespace net
