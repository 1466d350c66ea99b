/*
 * Keeps records in a fixed array of owning pointers, where null marks a free slot. A pointer from
 * find or add dies when remove resets its slot.
 */
#include "player_table.h"

K_Players* PlayerTable::find(int32_t id) {
    for (auto& slot : slots_) {
        if (slot && slot->id == id) return slot.get();
    }
    return nullptr;
}

K_Players* PlayerTable::add() {
    for (auto& slot : slots_) {
        if (!slot) {
            // Until the caller sets an id, the record has id 0 and find(0) can return it.
            slot = std::make_unique<K_Players>();
            return slot.get();
        }
    }
    return nullptr;
}

bool PlayerTable::remove(int32_t id) {
    for (auto& slot : slots_) {
        if (slot && slot->id == id) {
            slot.reset();
            return true;
        }
    }
    return false;
}

int PlayerTable::occupied() const {
    int n = 0;
    for (const auto& slot : slots_) n += slot ? 1 : 0;
    return n;
}
