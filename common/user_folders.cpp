/*
 * Tells an installed copy from a portable one by probing for skin folders, and builds per-user
 * paths from the environment or, failing that, the password database.
 */
#include "common/user_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

bool installed_layout(const std::string& program_dir) {
    // A skin folder beside the programs wins even when the shared one exists too.
    return access((program_dir + "/skin").c_str(), F_OK) != 0 &&
           access((program_dir + "/../share/quillo/skin").c_str(), F_OK) == 0;
}

std::string xdg_folder(const char* variable, const char* below_home) {
    if (const char* set = std::getenv(variable); set && set[0] == '/') return set;
    const char* home = std::getenv("HOME");
    if (!home || !home[0]) {
        const passwd* user = getpwuid(getuid());
        home = user ? user->pw_dir : "";
    }
    return std::string(home) + "/" + below_home;
}

std::string user_skin_folder() {
    return xdg_folder("XDG_DATA_HOME", ".local/share") + "/quillo/skin";
}
