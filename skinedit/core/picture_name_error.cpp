/*
 * Translates between picture slots, the field names of the skin writer and the labels users see,
 * and builds the error text for a refused name from them.
 */
#include "skinedit/core/picture_name_error.h"

#include <array>

namespace {

constexpr std::array<const char*, 5> kButtonCaptions = {"送信", "終了", "文字カラー", "Skin",
                                                        "IPConfig.exe"};

}  // namespace

std::string picture_field_label(int slot) {
    // A slot outside the table gets the background's label, which keeps the caption index below in
    // range.
    if (slot <= 0 || slot >= kPictureSlots) return "背景画像";
    int i = slot - 1;
    // Slot 4 gives i = 3: caption 3 / 2 = 1, and the odd remainder picks the down picture.
    return std::string("「") + kButtonCaptions[static_cast<std::size_t>(i / 2)] + "」ボタンの" +
           (i % 2 == 0 ? "↑画像" : "↓画像");
}

int picture_slot_of_field(const std::string& field) {
    if (field == "cg_file") return 0;
    for (int i = 0; i < kPictureSlots - 1; ++i) {
        if (field == "btn_cg[" + std::to_string(i) + "]") return i + 1;
    }
    return -1;
}

PictureNameError::PictureNameError(int slot, const std::string& name)
    : std::runtime_error(picture_field_label(slot) + "の名前「" + name +
                         "」はスキンに書けません（空、空白入り、255バイト超、"
                         "またはシフトJISにない文字）"),
      slot_(slot) {}
