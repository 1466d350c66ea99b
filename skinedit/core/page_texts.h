#pragma once
// What the form, button and message pages show: the skin model as control texts and ticks.
// Texts are UTF-8; picture edits hold bare names.
#include <array>
#include <string>

#include "common/k_skin.h"

struct PageTexts {
    bool window_mode = true;  // RadioButton1 ticked
    std::string size_x, size_y;
    bool cg_on = true;
    std::string cg_file;
    std::string cg_x, cg_y;
    std::array<bool, kButtons> btn_on{};
    std::array<std::string, kButtons> btn_x, btn_y;
    std::array<std::string, kButtons * 2> btn_cg;  // B1_U, B1_D, B2_U, ... B5_D
    std::array<bool, kHistoryLines> msg_on{};
    std::array<std::string, kHistoryLines> msg_x, msg_y;
    std::string msgin_x, msgin_y;
};

// Model to controls: numbers in decimal, pictures as their name parts.
PageTexts texts_from_model(const K_Skin& skin);

// Controls to model, field by field in the pages' order; every picture becomes its edit's
// text as CP932 bytes (the editor keeps the picture directory beside the model). A text that
// is not a number throws ConversionError and a name without CP932 form PictureNameError, at
// that field: the fields before it keep their new values, the rest their old ones. The region
// table is not touched.
void texts_to_model(const PageTexts& texts, K_Skin& skin);
