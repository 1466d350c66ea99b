/*
 * Splits native paths, completes the name a skin is saved under and converts picture names to the
 * model's CP932 bytes.
 */
#include "skinedit/core/editor_paths.h"

#include "common/cp932.h"
#include "common/skin_path.h"
#include "skinedit/core/picture_name_error.h"

std::string native_folder(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string with_qsk(const std::string& path) {
    std::size_t slash = path.rfind('/');
    std::size_t dot = path.rfind('.');
    // A dot inside a folder name is no extension: in "/a.b/skin" the dot is at 2 and the slash at
    // 4, so the result is "/a.b/skin.qsk".
    bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    if (has_ext && path.compare(dot, std::string::npos, ".qsk") == 0) return path;
    return path + ".qsk";
}

std::string default_skin_file(const std::string& exe_dir) { return shipped_default_skin(exe_dir); }

std::string model_picture_name(const std::string& name_utf8, int slot) {
    std::optional<std::string> bytes = to_cp932(name_utf8);
    if (!bytes) throw PictureNameError(slot, name_utf8);
    return *bytes;
}
