/*
 * Keeps present players in a map and the ids of departed ones in removed_, which makes add refuse
 * them. A player the host took out is also copied to taken_out_, from where restore can bring it
 * back with its old order. That works only while removed_ still holds the id.
 */
#include "roster.h"

#include <algorithm>

namespace net {

bool Roster::add(const RosterPlayer& p) {
    if (p.id == 0 || contains(p.id) || was_removed(p.id)) return false;
    players_[p.id] = p;
    highest_order_ = std::max(highest_order_, p.order);
    return true;
}

bool Roster::remove(PlayerId id, Clock::TimePoint now, bool by_host) {
    auto it = players_.find(id);
    if (it == players_.end()) return false;
    if (by_host) {
        // Must run before the push below: this player's id is not in removed_ yet, so a later
        // sweep would discard its copy too.
        std::erase_if(taken_out_, [&](const RosterPlayer& p) { return !removed_.contains(p.id); });
        if (taken_out_.size() >= kMaxRosterEntries) taken_out_.pop_front();
        taken_out_.push_back(it->second);
    }
    players_.erase(it);
    removed_.insert(id, now);
    return true;
}

bool Roster::restore(PlayerId id) {
    auto it = std::find_if(taken_out_.begin(), taken_out_.end(),
                           [&](const RosterPlayer& p) { return p.id == id; });
    if (it == taken_out_.end() || !removed_.contains(id)) return false;
    // Otherwise the id would count as both present and removed.
    removed_.erase(id);
    players_[id] = *it;
    taken_out_.erase(it);
    return true;
}

const RosterPlayer* Roster::find(PlayerId id) const {
    auto it = players_.find(id);
    return it == players_.end() ? nullptr : &it->second;
}

// Sorts by the same rule as in_order, so this is its first entry; nullopt when nobody is present.
std::optional<PlayerId> Roster::oldest() const {
    const RosterPlayer* best = nullptr;
    for (const auto& [id, p] : players_)
        if (!best || p.order < best->order || (p.order == best->order && p.id < best->id))
            best = &p;
    if (!best) return std::nullopt;
    return best->id;
}

std::vector<RosterPlayer> Roster::in_order() const {
    std::vector<RosterPlayer> v;
    for (const auto& [id, p] : players_) v.push_back(p);
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
        return a.order != b.order ? a.order < b.order : a.id < b.id;
    });
    return v;
}

// Removal never lowers the highest order: after 1, 2 and 3 join and 3 leaves, the next is 4.
uint64_t Roster::next_order() const { return highest_order_ + 1; }

void Roster::clear() {
    players_.clear();
    removed_.clear();
    taken_out_.clear();
    highest_order_ = 0;
}

}  // namespace net
