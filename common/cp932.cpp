#include "cp932.h"

#include <iconv.h>

#include <cerrno>
#include <stdexcept>

namespace {

// One iconv descriptor per thread and direction: a descriptor keeps shift state and must not
// be shared between threads, and opening one per call costs more than the conversion.
class Converter {
  public:
    Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {
        if (cd_ == reinterpret_cast<iconv_t>(-1)) {
            throw std::runtime_error(std::string("iconv cannot convert ") + from + " to " + to);
        }
    }
    ~Converter() { iconv_close(cd_); }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // Converts as much of [in, in + left) as it can, appending to out. Returns 0 when all of
    // the input was converted, otherwise errno (EILSEQ or EINVAL) with in/left at the
    // offending bytes.
    int convert(const char*& in, std::size_t& left, std::string& out) {
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // a fresh start each call
        while (left > 0) {
            char buf[1024];
            char* dst = buf;
            std::size_t room = sizeof buf;
            char* src = const_cast<char*>(in);
            std::size_t r = iconv(cd_, &src, &left, &dst, &room);
            int err = r == static_cast<std::size_t>(-1) ? errno : 0;
            in = src;
            out.append(buf, dst);
            if (err != 0 && err != E2BIG) return err;
        }
        return 0;
    }

  private:
    iconv_t cd_;
};

Converter& encoder() {
    thread_local Converter c("CP932", "UTF-8");
    return c;
}

Converter& decoder() {
    thread_local Converter c("UTF-8", "CP932");
    return c;
}

bool is_trail_byte(unsigned char b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC); }

}  // namespace

std::optional<std::string> to_cp932(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    const char* in = utf8.data();
    std::size_t left = utf8.size();
    if (encoder().convert(in, left, out) != 0) return std::nullopt;
    return out;
}

std::string from_cp932(std::string_view cp932) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
    std::string out;
    out.reserve(cp932.size() + cp932.size() / 2);
    const char* in = cp932.data();
    std::size_t left = cp932.size();
    while (left > 0) {
        if (decoder().convert(in, left, out) == 0) break;
        // A well-formed pair without a mapping is one unknown character; a lead byte whose
        // partner is no trail byte (or is missing) stands alone, and the next byte is read
        // again on its own.
        auto b = static_cast<unsigned char>(in[0]);
        std::size_t skip = 1;
        if (is_lead_byte(b) && left >= 2 && is_trail_byte(static_cast<unsigned char>(in[1]))) {
            skip = 2;
        }
        out += kReplacement;
        in += skip;
        left -= skip;
    }
    return out;
}

std::string cut_bytes(std::string_view s, std::size_t n) { return std::string(s.substr(0, n)); }
