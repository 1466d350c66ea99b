#pragma once
// The players of a session as every engine sees them: ids, join order, tokens, and the
// choice of the next host. No sockets here.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "clock.h"
#include "frame.h"
#include "removed_ids.h"

namespace net {

struct RosterPlayer {
    PlayerId id = 0;
    uint64_t order = 0;
    std::string name;
    std::string address;  // where it listens, as the host told us
    uint16_t port = 0;
    // Ours: the token the host gave us. Another's: the secret its hello to us must prove
    // (pair_secret), or nothing when it does not say hello to us.
    Token token{};
    bool local = false;
};

class Roster {
  public:
    // False when the id is 0, present, or was removed lately (ids are not reused while anyone
    // could still speak for the player that had it).
    bool add(const RosterPlayer& p);
    // True when the player was present. `by_host`: the host took it out, and a new host that
    // still counts it in may give it back (restore) while its id is held.
    bool remove(PlayerId id, Clock::TimePoint now, bool by_host = false);
    // Puts back a player the host took out lately; false when there is none.
    bool restore(PlayerId id);
    const RosterPlayer* find(PlayerId id) const;
    bool contains(PlayerId id) const { return players_.count(id) != 0; }
    bool was_removed(PlayerId id) const { return removed_.contains(id); }
    // The players removed while their ids are held, the latest first, at most `max`.
    std::vector<PlayerId> removed_lately(Clock::TimePoint now, size_t max) const {
        return removed_.latest(now, max);
    }
    size_t size() const { return players_.size(); }
    size_t removed_remembered() const { return removed_.size(); }
    // The player that joined first; every engine makes the same choice.
    std::optional<PlayerId> oldest() const;
    // Players in join order.
    std::vector<RosterPlayer> in_order() const;
    // Every player, in no particular order, without copying any.
    template <class F>
    void for_each(F&& f) const {
        for (const auto& entry : players_) f(entry.second);
    }
    // A fresh id for the host to hand out, drawn from `random` (a random bit generator): never
    // 0, never one in use or removed lately.
    template <class Random>
    PlayerId new_id(Random& random) const {
        for (;;) {
            auto id = static_cast<PlayerId>(random());
            if (id != 0 && !contains(id) && !was_removed(id)) return id;
        }
    }
    uint64_t next_order() const;
    void clear();

  private:
    std::map<PlayerId, RosterPlayer> players_;
    RemovedIds removed_{kRemovedIdHold, kMaxRemovedIds};
    // Players the host took out whose ids are still held, the latest last; never more than a
    // session holds.
    std::deque<RosterPlayer> taken_out_;
    uint64_t highest_order_ = 0;
};

}  // namespace net
