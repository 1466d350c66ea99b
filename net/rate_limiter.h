#pragma once
// Lets each source act in bursts of `burst`, then once per `interval`, and follows a bounded
// number of sources. With a total rate, the sources share it: each one's interval stretches to
// what the total allows among the sources it follows, and beyond the total (sources that went
// idle come back with their burst) only a source's first turn is let through, so that many
// sources together get little more than the total, and a newcomer still gets its turn at once.
// Pure: time is given by the caller.
#include <cstddef>
#include <map>
#include <string>

#include "clock.h"

namespace net {

class RateLimiter {
  public:
    // total_per_second 0: no total.
    RateLimiter(size_t burst, Clock::TimePoint::duration interval, size_t max_sources,
                size_t total_per_second = 0);
    // True when `source` may act now (and counts it).
    bool allow(const std::string& source, Clock::TimePoint now);
    size_t sources() const { return due_.size(); }

  private:
    void forget_idle(Clock::TimePoint now);

    Clock::TimePoint::duration interval_;
    Clock::TimePoint::duration slack_;  // how far ahead of now a source may run
    size_t max_sources_;
    size_t total_per_second_;
    // When each source's allowance is back to where an idle source's is; a source that has
    // reached it is idle and forgotten.
    std::map<std::string, Clock::TimePoint> due_;
    Clock::TimePoint forgot_at_{};
    // Turns left of the total (at most a quarter of a second's), and when it was filled.
    double total_left_ = 0;
    Clock::TimePoint filled_at_{};
};

}  // namespace net
