/*
 * Checks the text the chat shows: numbers padded to a fixed width, a received line put under its
 * sender's name, the window caption and the closing message boxes. The tests are independent,
 * share no state and run mostly from tables of input and expected output. The caption cases build
 * on the number cases, since the count in a caption follows the same width rule.
 */
#include "chat/chat_text.h"

#include <gtest/gtest.h>

#include <climits>

TEST(Itoan, RightAlignsOrFillsWithAsterisks) {
    struct Case {
        int32_t value;
        int width;
        const char* expected;
    };
    // A minus sign takes a column too: -9 fits in width 2, but -10 needs three and turns into
    // asterisks. Width 0 leaves room for nothing, so the result is empty.
    const Case cases[] = {
        {3, 2, " 3"},
        {50, 3, " 50"},
        {-5, 3, " -5"},
        {123, 2, "**"},
        {-12, 2, "**"},
        {0, 2, " 0"},
        {99, 2, "99"},
        {-9, 2, "-9"},
        {100, 3, "100"},
        {-10, 2, "**"},
        {7, 1, "7"},
        {INT32_MIN, 3, "***"},
        {INT32_MIN, 11, "-2147483648"},
        {0, 0, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(itoan(c.value, c.width), c.expected) << c.value << " in width " << c.width;
}

// A received line under its sender's name: only what stands before the first " >" is ever
// replaced.
TEST(LineUnderName, KeepsEveryByteButTheNameItPutsInFront) {
    const std::string bob = "\x83\x7b\x83\x75";  // ボブ in CP932
    struct Case {
        // A line that already starts with the name and " >" stays as it is, even if the name
        // itself holds " >": "a >b >hi" from "a >b" is not cut at its first " >".
        std::string line, name, shown;
    } cases[] = {
        {"Jiro >hi", "Jiro", "Jiro >hi"},
        {bob + " >hi", "Jiro", "Jiro >hi"},
        {"Jiro2 >hi", "Jiro", "Jiro >hi"},
        {"Jir >hi", "Jiro", "Jiro >hi"},
        {bob + " >a >b", "Jiro", "Jiro >a >b"},
        {"no name", "Jiro", "Jiro >no name"},
        {"", "Jiro", "Jiro >"},
        {" >hi", "Jiro", "Jiro >hi"},
        {" >hi", "", " >hi"},
        {"Jiro >hi", "", " >hi"},
        {"a >b >hi", "a >b", "a >b >hi"},
        {"a >hi", "a >b", "a >b >hi"},
        {bob + " >" + bob, bob, bob + " >" + bob},
    };
    for (const auto& c : cases) EXPECT_EQ(line_under_name(c.line, c.name), c.shown) << c.line;
}

TEST(CaptionText, CountAgainstFiftyAndTheHostMark) {
    EXPECT_EQ(caption_text(3, 1), "◆Rarezu◇　 3/ 50　HOST");
    EXPECT_EQ(caption_text(12, 0), "◆Rarezu◇　12/ 50");
    EXPECT_EQ(caption_text(1, 2), "◆Rarezu◇　 1/ 50");  // only 1 is the host mark
    // The count has two columns, so 100 becomes "**" and the caption keeps its length.
    EXPECT_EQ(caption_text(100, 0), "◆Rarezu◇　**/ 50");
}

TEST(EndMessage, EveryCodeHasItsBox) {
    struct Case {
        uint32_t code;
        const char* text;
        BoxIcon icon;
    };
    const Case cases[] = {
        {1, "DirectPlay オブジェクトを\n作れませんでした\n終了します", BoxIcon::None},
        {2, "サービス・プロバイダの\n列挙に失敗しました\n終了します", BoxIcon::None},
        {3, "サービス・プロバイダの\n初期化に失敗しました\n終了します", BoxIcon::None},
        {4, "nameの書き込みに\n失敗しました\n終了します", BoxIcon::None},
        {5, "セッションの作成に\n失敗しました\n終了します", BoxIcon::None},
        {7, "セッションの参加に失敗しました\n終了します", BoxIcon::Warning},
        {8, "イベントオブジェクト作成に失敗しました\n終了します", BoxIcon::Warning},
        {9, "プレイヤーの作成に失敗しました\n終了します", BoxIcon::Warning},
        {10, "プレイヤーの列挙に失敗しました\n終了します", BoxIcon::Warning},
        {11, "スレッド作成に失敗しました\n終了します", BoxIcon::Warning},
    };
    for (const auto& c : cases) {
        const EndMessage m = end_message(EndCode{c.code});
        ASSERT_NE(m.text, nullptr) << c.code;
        EXPECT_STREQ(m.text, c.text) << c.code;
        EXPECT_STREQ(m.caption, "終了") << c.code;
        EXPECT_EQ(m.icon, c.icon) << c.code;
    }
    // Code 6 is a gap inside the table; a null text marks a code without a box.
    for (uint32_t none : {0u, 6u, 12u, 0xFFFFFFFFu})
        EXPECT_EQ(end_message(EndCode{none}).text, nullptr);
}
