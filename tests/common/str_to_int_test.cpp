/*
 * Pins down which texts str_to_int turns into a 32-bit integer, which it refuses with
 * ConversionError, and the exact message that exception carries.
 */
#include "common/str_to_int.h"

#include <gtest/gtest.h>

#include <climits>

// Leading spaces are skipped and decimals may carry a sign. Hex after $, x or 0x fills the 32 bits
// as a pattern, so $FFFFFFFF gives -1.
TEST(StrToInt, ConvertsTheEditorsNumbers) {
    struct Case {
        const char* text;
        int32_t value;
    } cases[] = {
        {"12", 12},
        {" 12", 12},
        {"   -5", -5},
        {"+7", 7},
        {"007", 7},
        {"2147483647", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"$1f", 31},
        {"x1F", 31},
        {"X10", 16},
        {"0x10", 16},
        {"0XfF", 255},
        {" $7FFFFFFF", INT32_MAX},
        {"$FFFFFFFF", -1},
        {"0x80000000", INT32_MIN},
        {"$000000010", 16},
    };
    for (const Case& c : cases) EXPECT_EQ(str_to_int(c.text), c.value) << c.text;
}

// A trailing space, a leading tab and a sign before hex are refused. $100000000 needs 33 bits,
// while $000000010 above passes because leading zeros cost nothing.
TEST(StrToInt, RefusesEverythingElse) {
    const char* cases[] = {
        "",     "   ",  "abc", "12 ",        "1 2",        "12a",         "+",
        "-",    "--1",  "- 1", "\t1",        "2147483648", "-2147483649", "99999999999999999999",
        "$",    "0x",   "x",   "$100000000", "$1g",        "-$1",         "+0x1",
        "0x 1", "１２",
    };
    for (const char* text : cases) {
        EXPECT_THROW(str_to_int(text), ConversionError) << text;
    }
}

TEST(StrToInt, ErrorQuotesTheText) {
    try {
        str_to_int("abc");
        FAIL();
    } catch (const ConversionError& e) {
        EXPECT_STREQ(e.what(), "'abc' は数値ではありません");
    }
    try {
        str_to_int("");
        FAIL();
    } catch (const ConversionError& e) {
        EXPECT_STREQ(e.what(), "'' は数値ではありません");
    }
}
