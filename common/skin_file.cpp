#include "skin_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "skin_path.h"

// Layout: 46 header lines, then one line per region row. The file keeps the five released
// button pictures (lines 16 to 20) before the five pressed ones (lines 21 to 25); K_Skin keeps
// each button's two pictures side by side.

namespace {

// ---------------------------------------------------------------------------------------------
// Writing

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The reader takes a name as one run of non-blank bytes, so a name must be such a run.
// A NUL byte cannot be part of a file name either.
bool name_fits(const std::string& name) {
    if (name.empty() || name.size() > kNameMax) return false;
    for (char c : name) {
        if (c == '\0' || is_space(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

void put_number(std::string& out, int32_t v) {
    char buf[16];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void put_line(std::string& out, std::initializer_list<int32_t> values) {
    bool first = true;
    for (int32_t v : values) {
        if (!first) out += ',';
        put_number(out, v);
        first = false;
    }
    out += '\n';
}

void put_name(std::string& out, const std::string& name) {
    out += name;
    out += '\n';
}

// The names as the file holds them, in file order, with the K_Skin field each comes from.
struct NamedField {
    std::string label;
    std::string name;  // name part
};

std::vector<NamedField> file_names(const K_Skin& skin) {
    std::vector<NamedField> names;
    names.push_back({"cg_file", name_part(skin.cg_file)});
    for (int pressed = 0; pressed < 2; ++pressed) {
        for (int k = 0; k < kButtons; ++k) {
            int i = 2 * k + pressed;
            names.push_back({"btn_cg[" + std::to_string(i) + "]", name_part(skin.btn_cg[i])});
        }
    }
    return names;
}

std::string format_skin(const K_Skin& s, const std::vector<NamedField>& names) {
    std::string out;
    out.reserve(46 * 12 + kRegionRows * 14);
    put_line(out, {s.win_mode});
    put_line(out, {s.cg_on});
    put_name(out, names[0].name);
    put_line(out, {s.cg_px, s.cg_py});
    put_line(out, {s.size_x, s.size_y});
    for (uint8_t on : s.btn_on) put_line(out, {on});
    for (const Point32& p : s.btn_pos) put_line(out, {p.x, p.y});
    for (std::size_t i = 1; i < names.size(); ++i) put_name(out, names[i].name);
    for (uint8_t on : s.msg_on) put_line(out, {on});
    for (const Point32& p : s.msg_pos) put_line(out, {p.x, p.y});
    put_line(out, {s.msgin_pos.x, s.msgin_pos.y});
    for (const RegionRow& r : s.rgn_tbl) {
        put_line(out, {r.hidden, r.sx, r.sy, r.ex, r.ey, r.shape, r.mode});
    }
    return out;
}

bool write_all(int fd, const std::string& data) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// Opens a new file beside path that nobody else has opened. Empty name when it cannot.
int open_temporary(const std::string& path, std::string& temp) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp = path + ".tmp" + std::to_string(getpid()) + "-" + std::to_string(counter++);
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// The file a path leads to through symbolic links (the path itself when it is none). A link
// may lead to a file that does not exist yet; a loop of links ends at the last one read.
std::string link_target(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        std::vector<char> buf(PATH_MAX);
        const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n <= 0 || std::size_t(n) == buf.size()) break;
        const std::string link(buf.data(), std::size_t(n));
        if (link.front() == '/') {
            path = link;
        } else {
            const std::size_t slash = path.rfind('/');
            path = (slash == std::string::npos ? "" : path.substr(0, slash + 1)) + link;
        }
    }
    return path;
}

// Overwrites an existing file where it stands, cut to the new length at the end: used only
// where no file can be made beside it. Writing over the old bytes before cutting asks the disk
// for no new space unless the file grows.
SkinWrite write_in_place(const std::string& path, const std::string& text) {
    // Never blocks on a pipe: only a regular file is written.
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return SkinWrite::CannotOpen;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && write_all(fd, text) &&
              ::ftruncate(fd, off_t(text.size())) == 0 && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    return ok ? SkinWrite::Ok : SkinWrite::CannotOpen;
}

// ---------------------------------------------------------------------------------------------
// Reading: the file read as a stream of tokens, the way the writer's formats read as scanf
// patterns would take it. Each line is one pattern; a value whose text does not match ends
// that line's pattern, keeps its old value, and the next line starts where the text stopped.

class Scanner {
  public:
    explicit Scanner(int fd) : fd_(fd) {}

    // Next byte, or nullopt at the end of the file (or on a read error, which ends it too).
    std::optional<unsigned char> peek() {
        if (pos_ == len_ && !fill()) return std::nullopt;
        return static_cast<unsigned char>(buf_[pos_]);
    }
    void advance() { ++pos_; }

    void skip_space() {
        while (auto c = peek()) {
            if (!is_space(*c)) break;
            advance();
        }
    }

    // Optional sign and decimal digits after blanks. A number that does not fit in 32 bits
    // does not match either: nothing is stored and the rest of its line is passed over, so
    // that the next line reads as written (its digits alone would leave a comma that stops
    // every later number). A sign without digits is consumed too (the text stops after it).
    std::optional<int32_t> number() {
        skip_space();
        bool negative = false;
        auto c = peek();
        if (c && (*c == '+' || *c == '-')) {
            negative = *c == '-';
            advance();
            c = peek();
        }
        if (!c || !is_digit(*c)) return std::nullopt;
        int64_t value = 0;
        bool overflow = false;
        for (; c && is_digit(*c); c = peek()) {
            if (!overflow) {
                value = value * 10 + (*c - '0');
                overflow = value > int64_t{INT32_MAX} + 1;
            }
            advance();
        }
        if (negative) value = -value;
        if (overflow || value > INT32_MAX) {
            skip_line();
            return std::nullopt;
        }
        return static_cast<int32_t>(value);
    }

    // The run of non-blank bytes after blanks. At most kNameMax bytes are kept; the rest of a
    // longer run is consumed so that the next value starts after it.
    std::optional<std::string> name() {
        skip_space();
        std::string token;
        bool any = false;
        while (auto c = peek()) {
            if (is_space(*c)) break;
            if (token.size() < kNameMax) token += static_cast<char>(*c);
            any = true;
            advance();
        }
        if (!any) return std::nullopt;
        return token;
    }

    // Up to the line feed that ends this line (not taken, as white space it is skipped later).
    void skip_line() {
        while (auto c = peek()) {
            if (*c == '\n') break;
            advance();
        }
    }

    bool literal(char expected) {
        auto c = peek();
        if (!c || *c != static_cast<unsigned char>(expected)) return false;
        advance();
        return true;
    }

  private:
    static bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

    // The end is kept once met: a short file is asked for 35,000 more values after it.
    bool fill() {
        while (!ended_) {
            ssize_t n = ::read(fd_, buf_, sizeof buf_);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            pos_ = 0;
            len_ = static_cast<std::size_t>(n);
            return true;
        }
        ended_ = true;
        return false;
    }

    int fd_;
    char buf_[65536];
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    bool ended_ = false;
};

// One line of numbers separated by commas ("%d,%d,...\n"). Values are stored one by one as
// they match; the first that does not match ends the line, and the rest keep their values.
void read_numbers(Scanner& in, std::initializer_list<int32_t*> fields) {
    bool first = true;
    for (int32_t* field : fields) {
        if (!first && !in.literal(',')) return;
        auto v = in.number();
        if (!v) return;
        *field = *v;
        first = false;
    }
    in.skip_space();
}

void read_flag(Scanner& in, uint8_t& flag) {
    if (auto v = in.number()) {
        flag = static_cast<uint8_t>(static_cast<uint32_t>(*v) & 0xFF);
        in.skip_space();
    }
}

void read_name(Scanner& in, std::string& name) {
    if (auto v = in.name()) {
        name = std::move(*v);
        in.skip_space();
    }
}

void read_skin(Scanner& in, K_Skin& s) {
    read_flag(in, s.win_mode);
    read_flag(in, s.cg_on);
    read_name(in, s.cg_file);
    read_numbers(in, {&s.cg_px, &s.cg_py});
    read_numbers(in, {&s.size_x, &s.size_y});
    for (uint8_t& on : s.btn_on) read_flag(in, on);
    for (Point32& p : s.btn_pos) read_numbers(in, {&p.x, &p.y});
    for (int k = 0; k < kButtons; ++k) read_name(in, s.btn_up(k));
    for (int k = 0; k < kButtons; ++k) read_name(in, s.btn_down(k));
    for (uint8_t& on : s.msg_on) read_flag(in, on);
    for (Point32& p : s.msg_pos) read_numbers(in, {&p.x, &p.y});
    read_numbers(in, {&s.msgin_pos.x, &s.msgin_pos.y});
    for (RegionRow& r : s.rgn_tbl) {
        read_numbers(in, {&r.hidden, &r.sx, &r.sy, &r.ex, &r.ey, &r.shape, &r.mode});
    }
}

}  // namespace

SkinWrite skin_file_write(const std::string& path, const K_Skin& skin, std::string* bad_field) {
    std::vector<NamedField> names = file_names(skin);
    for (const NamedField& f : names) {
        if (!name_fits(f.name)) {
            if (bad_field) *bad_field = f.label;
            return SkinWrite::BadName;
        }
    }
    std::string text = format_skin(skin, names);

    // Written beside the file the path leads to and renamed over it, so the old file stays
    // whole until the new one is complete, and a link to it stays a link.
    const std::string target = link_target(path);
    std::string temp;
    int fd = open_temporary(target, temp);
    if (fd < 0) {
        // A folder we may not write, holding a file we may: that file is all we can change.
        return errno == EACCES || errno == EPERM || errno == EROFS ? write_in_place(target, text)
                                                                   : SkinWrite::CannotOpen;
    }
    struct stat old {};
    if (::stat(target.c_str(), &old) == 0) ::fchmod(fd, old.st_mode & 07777);
    bool ok = write_all(fd, text) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok) ok = ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return SkinWrite::CannotOpen;
    }
    return SkinWrite::Ok;
}

bool skin_file_read(const std::string& path, K_Skin& skin) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return false;
    }
    auto in = std::make_unique<Scanner>(fd);  // its buffer is too big for the stack
    read_skin(*in, skin);
    ::close(fd);
    return true;
}
