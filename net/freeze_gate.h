#pragma once
// For tests: a frozen engine stands for a stopped process. What reaches the engine from outside
// (frames, closed links, ticks, searches) stops at its entry points; what arrived runs on thaw.
#include <functional>
#include <vector>

namespace net {

class FreezeGate {
  public:
    bool frozen() const { return frozen_; }
    // Keeps `call` until thaw(); only while frozen.
    void hold(std::function<void()> call) { held_.push_back(std::move(call)); }
    void freeze() { frozen_ = true; }
    // Runs what was held, in the order it came.
    void thaw();

  private:
    bool frozen_ = false;
    std::vector<std::function<void()>> held_;
};

}  // namespace net
