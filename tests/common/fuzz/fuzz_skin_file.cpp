// Fuzzes the skin file reader with any bytes: what it reads must write, and read back the same
// (a picture name comes back as its name part, which is what the writer keeps); writing that
// again gives the same bytes.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/skin_file.h"
#include "common/skin_path.h"
#include "tests/support/file_bytes.h"
#include "tests/support/fuzz_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input = input_file("in.qsk", data, size);
    const std::string output = scratch_file("out.qsk");

    K_Skin first = default_skin();
    require(skin_file_read(input, first));
    require(first.cg_file.size() <= kNameMax);
    for (const std::string& n : first.btn_cg) require(n.size() <= kNameMax);
    if (skin_file_write(output, first) != SkinWrite::Ok) return 0;  // a name the format can't hold
    const std::string text = read_file(output);

    K_Skin second{};
    require(skin_file_read(output, second));
    first.cg_file = name_part(first.cg_file);
    for (std::string& n : first.btn_cg) n = name_part(n);
    require(second == first);
    require(skin_file_write(output, second) == SkinWrite::Ok && read_file(output) == text);
    return 0;
}
