/*
 * Turns numbers, GUIDs and strings into bytes and back. WireWriter appends to a vector that the
 * caller takes through out(). WireReader walks a span it does not own, so the bytes must outlive
 * it and any span from rest(). Its reads all pass through take(), whose failure sticks, so a
 * caller can read a whole record and test ok() or at_end() once.
 */
#pragma once
// Little-endian writer and bounds-checked reader for frames and datagrams.
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "guid.h"

namespace net {

class WireWriter {
  public:
    void u8(uint8_t v) { out_.push_back(v); }
    void u16(uint16_t v) { put(v, 2); }
    void u32(uint32_t v) { put(v, 4); }
    void u64(uint64_t v) { put(v, 8); }
    void guid(const Guid& g) { bytes(g.bytes); }
    void bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
    // u16 length, then the bytes.
    void str(const std::string& s) {
        u16(static_cast<uint16_t>(s.size()));
        out_.insert(out_.end(), s.begin(), s.end());
    }
    std::vector<uint8_t>& out() { return out_; }

  private:
    void put(uint64_t v, int n) {
        // Lowest byte first: put(0x1234, 2) appends 0x34, then 0x12.
        for (int i = 0; i < n; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    std::vector<uint8_t> out_;
};

// Every read fails (and stays failed) instead of reading past the end.
class WireReader {
  public:
    explicit WireReader(std::span<const uint8_t> in) : in_(in) {}
    bool ok() const { return ok_; }
    bool at_end() const { return ok_ && pos_ == in_.size(); }
    size_t left() const { return ok_ ? in_.size() - pos_ : 0; }
    uint8_t u8() { return static_cast<uint8_t>(get(1)); }
    uint16_t u16() { return static_cast<uint16_t>(get(2)); }
    uint32_t u32() { return static_cast<uint32_t>(get(4)); }
    uint64_t u64() { return get(8); }
    Guid guid() {
        Guid g;
        // take() has already moved pos_ past the 16 bytes, hence the step back.
        if (take(16)) std::memcpy(g.bytes.data(), in_.data() + pos_ - 16, 16);
        return g;
    }
    std::string str(size_t max) {
        uint16_t n = u16();
        // After a failed length read n is 0, and take(0) still refuses because ok_ is false.
        if (n > max || !take(n)) {
            ok_ = false;
            return {};
        }
        return std::string(reinterpret_cast<const char*>(in_.data() + pos_ - n), n);
    }
    std::span<const uint8_t> rest() {
        if (!ok_) return {};
        auto r = in_.subspan(pos_);
        pos_ = in_.size();
        return r;
    }

  private:
    bool take(size_t n) {
        // pos_ never exceeds the size, so the subtraction cannot wrap, whereas pos_ + n could for
        // a huge n.
        if (!ok_ || in_.size() - pos_ < n) {
            ok_ = false;
            return false;
        }
        pos_ += n;
        return true;
    }
    uint64_t get(int n) {
        if (!take(static_cast<size_t>(n))) return 0;
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(in_[pos_ - n + i]) << (8 * i);
        return v;
    }
    std::span<const uint8_t> in_;
    size_t pos_ = 0;
    bool ok_ = true;
};

}  // namespace net
