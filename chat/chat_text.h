#pragma once
// Small texts of the chat window: caption, number formatting, end messages.
#include <cstdint>
#include <string>

#include "end_code.h"

// value right-aligned in width characters; width asterisks when it does not fit.
std::string itoan(int32_t value, int width);

// A received line as the history shows it: under its sender's name. A line that does not
// begin with that name and " >" has what stands before its first " >" replaced by the name
// (the name and " >" put in front when it has none); every other byte stays as it came.
// CP932 in and out (no trail byte is a blank or ">").
std::string line_under_name(const std::string& line, const std::string& name);

// "◆Rarezu◇　" + itoan(count, 2) + "/" + itoan(50, 3) + ("　HOST" when host is 1). UTF-8.
std::string caption_text(int32_t count, int32_t host);

enum class BoxIcon { None, Warning };
struct EndMessage {
    const char* text = nullptr;  // UTF-8; nullptr: no box
    const char* caption = nullptr;
    BoxIcon icon = BoxIcon::None;
};
// The box that p_end shows for an end code (None, 6 and codes above 11: none).
EndMessage end_message(EndCode code);
