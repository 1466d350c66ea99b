#include "colour_table.h"

#include <array>

bool colour_of(int32_t index, uint32_t* rgb) {
    static constexpr std::array<uint32_t, 18> kColours = {
        0x000000,  // black
        0x00FFFF,  // aqua
        0x0000FF,  // blue
        0x808080,  // gray
        0xFF00FF,  // fuchsia
        0x808080,  // gray
        0x008000,  // green
        0x00FF00,  // lime
        0xC0C0C0,  // silver
        0x800000,  // maroon
        0x000080,  // navy
        0x808000,  // olive
        0x800080,  // purple
        0xFF0000,  // red
        0xC0C0C0,  // silver
        0x008080,  // teal
        0xFFFFFF,  // white
        0xFFFF00,  // yellow
    };
    if (index < 0 || index >= static_cast<int32_t>(kColours.size())) return false;
    if (rgb) *rgb = kColours[static_cast<std::size_t>(index)];
    return true;
}
