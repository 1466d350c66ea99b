#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace net {

// An auto-reset event: set() wakes one waiter (or the next wait), which resets it.
class AutoResetEvent {
public:
    void set();
    // Waits until set; false once close() has been called.
    bool wait();
    // Waits at most d; false on time-out or when closed.
    bool wait_for(std::chrono::milliseconds d);
    void close();

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool signalled_ = false;
    bool closed_ = false;
};

}  // namespace net
