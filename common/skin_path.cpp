#include "skin_path.h"

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <vector>

#include "cp932.h"
#include "user_folders.h"

namespace {

bool is_separator(char c) { return c == '\\' || c == '/' || c == ':'; }

struct LastSeparator {
    std::size_t at = std::string_view::npos;           // npos: none
    std::size_t char_before = std::string_view::npos;  // start of the character before it
};

// Walks the path one CP932 character at a time, so the trail byte of a double-byte
// character (0x5C in "表" and "ソ") is never taken for a separator.
LastSeparator last_separator(std::string_view path) {
    LastSeparator last;
    std::size_t prev = std::string_view::npos;
    for (std::size_t i = 0; i < path.size();) {
        std::size_t len =
            is_lead_byte(static_cast<unsigned char>(path[i])) && i + 1 < path.size() ? 2 : 1;
        if (len == 1 && is_separator(path[i])) last = {i, prev};
        prev = i;
        i += len;
    }
    return last;
}

}  // namespace

std::string name_part(std::string_view path) {
    LastSeparator last = last_separator(path);
    if (last.at == std::string_view::npos) return std::string(path);
    return std::string(path.substr(last.at + 1));
}

std::string folder_part(std::string_view path) {
    LastSeparator last = last_separator(path);
    if (last.at == std::string_view::npos) return {};
    // A separator that ends a root ("C:\", "/", "\\") stays: without it the folder would
    // name something else.
    bool keep = path[last.at] == ':' || last.char_before == std::string_view::npos ||
                (last.char_before + 1 == last.at && is_separator(path[last.char_before]));
    return std::string(path.substr(0, keep ? last.at + 1 : last.at));
}

std::string exe_dir() {
    std::vector<char> buf(PATH_MAX);
    for (;;) {
        ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return ".";
        if (static_cast<std::size_t>(n) < buf.size()) {
            std::string exe(buf.data(), static_cast<std::size_t>(n));
            std::size_t slash = exe.rfind('/');
            if (slash == std::string::npos) return ".";
            return slash == 0 ? "/" : exe.substr(0, slash);
        }
        buf.resize(buf.size() * 2);
    }
}

std::string shipped_default_skin(const std::string& program_dir) {
    if (installed_layout(program_dir))
        return std::filesystem::path(program_dir + "/../share/quillo/skin/def/def.qsk")
            .lexically_normal()
            .string();
    return program_dir + "/skin/def/def.qsk";
}

std::string picture_file(std::string_view native_folder, std::string_view name_cp932) {
    std::string name = from_cp932(name_cp932);  // after decoding, every 0x5C is a real "\"
    for (char& c : name) {
        if (c == '\\') c = '/';
    }
    if (native_folder.empty()) return name;
    std::string path(native_folder);
    if (path.back() != '/') path += '/';
    return path + name;
}
