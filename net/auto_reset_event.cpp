#include "auto_reset_event.h"

namespace net {

void AutoResetEvent::set() {
    {
        std::lock_guard lock(m_);
        signalled_ = true;
    }
    cv_.notify_one();
}

bool AutoResetEvent::wait() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return signalled_ || closed_; });
    if (closed_) return false;
    signalled_ = false;
    return true;
}

bool AutoResetEvent::wait_for(std::chrono::milliseconds d) {
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, d, [&] { return signalled_ || closed_; })) return false;
    if (closed_) return false;
    signalled_ = false;
    return true;
}

void AutoResetEvent::close() {
    {
        std::lock_guard lock(m_);
        closed_ = true;
    }
    cv_.notify_all();
}

}  // namespace net
