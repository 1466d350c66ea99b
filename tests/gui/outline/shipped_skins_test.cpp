// The skins the build lays beside the programs: the default skin file holds exactly the
// defaults, every picture a skin names is there and loads, and the frameless skin keeps its
// controls inside its outline.
#include <gtest/gtest.h>

#include <QImage>
#include <QImageReader>
#include <QRegion>
#include <filesystem>
#include <string>

#include "common/cp932.h"
#include "common/k_skin.h"
#include "common/qt/outline.h"
#include "common/skin_file.h"
#include "common/skin_path.h"
#include "tests/support/file_bytes.h"

namespace {

namespace fs = std::filesystem;

const fs::path kSkins = fs::path(QUILLO_RUNTIME_DIR) / "skin";

TEST(ShippedSkins, DefaultSkinFileHoldsTheDefaults) {
    const fs::path file = kSkins / "def" / "def.qsk";
    K_Skin read;
    ASSERT_TRUE(skin_file_read(file.string(), read)) << file;
    EXPECT_TRUE(read == default_skin());

    // And byte for byte what the writer makes of the defaults.
    const fs::path again = fs::temp_directory_path() / ("def_again_" + std::to_string(getpid()));
    ASSERT_EQ(skin_file_write(again.string(), default_skin()), SkinWrite::Ok);
    EXPECT_EQ(read_file(file), read_file(again));
    fs::remove(again);
}

struct Shipped {
    const char* folder;
    const char* file;
};
const Shipped kShipped[] = {{"def", "def.qsk"}, {"round", "round.qsk"}};

TEST(ShippedSkins, EveryPictureIsA24BitBitmapThatLoads) {
    for (const Shipped& s : kShipped) {
        const fs::path folder = kSkins / s.folder;
        K_Skin skin;
        ASSERT_TRUE(skin_file_read((folder / s.file).string(), skin)) << s.file;
        std::vector<std::string> names(skin.btn_cg.begin(), skin.btn_cg.end());
        names.push_back(skin.cg_file);
        for (const std::string& name : names) {
            const std::string path = picture_file(folder.string(), name);
            SCOPED_TRACE(path);
            ASSERT_TRUE(fs::exists(fs::path(path)));
            QImageReader reader(QString::fromStdString(path));
            EXPECT_EQ(reader.format(), "bmp");
            EXPECT_FALSE(reader.read().isNull()) << reader.errorString().toStdString();
            const std::string head = read_file(fs::path(path)).substr(0, 30);
            ASSERT_EQ(head.size(), 30u);
            EXPECT_EQ(head[28], 24);  // bits per pixel
        }
        // The background covers the window.
        const QImage back(QString::fromStdString(picture_file(folder.string(), skin.cg_file)));
        EXPECT_GE(back.width(), skin.size_x);
        EXPECT_GE(back.height(), skin.size_y);
    }
}

// The frameless skin: every button, the input line and the history lines lie inside the
// outline, which has holes (its porthole) and is not a plain rectangle.
TEST(ShippedSkins, RoundSkinKeepsItsControlsInsideTheOutline) {
    const fs::path folder = kSkins / "round";
    K_Skin skin;
    ASSERT_TRUE(skin_file_read((folder / "round.qsk").string(), skin));
    EXPECT_EQ(skin.win_mode, 0);
    const QRegion outline = rgn(skin.rgn_tbl, QSize(skin.size_x, skin.size_y));
    const QRect window(0, 0, skin.size_x, skin.size_y);
    EXPECT_EQ(outline.boundingRect(), window);
    EXPECT_FALSE(outline.contains(QPoint(0, 0)));  // rounded corners
    EXPECT_FALSE(outline.contains(QPoint(skin.size_x - 1, skin.size_y - 1)));

    auto inside = [&](const QRect& r) { return (QRegion(r) - outline).isEmpty(); };
    for (int k = 0; k < kButtons; ++k) {
        ASSERT_TRUE(skin.btn_on[k]);
        const QImage pic(QString::fromStdString(picture_file(folder.string(), skin.btn_up(k))));
        EXPECT_TRUE(inside(QRect(QPoint(skin.btn_pos[k].x, skin.btn_pos[k].y), pic.size())))
            << "button " << k + 1;
    }
    EXPECT_TRUE(inside(QRect(skin.msgin_pos.x, skin.msgin_pos.y, 393, 20)));
    for (int k = 0; k < kHistoryLines; ++k) {
        ASSERT_TRUE(skin.msg_on[k]);
        EXPECT_TRUE(inside(QRect(skin.msg_pos[k].x, skin.msg_pos[k].y, 440, 16)))
            << "history line " << k + 1;
    }
    // Somewhere inside, away from the edges, the desktop shows through.
    const QRegion holes = QRegion(outline.boundingRect()) - outline;
    bool enclosed = false;
    for (const QRect& r : holes)
        enclosed |= r.left() > 0 && r.right() < skin.size_x - 1 && r.top() > 0 &&
                    r.bottom() < skin.size_y - 1;
    EXPECT_TRUE(enclosed);
}

}  // namespace
