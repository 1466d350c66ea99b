#include "common/cp932.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

TEST(Cp932, EncodesWithTheWindowsTable) {
    // "～" is 81 60 in CP932 (strict Shift_JIS would refuse it or pick another code).
    EXPECT_EQ(to_cp932("てすとです～♪"),
              "\x82\xC4\x82\xB7\x82\xC6\x82\xC5\x82\xB7\x81\x60\x81\xF4");
    EXPECT_EQ(to_cp932("ab\\~"), "ab\\~");
    EXPECT_EQ(to_cp932("ｱｲ"), "\xB1\xB2");  // half-width katakana: one byte each
    EXPECT_EQ(to_cp932(""), "");
    EXPECT_EQ(to_cp932(std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST(Cp932, RefusesWhatItCannotEncode) {
    EXPECT_EQ(to_cp932("a😀"), std::nullopt);        // no CP932 form
    EXPECT_EQ(to_cp932("\xC3\x28"), std::nullopt);  // not UTF-8
    EXPECT_EQ(to_cp932("\xE3\x81"), std::nullopt);  // UTF-8 cut short
}

TEST(Cp932, DecodesAndReplacesWhatIsNotCp932) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    } cases[] = {
        {"\x82\xC4\x81\x60", "て～"},
        {"\x95\x5C\x83\x5C", "表ソ"},
        {"abc\x82", "abc" + fffd},                    // double-byte character cut in half
        {"\x82 a", fffd + " a"},                      // lead byte, then no trail byte
        {"\x85\x40x", fffd + "x"},                    // a pair without a character: one U+FFFD
        {"\x80\xA0\xFDz", fffd + fffd + fffd + "z"},  // bytes that are never CP932
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(from_cp932(c.in), c.out) << c.in;
}

TEST(Cp932, CutBytesMayHalveACharacter) {
    EXPECT_EQ(cut_bytes("\x82\xC4\x82\xB7", 3), "\x82\xC4\x82");
    EXPECT_EQ(cut_bytes("ab", 5), "ab");
}

TEST(Cp932, ConvertsOnSeveralThreadsAtOnce) {
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&failures, t] {
            for (int i = 0; i < 2000; ++i) {
                auto bytes = to_cp932("てすとです～♪" + std::to_string(i));
                if (!bytes || from_cp932(*bytes) != "てすとです～♪" + std::to_string(i)) {
                    ++failures[t];
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}
