#pragma once
// What the fuzz targets of file readers share: a check that stops the run, and a scratch
// folder of this process that goes when it ends.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

inline void require(bool ok) {
    if (!ok) std::abort();
}

// A folder of this process, made on first use as /tmp/<name>.XXXXXX.
inline const std::string& scratch_folder(const char* name) {
    static const std::string dir = [name] {
        std::string tmpl = std::string("/tmp/") + name + ".XXXXXX";
        require(::mkdtemp(tmpl.data()) != nullptr);
        return tmpl;
    }();
    // Registered once dir is made, so it runs before dir is destroyed.
    static const bool removed_at_exit = std::atexit([] { std::filesystem::remove_all(dir); }) == 0;
    (void)removed_at_exit;
    return dir;
}
