#pragma once
// The skin model: the in-memory form of one skin file (.qsk).
#include <array>
#include <cstdint>
#include <string>

struct Point32 {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const Point32&) const = default;
};

// One region row: combine one rectangle or ellipse into the window's outline.
struct RegionRow {
    int32_t hidden = 0;                      // 0: takes part; anything else: skipped
    int32_t sx = 0, sy = 0, ex = 0, ey = 0;  // corners, window coordinates
    int32_t shape = 0;                       // 0 rectangle, 1 ellipse
    int32_t mode = 0;                        // 0 AND, 1 COPY, 2 DIFF, 3 OR, 4 XOR
    bool operator==(const RegionRow&) const = default;
};

constexpr int kRegionRows = 5000;
constexpr int kButtons = 5;
constexpr int kHistoryLines = 10;
constexpr std::size_t kNameMax = 255;  // bytes of a picture name a skin field holds

enum RegionMode : int32_t { kAnd = 0, kCopy = 1, kDiff = 2, kOr = 3, kXor = 4 };

struct K_Skin {
    uint8_t win_mode = 0;  // non-zero: framed window; 0: frameless, cut to the outline
    uint8_t cg_on = 0;     // background picture shown
    std::string cg_file;   // CP932 bytes: a bare name, or a full path once resolved
    int32_t cg_px = 0, cg_py = 0;
    int32_t size_x = 0, size_y = 0;  // outer size of the window
    std::array<uint8_t, kButtons> btn_on{};
    std::array<Point32, kButtons> btn_pos{};
    // Released and pressed picture of each button side by side: up 1, down 1, up 2, ...
    std::array<std::string, kButtons * 2> btn_cg;
    std::array<uint8_t, kHistoryLines> msg_on{};
    std::array<Point32, kHistoryLines> msg_pos{};  // line 1 is the newest
    Point32 msgin_pos{};
    std::array<RegionRow, kRegionRows> rgn_tbl{};

    bool operator==(const K_Skin&) const = default;

    std::string& btn_up(int k) { return btn_cg[2 * k]; }  // k = 0..4
    std::string& btn_down(int k) { return btn_cg[2 * k + 1]; }
    const std::string& btn_up(int k) const { return btn_cg[2 * k]; }
    const std::string& btn_down(int k) const { return btn_cg[2 * k + 1]; }
};

// The defaults of a new skin ("新規製作"), with bare picture names: window mode, 486 x 290,
// the eleven pictures of skin/def, every region row hidden.
K_Skin default_skin();
