#pragma once
// The 50-slot player table keyed by player id. Each operation scans from slot 0 and stops at
// the first slot that fits.
#include <array>
#include <memory>

#include "k_players.h"

class PlayerTable {
  public:
    static constexpr int kSlots = 50;
    K_Players* find(int32_t id);
    // The first empty slot gets a new record (the caller fills it); nullptr when full.
    K_Players* add();
    // Destroys the first record with this id; false when none matched.
    bool remove(int32_t id);
    int occupied() const;

  private:
    std::array<std::unique_ptr<K_Players>, kSlots> slots_;
};
