/*
 * Runs the readers and writers of the name, colour and skin settings against real files, and
 * checks which folder is chosen to hold them. The fixture gives each test a temporary folder, and
 * the tests compare raw bytes on disk as well as values read back, so format and parsing are both
 * pinned down. Readers report through a pointer, so many tests seed the variable first to tell an
 * untouched value from an overwritten one. The last test also changes environment variables and
 * restores them at its end.
 */
#include "chat/settings_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>

#include "tests/support/file_bytes.h"

namespace fs = std::filesystem;

namespace {

class SettingsFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // Process id plus test name keeps test processes running side by side out of each other's
        // folders.
        dir_ = fs::temp_directory_path() /
               ("chat_settings_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that was killed may have left a folder under the same process id; its files would
        // spoil the tests that expect a missing file.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Only builds the path and creates nothing, so it also serves for files that must be missing.
    std::string file(const char* name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

}  // namespace

TEST_F(SettingsFiles, NameSaveWritesTwentyBytesAndLoadKeepsTheFirstWord) {
    const std::string path = file("name.det");
    std::string name = "old";
    ASSERT_TRUE(name_save(path, "Taro Yamada", &name));
    EXPECT_EQ(read_file(path), "Taro Yamada\n");
    EXPECT_EQ(name, "Taro Yamada");
    // Saving keeps the blank but loading stops at it, so a name of two words does not survive the
    // round trip.
    ASSERT_EQ(name_load(path, &name), NameFile::token);
    EXPECT_EQ(name, "Taro");

    // Twenty bytes, even when that cuts a double-byte character ("あ" is 0x82 0xA0).
    std::string kana;
    // Eleven characters make 22 bytes, 23 with the "x". The cut at 20 keeps "x", nine whole
    // characters and a lone lead byte 0x82.
    for (int i = 0; i < 11; ++i) kana += "\x82\xA0";
    ASSERT_TRUE(name_save(path, "x" + kana, &name));
    EXPECT_EQ(name.size(), 20u);
    EXPECT_EQ(read_file(path), "x" + kana.substr(0, 19) + "\n");
}

TEST_F(SettingsFiles, EmptyNameIsALoneLineFeedAndKeepsThePreviousOnLoad) {
    const std::string path = file("name.det");
    std::string name = "before";
    ASSERT_TRUE(name_save(path, "", &name));
    EXPECT_EQ(name, "");
    EXPECT_EQ(read_file(path), "\n");
    // The save has just emptied the variable, so it is seeded again to show that the loads below
    // leave it alone.
    name = "kept";
    EXPECT_EQ(name_load(path, &name), NameFile::no_token);
    EXPECT_EQ(name, "kept");
    EXPECT_EQ(name_load(file("missing.det"), &name), NameFile::unreadable);
    EXPECT_EQ(name, "kept");
    fs::create_directory(file("folder.det"));
    EXPECT_EQ(name_load(file("folder.det"), &name), NameFile::unreadable);
    EXPECT_EQ(name, "kept");
}

TEST_F(SettingsFiles, HandWrittenLongTokenLoadsTwentySevenBytesThenSavesTwenty) {
    const std::string path = file("name.det");
    write_file(path, "  \t" + std::string(30, 'L') + " tail\n");
    std::string name;
    ASSERT_EQ(name_load(path, &name), NameFile::token);
    EXPECT_EQ(name, std::string(27, 'L'));
    // The same string is source and destination here, and must still end up as its own first 20
    // bytes.
    ASSERT_TRUE(name_save(path, name, &name));
    EXPECT_EQ(name, std::string(20, 'L'));
    EXPECT_EQ(read_file(path), std::string(20, 'L') + "\n");
}

TEST_F(SettingsFiles, NameSaveFailsWhenTheFileCannotBeWritten) {
    std::string name = "kept";
    // The parent folders do not exist, so the file cannot be created; the name changes only when
    // the save succeeds.
    EXPECT_FALSE(name_save((dir_ / "no" / "such" / "name.det").string(), "Taro", &name));
    EXPECT_EQ(name, "kept");
}

TEST_F(SettingsFiles, ColorLoadReadsLikePercentD) {
    struct Case {
        const char* content;
        int32_t expected;  // the index starts at 4
    };
    // Blanks and a sign may precede the digits, and reading stops at the first other character, so
    // "0x10" gives 0. Without digits, or beyond the int32_t range, the index keeps its 4.
    const Case cases[] = {
        {" 7abc", 7},
        {"", 4},
        {"16\n", 16},
        {"blue", 4},
        {"\n\t -3\n", -3},
        {"+12", 12},
        {"-", 4},
        {"0x10", 0},
        {"99999999999", 4},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"2147483648", 4},
    };
    const std::string path = file("color.det");
    for (const auto& c : cases) {
        write_file(path, c.content);
        int32_t index = 4;
        color_l(path, &index);
        EXPECT_EQ(index, c.expected) << '"' << c.content << '"';
    }
    int32_t index = 4;
    color_l(file("missing.det"), &index);
    EXPECT_EQ(index, 4);
}

TEST_F(SettingsFiles, ColorSaveWritesTheIndexAndALineBreak) {
    const std::string path = file("color.det");
    // The old content is longer than the new, so leftover bytes would show if the file were not
    // truncated.
    write_file(path, "123456789 old content");
    color_s(path, 13);
    EXPECT_EQ(read_file(path), "13\n");
    color_s(path, -1);
    EXPECT_EQ(read_file(path), "-1\n");
    int32_t index = 0;
    color_l(path, &index);
    EXPECT_EQ(index, -1);
    color_s((dir_ / "no" / "color.det").string(), 5);  // nothing to report
}

TEST_F(SettingsFiles, SkinListRoundTripsWithoutALineEnd) {
    const std::string path = file("skin_l.det");
    std::string skin = "unchanged";
    EXPECT_FALSE(skin_l_read(path, &skin));
    EXPECT_FALSE(skin_l_read(dir_.string(), &skin));  // a folder is no file
    EXPECT_EQ(skin, "unchanged");

    const std::string long_path = "/home/user/" + std::string(400, 'd') + "/blue skin.qsk";
    skin_l_write(path, long_path);
    EXPECT_EQ(read_file(path), long_path);
    ASSERT_TRUE(skin_l_read(path, &skin));
    EXPECT_EQ(skin, long_path);  // a long path comes back whole

    struct Case {
        const char* content;
        const char* expected;
    };
    // Only the first line counts, without its line end. An empty file is a successful read of an
    // empty path, unlike a missing one.
    const Case cases[] = {
        {"", ""},
        {"/s/def.qsk\n", "/s/def.qsk"},
        {"/s/def.qsk\r\n", "/s/def.qsk"},
        {"/s/a.qsk\n/s/b.qsk", "/s/a.qsk"},
    };
    for (const auto& c : cases) {
        write_file(path, c.content);
        ASSERT_TRUE(skin_l_read(path, &skin));
        EXPECT_EQ(skin, c.expected) << c.content;
    }
}

TEST_F(SettingsFiles, SettingsLiveBesideTheProgramsOrInTheUsersConfigFolder) {
    const std::string saved_xdg =
        std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
    const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    // This folder is never created; taking away write permission instead would not stop a test run
    // as root.
    const std::string unwritable = file("no-such-program-folder");
    struct Case {
        std::string program_dir;
        std::optional<std::string> xdg;  // nullopt: unset
        std::string expected;
    };
    const Case cases[] = {
        {dir_.string(), "/elsewhere", dir_.string()},  // portable: the folder is writable
        {unwritable, file("xdg"), file("xdg") + "/quillo"},
        {unwritable, std::nullopt, file("home") + "/.config/quillo"},
        {unwritable, "relative/xdg", file("home") + "/.config/quillo"},  // not absolute: ignored
        // Installed in a prefix that this user may write (root and /usr/bin): never there.
        {file("prefix/bin"), file("xdg"), file("xdg") + "/quillo"},
    };
    // This bin folder exists and is writable, so writability alone would select it; the
    // share/quillo/skin tree beside it gives it the layout of an installed prefix.
    fs::create_directories(file("prefix/bin"));
    fs::create_directories(file("prefix/share/quillo/skin"));
    setenv("HOME", file("home").c_str(), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        if (c.xdg)
            setenv("XDG_CONFIG_HOME", c.xdg->c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        EXPECT_EQ(settings_folder(c.program_dir), c.expected);
        // Neither "xdg" nor "home" was created beforehand, so this shows that the call makes the
        // folder along with its parents.
        EXPECT_TRUE(fs::is_directory(c.expected));
    }
    // The loop uses EXPECT rather than ASSERT, so a failed case still reaches this restore and
    // later tests in the process see the old values.
    setenv("HOME", saved_home.c_str(), 1);
    if (saved_xdg.empty())
        unsetenv("XDG_CONFIG_HOME");
    else
        setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
}
