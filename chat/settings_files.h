#pragma once
// The chat's small settings files. Paths are native; names are CP932 bytes.
#include <cstdint>
#include <string>

// name.det in the current directory. name_save writes cut_bytes(edit_text, 20) + "\n" and
// returns that name, or false when the file cannot be written (end code 4; errno says why).
bool name_save(const std::string& path, const std::string& edit_text_cp932, std::string* name);
// Reads one blank-delimited token (at most 27 bytes kept) into *name. With no token, or a
// file that cannot be read (missing, a folder), *name keeps what it had.
enum class NameFile { unreadable, no_token, token };
NameFile name_load(const std::string& path, std::string* name);

// Where color.det and skin_l.det live: beside the programs of a portable layout whose folder
// is writable, otherwise (an installed copy, whoever runs it) $XDG_CONFIG_HOME/quillo
// (~/.config/quillo), created here.
std::string settings_folder(const std::string& program_dir);

// color.det beside the program: "%d\n". color_l leaves *index unchanged when nothing reads.
void color_l(const std::string& path, int32_t* index);
void color_s(const std::string& path, int32_t index);

// skin_l.det beside the program: the skin file's path, no line end. skin_l_read gives false
// when the file cannot be opened; an empty file gives "". The first line, whole (a path is
// never cut at 255 bytes), without a line end a hand edit may have left.
bool skin_l_read(const std::string& path, std::string* skin_path);
void skin_l_write(const std::string& path, const std::string& skin_path);
