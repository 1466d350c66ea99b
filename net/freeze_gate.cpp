/*
 * Thawing detaches the held list first, so replayed calls may freeze again.
 */
#include "freeze_gate.h"

namespace net {

void FreezeGate::thaw() {
    frozen_ = false;
    auto held = std::move(held_);
    held_.clear();
    for (auto& f : held) f();
}

}  // namespace net
