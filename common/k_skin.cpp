/*
 * Builds a new skin's starting values in memory, with picture names encoded to CP932 as skin
 * fields hold them.
 */
#include "k_skin.h"

#include "cp932.h"

K_Skin default_skin() {
    K_Skin s;
    s.win_mode = 1;
    s.cg_on = 1;
    s.cg_file = "back.bmp";
    s.cg_px = 0;
    s.cg_py = 0;
    s.size_x = 486;
    s.size_y = 290;
    static constexpr Point32 kButtonPos[kButtons] = {
        {3, 185}, {90, 220}, {175, 220}, {260, 220}, {345, 220}};
    static constexpr const char* kButtonPicture[kButtons] = {"送信", "終了", "カラー", "Skin",
                                                             "IP"};
    for (int k = 0; k < kButtons; ++k) {
        s.btn_on[k] = 1;
        s.btn_pos[k] = kButtonPos[k];
        std::string base = to_cp932(kButtonPicture[k]).value();
        s.btn_up(k) = base + ".bmp";
        s.btn_down(k) = base + "01.bmp";
    }
    // Line 1 is the newest and sits lowest; each older line 16 pixels higher.
    for (int k = 0; k < kHistoryLines; ++k) {
        s.msg_on[k] = 1;
        // The newest line, k = 0, sits at y = 168 and the oldest, k = 9, at 168 - 144 = 24.
        s.msg_pos[k] = {0, 168 - 16 * k};
    }
    s.msgin_pos = {88, 192};
    // OR lets a row add its shape once shown; the zero default, AND, would keep an empty outline
    // empty.
    s.rgn_tbl.fill(RegionRow{.hidden = 1, .mode = kOr});
    return s;
}
