/*
 * Copies the skin model into plain texts and ticks for the pages, and back. Going out cannot meet
 * a bad number; coming back parses each text in a fixed order and stops at the first that fails,
 * so the order of the assignments decides which fields are already new when an exception leaves.
 */
#include "skinedit/core/page_texts.h"

#include "common/cp932.h"
#include "common/skin_path.h"
#include "common/str_to_int.h"
#include "skinedit/core/editor_paths.h"

namespace {

// The name is cut out while the field is still CP932 bytes; only then is it converted to UTF-8.
std::string shown_name(const std::string& field) { return from_cp932(name_part(field)); }

}  // namespace

PageTexts texts_from_model(const K_Skin& s) {
    PageTexts t;
    // Any non-zero flag counts as on, and texts_to_model writes it back as 1, so a 2 does not
    // survive the round trip.
    t.window_mode = s.win_mode != 0;
    t.cg_on = s.cg_on != 0;
    t.cg_file = shown_name(s.cg_file);
    t.size_x = std::to_string(s.size_x);
    t.size_y = std::to_string(s.size_y);
    t.cg_x = std::to_string(s.cg_px);
    t.cg_y = std::to_string(s.cg_py);
    for (std::size_t k = 0; k < kButtons; ++k) {
        t.btn_on[k] = s.btn_on[k] != 0;
        t.btn_x[k] = std::to_string(s.btn_pos[k].x);
        t.btn_y[k] = std::to_string(s.btn_pos[k].y);
    }
    for (std::size_t i = 0; i < s.btn_cg.size(); ++i) t.btn_cg[i] = shown_name(s.btn_cg[i]);
    for (std::size_t k = 0; k < kHistoryLines; ++k) {
        t.msg_on[k] = s.msg_on[k] != 0;
        t.msg_x[k] = std::to_string(s.msg_pos[k].x);
        t.msg_y[k] = std::to_string(s.msg_pos[k].y);
    }
    t.msgin_x = std::to_string(s.msgin_pos.x);
    t.msgin_y = std::to_string(s.msgin_pos.y);
    return t;
}

void texts_to_model(const PageTexts& t, K_Skin& s) {
    s.win_mode = t.window_mode ? 1 : 0;
    s.size_x = str_to_int(t.size_x);
    s.size_y = str_to_int(t.size_y);
    s.cg_on = t.cg_on ? 1 : 0;
    s.cg_file = model_picture_name(t.cg_file, 0);
    s.cg_px = str_to_int(t.cg_x);
    s.cg_py = str_to_int(t.cg_y);
    // Ticks have a loop of their own before the positions, so that a bad position text still
    // leaves every button's tick stored.
    for (std::size_t k = 0; k < kButtons; ++k) s.btn_on[k] = t.btn_on[k] ? 1 : 0;
    for (std::size_t k = 0; k < kButtons; ++k) {
        s.btn_pos[k].x = str_to_int(t.btn_x[k]);
        s.btn_pos[k].y = str_to_int(t.btn_y[k]);
    }
    for (std::size_t i = 0; i < s.btn_cg.size(); ++i) {
        // Slot 0 is the background, so a bad name in btn_cg[3] is reported for slot 4.
        s.btn_cg[i] = model_picture_name(t.btn_cg[i], static_cast<int>(i) + 1);
    }
    for (std::size_t k = 0; k < kHistoryLines; ++k) s.msg_on[k] = t.msg_on[k] ? 1 : 0;
    for (std::size_t k = 0; k < kHistoryLines; ++k) {
        s.msg_pos[k].x = str_to_int(t.msg_x[k]);
        s.msg_pos[k].y = str_to_int(t.msg_y[k]);
    }
    s.msgin_pos.x = str_to_int(t.msgin_x);
    s.msgin_pos.y = str_to_int(t.msgin_y);
}
