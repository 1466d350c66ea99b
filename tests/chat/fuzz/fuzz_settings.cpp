// Fuzzes the readers of quillo's settings files (name.det, color.det, skin_l.det) with any
// bytes: none may fail, and what they give must be what the file can hold.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "chat/settings_files.h"
#include "tests/support/fuzz_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string file = input_file("settings.det", data, size);
    const std::string again = scratch_file("again.det");

    std::string name = "kept";
    if (name_load(file, &name) == NameFile::token) {
        require(!name.empty() && name.size() <= 27);
        require(name.find_first_of(" \t\n\v\f\r") == std::string::npos);
    }

    int32_t colour = 5;
    color_l(file, &colour);

    std::string skin;
    require(skin_l_read(file, &skin));
    require(skin.find('\n') == std::string::npos && skin.size() <= size);
    // What was read is stored and read back unchanged (but for a path ending in a carriage
    // return: the reader takes one as a hand-edited line end).
    if (!skin.empty() && skin.back() == '\r') return 0;
    skin_l_write(again, skin);
    std::string back;
    require(skin_l_read(again, &back) && back == skin);
    return 0;
}
