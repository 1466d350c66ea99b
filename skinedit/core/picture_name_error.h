#pragma once
// A picture name that a skin cannot hold: the editor refuses it and names the field.
#include <stdexcept>
#include <string>

// Picture slots of the editor: 0 is the background, 1 + i is btn_cg[i] (up 1, down 1, ...).
constexpr int kPictureSlots = 11;

// The user's name for a slot, e.g. "背景画像" or "「送信」ボタンの↓画像". UTF-8.
std::string picture_field_label(int slot);

// The slot named by skin_file_write's bad_field ("cg_file", "btn_cg[3]"); -1 if unknown.
int picture_slot_of_field(const std::string& field);

class PictureNameError : public std::runtime_error {
  public:
    // name: the refused name or path as the user typed it (UTF-8).
    PictureNameError(int slot, const std::string& name);
    int slot() const { return slot_; }

  private:
    int slot_;
};
