#pragma once
// The largest window a skin may ask for. A skin's size comes from a file anyone can hand
// over; a window larger than this could not be seen whole on any screen up to 4K (3840 x 2160,
// either way up), and every pixel of it costs memory in the window system and in ours
// (4 bytes each: 56 MB at this size).
#include <algorithm>
#include <cstdint>

constexpr int kMaxWindowSide = 3840;

// One side of a skin's outer size as a window takes it: 0 to kMaxWindowSide.
constexpr int window_side(int32_t skin_side) {
    return std::clamp<int32_t>(skin_side, 0, kMaxWindowSide);
}
