#include "skinedit/core/editor_paths.h"

#include <filesystem>

#include "common/cp932.h"
#include "common/skin_path.h"
#include "common/user_folders.h"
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

std::string default_skin_file(const std::string& exe_dir) {
    const std::string shipped = shipped_default_skin(exe_dir);
    if (!installed_layout(exe_dir)) return shipped;
    // The installed skin belongs to the system: the user works on an own copy of it, pictures
    // and all, so that a save lands in the user's folder and the saved skin is complete. A
    // copy already there is the user's work and stays as it is.
    namespace fs = std::filesystem;
    const fs::path own = fs::path(user_skin_folder()) / "def";
    std::error_code error;
    fs::create_directories(own, error);
    for (const fs::directory_entry& f : fs::directory_iterator(native_folder(shipped), error)) {
        if (f.is_regular_file(error))
            fs::copy_file(f.path(), own / f.path().filename(), fs::copy_options::skip_existing,
                          error);
    }
    const fs::path file = own / fs::path(shipped).filename();
    return fs::exists(file, error) ? file.string() : shipped;
}

std::string model_picture_name(const std::string& name_utf8, int slot) {
    std::optional<std::string> bytes = to_cp932(name_utf8);
    if (!bytes) throw PictureNameError(slot, name_utf8);
    return *bytes;
}
