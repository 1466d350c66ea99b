/*
 * Keeps one time per source, the moment its allowance is whole again, and compares it with now to
 * grant or refuse a turn. A granted turn pushes that time on by an interval; a refused one leaves
 * it alone. With a total set, a shared budget refilled by elapsed time is checked as well.
 */
#include "rate_limiter.h"

#include <algorithm>
#include <chrono>
#include <iterator>

namespace net {

RateLimiter::RateLimiter(size_t burst, Clock::TimePoint::duration interval, size_t max_sources,
                         size_t total_per_second)
    : interval_(interval),
      slack_(interval * static_cast<Clock::TimePoint::duration::rep>(burst > 0 ? burst - 1 : 0)),
      max_sources_(max_sources),
      total_per_second_(total_per_second) {}

void RateLimiter::forget_idle(Clock::TimePoint now) {
    std::erase_if(due_, [&](const auto& entry) { return entry.second <= now; });
    forgot_at_ = now;
}

bool RateLimiter::allow(const std::string& source, Clock::TimePoint now) {
    // Idle sources count against the total's share until forgotten: once a second at most.
    if (total_per_second_ && now - forgot_at_ >= std::chrono::seconds(1)) forget_idle(now);
    auto it = due_.find(source);
    const bool first = it == due_.end();
    if (first) {
        if (due_.size() >= max_sources_) forget_idle(now);
        // Still full of busy sources: a newcomer waits rather than growing the table.
        if (due_.size() >= max_sources_) return false;
        it = due_.emplace(source, now).first;
    }
    auto start = std::max(it->second, now);
    // Without a total, burst 3 and a 100 ms interval give a slack of 200 ms: turns asked at one
    // instant start 0, 100 and 200 ms ahead, and a fourth at 300 is refused.
    if (start - now > slack_) return false;
    auto interval = interval_;
    if (total_per_second_) {
        const double rate = double(total_per_second_);
        total_left_ = std::min(
            rate / 4, total_left_ + rate * std::chrono::duration<double>(now - filled_at_).count());
        filled_at_ = now;
        if (total_left_ < 1 && !first) return false;
        total_left_ = std::max(0.0, total_left_ - 1);
        // With 20 sources under a total of 10 a second, each gets an interval of 2 s.
        auto share =
            std::chrono::duration_cast<Clock::TimePoint::duration>(std::chrono::seconds(1)) *
            static_cast<Clock::TimePoint::duration::rep>(due_.size()) /
            static_cast<Clock::TimePoint::duration::rep>(total_per_second_);
        interval = std::max(interval, share);
    }
    it->second = start + interval;
    return true;
}

}  // namespace net
