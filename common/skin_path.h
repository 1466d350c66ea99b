#pragma once
// Path helpers for the names inside skin files and for the programs' own folder.
// name_part and folder_part read CP932: the trail byte of a double-byte character ("表" is
// 95 5C, "ソ" is 83 5C) is never taken for a separator. "\", "/" and ":" separate.
#include <string>
#include <string_view>

// The bytes after the last separator; the whole path if there is none.
std::string name_part(std::string_view path);

// The bytes before the last separator. A last "\" or "/" is dropped unless the character
// before it is ":" or another separator (a drive root keeps its separator); no separator
// gives an empty folder.
std::string folder_part(std::string_view path);

// Folder of the running executable (native path, UTF-8, no trailing "/").
std::string exe_dir();

// The default skin file for programs in program_dir: skin/def/def.qsk beside them (the
// portable layout), or under share/quillo/ of the prefix they are installed in (bin/).
std::string shipped_default_skin(const std::string& program_dir);

// A native path for a picture named in a skin: the skin's folder (native, UTF-8) joined with
// the name (CP932 bytes, decoded). The name may itself hold "\" separators; they become "/".
std::string picture_file(std::string_view native_folder, std::string_view name_cp932);
