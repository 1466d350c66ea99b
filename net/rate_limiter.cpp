/*
 * Limits each source with a single time point, its due time, which every allowed action moves one
 * interval further ahead.
 */
#include "rate_limiter.h"

#include <algorithm>
#include <iterator>

namespace net {

// With burst 3 and a 1 s interval the slack is 2 s: three calls at time 0 move due to 1, 2 and 3
// s, and the fourth finds 3 > 2. Burst 0 acts as 1.
RateLimiter::RateLimiter(size_t burst, Clock::TimePoint::duration interval, size_t max_sources)
    : interval_(interval),
      slack_(interval * static_cast<Clock::TimePoint::duration::rep>(burst > 0 ? burst - 1 : 0)),
      max_sources_(max_sources) {}

bool RateLimiter::allow(const std::string& source, Clock::TimePoint now) {
    auto it = due_.find(source);
    if (it == due_.end()) {
        if (due_.size() >= max_sources_)
            std::erase_if(due_, [&](const auto& entry) { return entry.second <= now; });
        // Still full of busy sources: a newcomer waits rather than growing the table.
        if (due_.size() >= max_sources_) return false;
        it = due_.emplace(source, now).first;
    }
    auto start = std::max(it->second, now);
    if (start - now > slack_) return false;
    // Reached only when allowed: refused calls do not lengthen the wait.
    it->second = start + interval_;
    return true;
}

}  // namespace net
