#include "common/skin_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "common/cp932.h"

namespace {

// The header of a default skin, as the file holds it (names in CP932).
const char* const kDefaultHeader =
    "1\n1\nback.bmp\n0,0\n486,290\n"
    "1\n1\n1\n1\n1\n"
    "3,185\n90,220\n175,220\n260,220\n345,220\n"
    "送信.bmp\n終了.bmp\nカラー.bmp\nSkin.bmp\nIP.bmp\n"
    "送信01.bmp\n終了01.bmp\nカラー01.bmp\nSkin01.bmp\nIP01.bmp\n"
    "1\n1\n1\n1\n1\n1\n1\n1\n1\n1\n"
    "0,168\n0,152\n0,136\n0,120\n0,104\n0,88\n0,72\n0,56\n0,40\n0,24\n"
    "88,192\n";

class SkinFile : public ::testing::Test {
protected:
    std::string path(const char* name) const { return dir_.filePath(name).toStdString(); }

    static std::string slurp(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void spit(const std::string& p, const std::string& bytes) {
        std::ofstream(p, std::ios::binary) << bytes;
    }
    std::string default_text() {
        std::string text = to_cp932(kDefaultHeader).value();
        for (int i = 0; i < kRegionRows; ++i) text += "1,0,0,0,0,0,3\n";
        return text;
    }
    // A skin whose every field differs from the defaults, to see which fields a read sets.
    static K_Skin marked_skin() {
        K_Skin s;
        s.win_mode = s.cg_on = 7;
        s.cg_file = "old";
        s.cg_px = s.cg_py = s.size_x = s.size_y = -9;
        s.btn_on.fill(7);
        s.btn_pos.fill({-9, -9});
        s.btn_cg.fill("old");
        s.msg_on.fill(7);
        s.msg_pos.fill({-9, -9});
        s.msgin_pos = {-9, -9};
        s.rgn_tbl.fill({-9, -9, -9, -9, -9, -9, -9});
        return s;
    }

    QTemporaryDir dir_;
};

TEST_F(SkinFile, DefaultSkinIsWrittenExactlyAndReadsBackTheSame) {
    std::string file = path("def.qsk");
    ASSERT_EQ(skin_file_write(file, default_skin()), SkinWrite::Ok);
    std::string text = slurp(file);
    EXPECT_EQ(text, default_text());
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 46 + kRegionRows);
    EXPECT_EQ(text.find('\r'), std::string::npos);

    K_Skin read = marked_skin();
    ASSERT_TRUE(skin_file_read(file, read));
    EXPECT_EQ(read, default_skin());

    std::string again = path("again.qsk");
    ASSERT_EQ(skin_file_write(again, read), SkinWrite::Ok);
    EXPECT_EQ(slurp(again), text);
}

TEST_F(SkinFile, ButtonPicturesAreReleasedFirstInTheFile) {
    K_Skin s = default_skin();
    for (int k = 0; k < kButtons; ++k) {
        s.btn_up(k) = "up" + std::to_string(k + 1);
        s.btn_down(k) = "down" + std::to_string(k + 1);
    }
    std::string file = path("order.qsk");
    ASSERT_EQ(skin_file_write(file, s), SkinWrite::Ok);
    std::istringstream lines(slurp(file));
    std::vector<std::string> l(1);  // l[n] is line n
    for (std::string line; std::getline(lines, line);) l.push_back(line);
    EXPECT_EQ(l[16], "up1");
    EXPECT_EQ(l[17], "up2");
    EXPECT_EQ(l[20], "up5");
    EXPECT_EQ(l[21], "down1");
    EXPECT_EQ(l[25], "down5");

    K_Skin read;
    ASSERT_TRUE(skin_file_read(file, read));
    EXPECT_EQ(read.btn_cg, s.btn_cg);
}

TEST_F(SkinFile, MissingFileLeavesTheSkinAlone) {
    K_Skin s = marked_skin();
    EXPECT_FALSE(skin_file_read(path("none.qsk"), s));
    EXPECT_EQ(s, marked_skin());
}

}  // namespace
