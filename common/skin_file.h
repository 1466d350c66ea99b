#pragma once
// Reading and writing skin files: 46 header lines, then 5000 region lines, line feed only.
#include <string>

#include "k_skin.h"

enum class SkinWrite {
    Ok,
    CannotOpen,  // the file could not be created or replaced
    BadName,     // a picture name the format cannot hold; nothing was written
};

// Writes skin to path (native). Picture fields are written as their name parts. A name part
// that is empty, holds white space or is longer than 255 bytes is refused: the result is
// BadName, bad_field (if given) names the field ("cg_file", "btn_cg[3]", ...) and an existing
// file is left as it was. The file is replaced whole or not at all; through a symbolic link
// the file it leads to is replaced and the link kept. An existing file that may be written in
// a folder that may not is overwritten where it stands (no other way to save it).
SkinWrite skin_file_write(const std::string& path, const K_Skin& skin,
                          std::string* bad_field = nullptr);

// Reads path (native) into skin. False when it cannot be opened or is a folder (skin
// untouched). A value whose text does not match keeps its old value and reading goes on where
// the text stopped; names are stored as written, at most 255 bytes (a longer name is passed
// over whole, so the next value starts after it). A number that does not fit in 32 bits does
// not match: it and the rest of its line are passed over (those fields keep their old values)
// and the next line is read as usual.
bool skin_file_read(const std::string& path, K_Skin& skin);
