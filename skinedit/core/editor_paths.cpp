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
    bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    if (has_ext && path.compare(dot, std::string::npos, ".qsk") == 0) return path;
    return path + ".qsk";
}

std::string default_skin_file(const std::string& exe_dir) { return shipped_default_skin(exe_dir); }

std::string model_picture_path(const std::string& picture_dir, const std::string& name_utf8,
                               int slot) {
    std::string path = picture_dir + "/" + name_utf8;
    std::optional<std::string> bytes = to_cp932(path);
    if (!bytes) throw PictureNameError(slot, path);
    return *bytes;
}

std::string picture_native(const std::string& field_cp932) {
    return picture_file(from_cp932(folder_part(field_cp932)), name_part(field_cp932));
}

K_Skin editor_default_skin(const std::string& picture_dir) {
    K_Skin skin = default_skin();
    skin.cg_file = model_picture_path(picture_dir, from_cp932(skin.cg_file), 0);
    for (int i = 0; i < kButtons * 2; ++i) {
        std::string& field = skin.btn_cg[static_cast<std::size_t>(i)];
        field = model_picture_path(picture_dir, from_cp932(field), i + 1);
    }
    return skin;
}
