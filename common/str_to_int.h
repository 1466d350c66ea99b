#pragma once
// The editor's integer conversion: leading blanks, an optional sign and decimal digits that
// fit in 32 bits, or "$", "x" or "0x" and hexadecimal digits (32 bits, top bit negative);
// nothing may follow the digits.
#include <cstdint>
#include <stdexcept>
#include <string>

class ConversionError : public std::runtime_error {
  public:
    // text is the rejected UTF-8 text; what() is "'text' は数値ではありません".
    explicit ConversionError(const std::string& text);
};

int32_t str_to_int(const std::string& utf8);
