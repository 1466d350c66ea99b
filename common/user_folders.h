#pragma once
// Where the programs keep what belongs to the user who runs them, and whether they run as an
// installed copy. Native paths (UTF-8), no trailing "/".
#include <string>

// True for programs installed in a prefix: no skin/ beside them, the skins in share/quillo/
// of their prefix (bin/). The portable layout keeps skin/ beside the programs.
bool installed_layout(const std::string& program_dir);

// An XDG base folder of this user: $variable when it holds an absolute path, else
// below_home under $HOME (or the password database's home when HOME is empty).
std::string xdg_folder(const char* variable, const char* below_home);

// The folder of this user's own skins: $XDG_DATA_HOME/quillo/skin (~/.local/share/quillo/skin).
std::string user_skin_folder();
