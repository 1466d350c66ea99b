#pragma once
// Lets each source act in bursts of `burst`, then once per `interval`, and follows a bounded
// number of sources. Pure: time is given by the caller.
#include <cstddef>
#include <map>
#include <string>

#include "clock.h"

namespace net {

class RateLimiter {
  public:
    RateLimiter(size_t burst, Clock::TimePoint::duration interval, size_t max_sources);
    // True when `source` may act now (and counts it).
    bool allow(const std::string& source, Clock::TimePoint now);
    size_t sources() const { return due_.size(); }

  private:
    Clock::TimePoint::duration interval_;
    Clock::TimePoint::duration slack_;  // how far ahead of now a source may run
    size_t max_sources_;
    // When each source's allowance is back to where an idle source's is; a source that has
    // reached it is idle and forgotten.
    std::map<std::string, Clock::TimePoint> due_;
};

}  // namespace net
