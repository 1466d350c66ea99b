#pragma once
// What the fuzz targets of file readers share: a check that stops the run, and files in a
// scratch folder of this process that goes when it ends.
#include <errno.h>  // program_invocation_short_name
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

inline void require(bool ok) {
    if (!ok) std::abort();
}

// The file `name` in a folder of this process, made on first use as /tmp/<program>.XXXXXX.
inline std::string scratch_file(const char* name) {
    static const std::string dir = [] {
        std::string tmpl = std::string("/tmp/") + program_invocation_short_name + ".XXXXXX";
        require(::mkdtemp(tmpl.data()) != nullptr);
        return tmpl;
    }();
    // Registered once dir is made, so it runs before dir is destroyed.
    static const bool removed_at_exit = std::atexit([] { std::filesystem::remove_all(dir); }) == 0;
    (void)removed_at_exit;
    return dir + "/" + name;
}

// The file `name` in the scratch folder, holding the fuzz input.
inline std::string input_file(const char* name, const uint8_t* data, size_t size) {
    const std::string path = scratch_file(name);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data), std::streamsize(size));
    return path;
}
