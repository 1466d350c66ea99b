#pragma once
// The ids of players that have gone, remembered long enough that nobody can come back as one,
// and no longer: a session that players join and leave without end stays small.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_set>
#include <vector>

#include "clock.h"

namespace net {

class RemovedIds {
  public:
    RemovedIds(Clock::TimePoint::duration hold, size_t capacity);
    // Ids older than `hold` are forgotten; past the capacity, the oldest go first.
    void insert(uint32_t id, Clock::TimePoint now);
    bool contains(uint32_t id) const { return ids_.count(id) != 0; }
    void erase(uint32_t id);
    // The ids removed within `hold` before `now`, the latest first, at most `max` of them.
    std::vector<uint32_t> latest(Clock::TimePoint now, size_t max) const;
    size_t size() const { return ids_.size(); }
    void clear();

  private:
    struct Entry {
        uint32_t id;
        Clock::TimePoint when;
    };
    Clock::TimePoint::duration hold_;
    size_t capacity_;
    std::deque<Entry> order_;
    std::unordered_set<uint32_t> ids_;
};

}  // namespace net
