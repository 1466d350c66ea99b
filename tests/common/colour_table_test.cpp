/*
 * Checks colour_of: indexes 0 to 17 give a 0x00RRGGBB value, others return false and leave the
 * output untouched.
 */
#include "common/colour_table.h"

#include <gtest/gtest.h>

#include <climits>

TEST(ColourOf, RgbByIndexAndNothingOutside) {
    auto rgb_of = [](int32_t i) {
        // None of the colours expected below equals this start value, so returning true without
        // writing would show.
        uint32_t rgb = 0xDEADBEEF;
        EXPECT_TRUE(colour_of(i, &rgb)) << i;
        return rgb;
    };
    EXPECT_EQ(rgb_of(0), 0x000000u);   // black
    EXPECT_EQ(rgb_of(2), 0x0000FFu);   // blue, not red: 0x00RRGGBB
    EXPECT_EQ(rgb_of(9), 0x800000u);   // maroon
    EXPECT_EQ(rgb_of(13), 0xFF0000u);  // red
    EXPECT_EQ(rgb_of(16), 0xFFFFFFu);  // white
    EXPECT_EQ(rgb_of(17), 0xFFFF00u);  // yellow
    EXPECT_EQ(rgb_of(3), rgb_of(5));
    EXPECT_EQ(rgb_of(8), rgb_of(14));
    for (int32_t out : {-1, 18, INT32_MIN, INT32_MAX}) {
        uint32_t rgb = 0x123456;
        EXPECT_FALSE(colour_of(out, &rgb)) << out;
        EXPECT_EQ(rgb, 0x123456u);
    }
}
