// Fuzzes the skin file reader with any bytes: what it reads must write, and read back the same
// (a picture name comes back as its name part, which is what the writer keeps); writing that
// again gives the same bytes.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/skin_file.h"
#include "common/skin_path.h"
#include "tests/support/fuzz_files.h"

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

const std::string& folder() { return scratch_folder("fuzz_skin_file"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input = folder() + "/in.qsk", output = folder() + "/out.qsk";
    std::ofstream(input, std::ios::binary).write(reinterpret_cast<const char*>(data), long(size));

    K_Skin first = default_skin();
    require(skin_file_read(input, first));
    require(first.cg_file.size() <= kNameMax);
    for (const std::string& n : first.btn_cg) require(n.size() <= kNameMax);
    if (skin_file_write(output, first) != SkinWrite::Ok) return 0;  // a name the format can't hold
    const std::string text = slurp(output);

    K_Skin second{};
    require(skin_file_read(output, second));
    first.cg_file = name_part(first.cg_file);
    for (std::string& n : first.btn_cg) n = name_part(n);
    require(second == first);
    require(skin_file_write(output, second) == SkinWrite::Ok && slurp(output) == text);
    return 0;
}
