/*
 * Keeps the ids in a set for lookup and in a queue by insertion time for expiry; only insert drops
 * expired ones, so contains may still report an id past its hold.
 */
#include "removed_ids.h"

namespace net {

RemovedIds::RemovedIds(Clock::TimePoint::duration hold, size_t capacity)
    : hold_(hold), capacity_(capacity) {}

void RemovedIds::insert(uint32_t id, Clock::TimePoint now) {
    while (!order_.empty() && (now - order_.front().when >= hold_ || order_.size() >= capacity_)) {
        ids_.erase(order_.front().id);
        order_.pop_front();
    }
    // An id already held keeps its first time and place in the queue.
    if (capacity_ == 0 || !ids_.insert(id).second) return;
    order_.push_back({id, now});
}

void RemovedIds::erase(uint32_t id) {
    if (ids_.erase(id)) std::erase_if(order_, [&](const Entry& e) { return e.id == id; });
}

std::vector<uint32_t> RemovedIds::latest(Clock::TimePoint now, size_t max) const {
    std::vector<uint32_t> ids;
    for (auto it = order_.rbegin(); it != order_.rend() && ids.size() < max; ++it) {
        if (now - it->when >= hold_) break;
        ids.push_back(it->id);
    }
    return ids;
}

void RemovedIds::clear() {
    order_.clear();
    ids_.clear();
}

}  // namespace net
