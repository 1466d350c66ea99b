#include "settings_files.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "common/cp932.h"
#include "common/user_folders.h"

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File open_file(const std::string& path, const char* mode) {
    return File(std::fopen(path.c_str(), mode));
}

// Blank as the C library's "%s" and "%d" see it (C locale; CP932 trail bytes are never blanks).
bool is_blank(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int skip_blanks(std::FILE* f) {
    int c = std::fgetc(f);
    while (c != EOF && is_blank(c)) c = std::fgetc(f);
    return c;
}

constexpr std::size_t kNameTokenMax = 27;
// skin_l.det holds a path the program opens: read the whole line, as long as a path can be.
constexpr std::size_t kSkinPathMax = 4096;

}  // namespace

bool name_save(const std::string& path, const std::string& edit_text_cp932, std::string* name) {
    File f = open_file(path, "w");
    if (!f) return false;
    std::string cut = cut_bytes(edit_text_cp932, 20);
    // "%s" stops at a NUL byte; so does the name.
    cut.resize(std::char_traits<char>::length(cut.c_str()));
    std::fputs(cut.c_str(), f.get());
    std::fputc('\n', f.get());
    if (std::fflush(f.get()) != 0) {
        const int why = errno;  // closing must not hide it
        f.reset();
        errno = why;
        return false;
    }
    if (name) *name = std::move(cut);
    return true;
}

NameFile name_load(const std::string& path, std::string* name) {
    File f = open_file(path, "r");
    if (!f) return NameFile::unreadable;
    int c = skip_blanks(f.get());
    std::string token;
    for (; c != EOF && !is_blank(c); c = std::fgetc(f.get())) {
        if (token.size() == kNameTokenMax) break;
        if (c == 0) break;
        token.push_back(static_cast<char>(c));
    }
    if (std::ferror(f.get())) return NameFile::unreadable;  // e.g. a folder of that name
    if (token.empty()) return NameFile::no_token;
    if (name) *name = std::move(token);
    return NameFile::token;
}

std::string settings_folder(const std::string& program_dir) {
    // An installed copy is shared by every user, root included, who may write there.
    if (!installed_layout(program_dir) && access(program_dir.c_str(), W_OK) == 0)
        return program_dir;
    const std::string folder = xdg_folder("XDG_CONFIG_HOME", ".config") + "/quillo";
    std::error_code ignored;  // a folder that cannot be made reads and writes nothing
    std::filesystem::create_directories(folder, ignored);
    return folder;
}

void color_l(const std::string& path, int32_t* index) {
    File f = open_file(path, "r");
    if (!f) return;
    int c = skip_blanks(f.get());
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = std::fgetc(f.get());
    }
    if (c == EOF || !std::isdigit(c)) return;
    int64_t value = 0;
    for (; c != EOF && std::isdigit(c); c = std::fgetc(f.get())) {
        value = value * 10 + (c - '0');
        // A number that does not fit counts as no number: the index stays as it was.
        if (value > static_cast<int64_t>(INT32_MAX) + 1) return;
    }
    if (negative) value = -value;
    if (value > INT32_MAX || value < INT32_MIN) return;
    if (index) *index = static_cast<int32_t>(value);
}

void color_s(const std::string& path, int32_t index) {
    File f = open_file(path, "w");
    if (!f) return;
    std::fprintf(f.get(), "%d\n", static_cast<int>(index));
}

bool skin_l_read(const std::string& path, std::string* skin_path) {
    File f = open_file(path, "rb");
    if (!f) return false;
    std::string line;
    for (int c = std::fgetc(f.get()); c != EOF && c != '\n'; c = std::fgetc(f.get())) {
        if (line.size() == kSkinPathMax) break;
        line.push_back(static_cast<char>(c));
    }
    if (std::ferror(f.get())) return false;  // e.g. a folder of that name
    // We never write a line end, but a hand-edited file may carry one.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (skin_path) *skin_path = std::move(line);
    return true;
}

void skin_l_write(const std::string& path, const std::string& skin_path) {
    File f = open_file(path, "wb");
    if (!f) return;
    std::fwrite(skin_path.data(), 1, skin_path.size(), f.get());
}
