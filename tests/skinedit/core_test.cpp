// The editor's rules that need no window.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/cp932.h"
#include "common/str_to_int.h"
#include "skinedit/core/editor_paths.h"
#include "skinedit/core/page_texts.h"
#include "skinedit/core/picture_name_error.h"

// Exercises the skin editor's plain functions: completing a save name, cutting a folder from a
// path, copying between the skin and the page texts, naming picture fields and finding the default
// skin. The copying tests go both ways: texts_from_model turns CP932 names into UTF-8 texts, and
// texts_to_model writes edited texts back or throws at the first bad one. The last test works on
// real folders and changes XDG_DATA_HOME for the whole process, so it must put the variable back.
TEST(SaveName, QskIsAddedUnlessTheExtensionIsExactlyQsk) {
    struct Case {
        const char* chosen;
        const char* saved;
    } cases[] = {
        {"/s/a", "/s/a.qsk"},
        {"/s/a.qsk", "/s/a.qsk"},
        {"/s/a.QSK", "/s/a.QSK.qsk"},
        {"/s/a.Qsk", "/s/a.Qsk.qsk"},
        {"/s/a.qsk.bak", "/s/a.qsk.bak.qsk"},
        {"/s.qsk/a", "/s.qsk/a.qsk"},  // a dot in the folder is no extension
        {"/s/.qsk", "/s/.qsk"},
        {"a", "a.qsk"},
    };
    for (const Case& c : cases) EXPECT_EQ(with_qsk(c.chosen), c.saved) << c.chosen;
}

// The last byte of あ in UTF-8 is 0x82, a CP932 lead byte, so a scan that skipped trail bytes would
// swallow the slash after it.
TEST(NativeFolder, IsTheTextBeforeTheLastSlash) {
    EXPECT_EQ(native_folder("/home/u/skins/blue/back.bmp"), "/home/u/skins/blue");
    EXPECT_EQ(native_folder("/back.bmp"), "/");
    EXPECT_EQ(native_folder("back.bmp"), "");
    // UTF-8 bytes that look like CP932 lead bytes do not hide a separator.
    EXPECT_EQ(native_folder("/あ/back.bmp"), "/あ");
}

// A plain byte search for the last backslash would stop inside 表 and leave ".bmp". Both '/' and a
// real '\\' end the folder part.
TEST(PageTexts, PicturesShowTheirNamePartWholeEvenWithABackslashTrailByte) {
    K_Skin skin = default_skin();
    skin.cg_file = to_cp932("/home/u/表示/ソ表.bmp").value();  // 表 and ソ end in 0x5C
    skin.btn_cg[3] = to_cp932("C:\\skins\\終了01.bmp").value();
    PageTexts t = texts_from_model(skin);
    EXPECT_EQ(t.cg_file, "ソ表.bmp");
    EXPECT_EQ(t.btn_cg[3], "終了01.bmp");
    EXPECT_EQ(t.btn_cg[0], "送信.bmp");
}

// Button pictures lie in pairs, released then pressed, so button 4 counted from 0 has its pressed
// picture at 2 * 4 + 1 = 9.
TEST(PageTexts, PictureNamesAreStoredAsCp932) {
    K_Skin skin = default_skin();
    PageTexts t = texts_from_model(skin);
    t.btn_cg[9] = "アイピー.bmp";
    texts_to_model(t, skin);
    EXPECT_EQ(skin.cg_file, default_skin().cg_file);
    EXPECT_EQ(skin.btn_down(4), to_cp932("アイピー.bmp").value());
}

// Every failure stops at its field: the fields before it take their new values, the ones
// after keep the old.
TEST(PageTexts, AFailingFieldStopsTheCopyThere) {
    const K_Skin before = default_skin();
    PageTexts t = texts_from_model(before);
    t.window_mode = false;
    t.size_y = "300";
    t.btn_x[0] = "7";
    t.msg_x[0] = "9";

    {
        // The edits in t show how far the copy got: the mode changes to 0, while size_y keeps 290
        // instead of taking "300".
        PageTexts bad = t;
        bad.size_x = "abc";
        K_Skin skin = before;
        try {
            texts_to_model(bad, skin);
            // FAIL() returns from the test, so the half-copied skin is examined only after the
            // expected exception.
            FAIL() << "no error";
        } catch (const ConversionError& e) {
            EXPECT_STREQ(e.what(), "'abc' は数値ではありません");
        }
        EXPECT_EQ(skin.win_mode, 0);
        EXPECT_EQ(skin.size_x, 486);
        EXPECT_EQ(skin.size_y, 290);  // after the failing field
    }
    {
        PageTexts bad = t;
        bad.btn_cg[2] = "終了２.bmp";
        bad.btn_cg[3] = "終了😀.bmp";  // no CP932 form
        K_Skin skin = before;
        try {
            texts_to_model(bad, skin);
            FAIL() << "no error";
        } catch (const PictureNameError& e) {
            // Slot 0 is the background, so btn_cg[3] is reported as slot 3 + 1 = 4.
            EXPECT_EQ(e.slot(), 4);
            EXPECT_NE(std::string(e.what()).find("「終了」ボタンの↓画像"), std::string::npos)
                << e.what();
        }
        EXPECT_EQ(skin.btn_pos[0].x, 7);
        EXPECT_EQ(from_cp932(skin.btn_cg[2]), "終了２.bmp");
        EXPECT_EQ(skin.btn_cg[3], before.btn_cg[3]);
        // The message positions are copied after the pictures, so the "9" never arrives.
        EXPECT_EQ(skin.msg_pos[0].x, 0);
    }
}

TEST(PictureFields, SkinFileFieldNamesMapToTheEditorsSlots) {
    EXPECT_EQ(picture_slot_of_field("cg_file"), 0);
    EXPECT_EQ(picture_slot_of_field("btn_cg[0]"), 1);
    EXPECT_EQ(picture_slot_of_field("btn_cg[9]"), 10);
    EXPECT_EQ(picture_slot_of_field("size_x"), -1);
    EXPECT_EQ(picture_field_label(0), "背景画像");
    EXPECT_EQ(picture_field_label(10), "「IPConfig.exe」ボタンの↓画像");
}

TEST(DefaultSkinFile, AnInstalledEditorWorksOnTheUsersOwnCopyOfTheShippedSkin) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("default-skin-" + std::to_string(getpid()));
    const fs::path shipped = dir / "prefix/share/quillo/skin/def";
    fs::create_directories(shipped);
    fs::create_directories(dir / "prefix/bin");
    fs::create_directories(dir / "portable/skin/def");
    for (const char* f : {"def.qsk", "back.bmp"}) std::ofstream(shipped / f) << "shipped " << f;
    const char* saved = std::getenv("XDG_DATA_HOME");
    // Copied because setenv may invalidate the pointer from getenv; afterwards the pointer only
    // tells unset from empty.
    const std::string saved_data = saved ? saved : "";
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);

    const fs::path own = dir / "data/quillo/skin/def";
    // A skin/def folder beside the program is used in place, without a copy.
    EXPECT_EQ(default_skin_file((dir / "portable").string()),
              (dir / "portable/skin/def/def.qsk").string());
    // Nothing lies beside bin, so the skin shipped under ../share is copied to the user's data
    // folder and the copy's path is returned.
    EXPECT_EQ(default_skin_file((dir / "prefix/bin").string()), (own / "def.qsk").string());
    EXPECT_TRUE(fs::exists(own / "back.bmp"));  // the saved skin finds its pictures
    // What the user saved there is theirs: the next start leaves it.
    std::ofstream(own / "def.qsk") << "mine";
    EXPECT_EQ(default_skin_file((dir / "prefix/bin").string()), (own / "def.qsk").string());
    std::ifstream in(own / "def.qsk");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mine");
    // No folder of the user's can be made: the shipped skin, as before.
    setenv("XDG_DATA_HOME", "/proc/no-such-folder", 1);
    EXPECT_EQ(default_skin_file((dir / "prefix/bin").string()), (shipped / "def.qsk").string());

    if (saved)
        setenv("XDG_DATA_HOME", saved_data.c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");
    fs::remove_all(dir);
}
