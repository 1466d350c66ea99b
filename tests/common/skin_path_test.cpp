#include "common/skin_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

TEST(SkinPath, NameAndFolderParts) {
    struct Case {
        const char* path;
        const char* name;
        const char* folder;
    } cases[] = {
        {"D:\\pics\\back.bmp", "back.bmp", "D:\\pics"},
        {"D:\\back.bmp", "back.bmp", "D:\\"},  // a drive root keeps its separator
        {"D:back.bmp", "back.bmp", "D:"},
        {"back.bmp", "back.bmp", ""},
        {"", "", ""},
        {"skin/def/def.qsk", "def.qsk", "skin/def"},
        {"/def.qsk", "def.qsk", "/"},
        {"a\\\\b.bmp", "b.bmp", "a\\\\"},  // after another separator the last one stays
        {"a/b\\c.bmp", "c.bmp", "a/b"},
        {"a\\", "", "a"},
        // "表" is 95 5C and "ソ" 83 5C: their trail bytes are no separators.
        {"\x95\x5C.bmp", "\x95\x5C.bmp", ""},
        {"d\\\x83\x5C\\\x95\x5C.bmp", "\x95\x5C.bmp", "d\\\x83\x5C"},
        {"\x95\x5C\\x", "x", "\x95\x5C"},  // the character before is "表", not "\"
        {"ab\x95", "ab\x95", ""},          // a lead byte at the very end stands alone
    };
    for (const auto& c : cases) {
        EXPECT_EQ(name_part(c.path), c.name) << c.path;
        EXPECT_EQ(folder_part(c.path), c.folder) << c.path;
    }
}

TEST(SkinPath, PictureFileJoinsFolderAndDecodedName) {
    EXPECT_EQ(picture_file("/s/def", "back.bmp"), "/s/def/back.bmp");
    EXPECT_EQ(picture_file("/", "back.bmp"), "/back.bmp");
    EXPECT_EQ(picture_file("", "back.bmp"), "back.bmp");
    EXPECT_EQ(picture_file("/s", "\x91\x97\x90\x4D.bmp"), "/s/送信.bmp");
    // Only real "\" separators become "/", never the trail byte of "表".
    EXPECT_EQ(picture_file("/s", "sub\\\x95\x5C.bmp"), "/s/sub/表.bmp");
}

TEST(SkinPath, ExeDirIsTheFolderOfThisProgram) {
    std::string dir = exe_dir();
    ASSERT_FALSE(dir.empty());
    EXPECT_NE(dir.back(), '/');
    EXPECT_EQ(std::filesystem::canonical("/proc/self/exe").parent_path().string(), dir);
}
