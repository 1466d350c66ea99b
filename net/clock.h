#pragma once
#include <atomic>
#include <chrono>

namespace net {

// The engine reads time only through a Clock, so keep-alive and host migration can be
// tested by advancing a ManualClock instead of sleeping.
class Clock {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
};

class SteadyClock : public Clock {
  public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
};

// Starts at an arbitrary fixed point; moves only when advanced. Safe from any thread.
class ManualClock : public Clock {
  public:
    TimePoint now() const override { return TimePoint(std::chrono::nanoseconds(ns_.load())); }
    void advance(std::chrono::nanoseconds d) { ns_ += d.count(); }

  private:
    std::atomic<int64_t> ns_{1'000'000'000};
};

}  // namespace net
