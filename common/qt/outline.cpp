#include "common/qt/outline.h"

#include <QWidget>
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/window_size.h"

// The outline is built on a bit mask of the window, one row of 64-bit words per scanline:
// every set operation works scanline by scanline, so each shape costs one span operation per
// scanline it covers instead of a full region combination. The mask is then turned into
// banded rectangles once.

namespace {

// One rectangle or ellipse with its corners put in order: pixels x in [l, r), y in [t, b).
// An ellipse holds the pixels whose centres lie inside (or on) the ellipse inscribed in that
// rectangle.
struct Shape {
    int64_t l = 0, t = 0, r = 0, b = 0;
    bool ellipse = false;

    explicit Shape(const RegionRow& row)
        : l(std::min(row.sx, row.ex)),
          t(std::min(row.sy, row.ey)),
          r(std::max(row.sx, row.ex)),
          b(std::max(row.sy, row.ey)),
          ellipse(row.shape == 1) {}

    bool empty() const { return l == r || t == b; }

    // The pixels of scanline y (t <= y < b) as [x0, x1); x0 >= x1 when there are none.
    // hint carries an ellipse's half-width from one scanline to the next (-1: none yet): it
    // changes little between neighbours, so stepping it is cheaper than a square root.
    void span(int64_t y, int64_t& x0, int64_t& x1, int64_t& hint) const {
        if (!ellipse) {
            x0 = l;
            x1 = r;
            return;
        }
        // Doubled coordinates keep the pixel centres whole: X = 2x + 1 - (l + r), likewise Y,
        // axes A = r - l and B = b - t; inside when X^2 B^2 + Y^2 A^2 <= A^2 B^2. |Y| < B
        // always holds here, so the widest |X| is m, the largest with m^2 B^2 <= A^2 (B^2 - Y^2).
        const int64_t s = l + r;
        const int64_t m = hint = half_width(r - l, b - t, 2 * y + 1 - (t + b), hint);
        x0 = (s - 1 - m + 1) >> 1;  // ceil((s - 1 - m) / 2)
        x1 = ((s - 1 + m) >> 1) + 1;
    }

    static int64_t half_width(int64_t a, int64_t bb, int64_t y, int64_t hint) {
        if (a < (1 << 16) && bb < (1 << 16)) {
            // Everything fits in 64 bits.
            const uint64_t b2 = uint64_t(bb * bb);
            const uint64_t rhs = uint64_t(a * a) * (b2 - uint64_t(y * y));
            auto fits = [&](int64_t m) { return uint64_t(m * m) * b2 <= rhs; };
            int64_t m = hint;
            // Near the top and bottom the width jumps by many pixels per scanline: stepping
            // from the hint would cost as many steps as pixels, so start afresh there.
            if (m < 0 || !fits(m) || fits(m + 2))
                m = int64_t(double(a) * std::sqrt(double(b2 - uint64_t(y * y))) / double(bb));
            while (fits(m + 1)) ++m;
            while (m > 0 && !fits(m)) --m;
            return m;
        }
        using U = unsigned __int128;
        const U b2 = U(uint64_t(bb)) * U(uint64_t(bb));
        const U rest = b2 - U(uint64_t(y < 0 ? -y : y)) * U(uint64_t(y < 0 ? -y : y));
        const U rhs = U(uint64_t(a)) * U(uint64_t(a)) * rest;
        int64_t m =
            int64_t(static_cast<long double>(a) * std::sqrt(static_cast<long double>(rest)) /
                    static_cast<long double>(bb));
        m = std::clamp<int64_t>(m, 0, a);
        while (m < a && U(uint64_t(m + 1)) * U(uint64_t(m + 1)) * b2 <= rhs) ++m;
        while (m > 0 && U(uint64_t(m)) * U(uint64_t(m)) * b2 > rhs) --m;
        return m;
    }
};

// Limits that keep a crafted table from taking long or much memory: the mask words the walk
// may touch (5000 shapes as large as the largest window would touch over 10^9), and the
// rectangles of the result (a checkerboard needs one per pixel pair). A real skin stays
// below both: 5000 ellipses of up to 170 pixels in 640 x 480, XOR, touch 1.4 million words
// and give 72,000 rectangles.
constexpr int64_t kMaxWalkWords = int64_t(1) << 22;
constexpr std::size_t kMaxRects = std::size_t(1) << 18;

// One combination of the walk: a shape and the set operation that joins it to the outline.
struct Step {
    int shape;
    int32_t mode;  // kAnd, kDiff, kOr or kXor
};

using Word = uint64_t;

// Span operations on one scanline of the mask, [a, b) in mask columns, 0 <= a < b <= width.
Word head_mask(int a) { return ~Word(0) << (a & 63); }
Word tail_mask(int b) { return (b & 63) ? ~(~Word(0) << (b & 63)) : ~Word(0); }

template <typename Op>
void span_op(Word* line, int a, int b, Op op) {
    const int wa = a >> 6, wb = (b - 1) >> 6;
    if (wa == wb) {
        op(line[wa], head_mask(a) & tail_mask(b));
        return;
    }
    op(line[wa], head_mask(a));
    for (int w = wa + 1; w < wb; ++w) op(line[w], ~Word(0));
    op(line[wb], tail_mask(b));
}

void set_span(Word* line, int a, int b) {
    span_op(line, a, b, [](Word& w, Word m) { w |= m; });
}
void clear_span(Word* line, int a, int b) {
    span_op(line, a, b, [](Word& w, Word m) { w &= ~m; });
}
void flip_span(Word* line, int a, int b) {
    span_op(line, a, b, [](Word& w, Word m) { w ^= m; });
}

// Turns scanlines of the mask into banded rectangles: maximal runs per scanline, and
// consecutive scanlines with the same runs merged into one band, as QRegion keeps them.
class BandWriter {
  public:
    // rects is scratch space the caller keeps between builds: a large outline has tens of
    // thousands of rectangles, and fresh memory for them costs more than filling it.
    BandWriter(int x_origin, std::vector<QRect>& rects) : x_origin_(x_origin), rects_(rects) {
        rects_.clear();
    }

    // False once the outline has more rectangles than kMaxRects.
    bool line(const Word* words, int n_words, int width, int y) {
        cur_.clear();
        bool in = false;
        int start = 0;
        for (int i = 0; i < n_words; ++i) {
            const Word w = words[i];
            int bit = 0;
            while (bit < 64) {
                if (!in) {
                    const Word rest = w >> bit;
                    if (!rest) break;
                    bit += std::countr_zero(rest);
                    start = i * 64 + bit;
                    in = true;
                } else {
                    const Word rest = ~w >> bit;
                    if (!rest) break;
                    bit += std::countr_zero(rest);
                    cur_.push_back(start);
                    cur_.push_back(i * 64 + bit);
                    in = false;
                }
            }
        }
        if (in) {
            cur_.push_back(start);
            cur_.push_back(width);
        }
        if (band_h_ > 0 && y == band_top_ + band_h_ && cur_ == band_) {
            ++band_h_;
            return true;
        }
        flush();
        if (!cur_.empty()) {
            band_.swap(cur_);
            band_top_ = y;
            band_h_ = 1;
        }
        return rects_.size() + band_.size() / 2 <= kMaxRects;
    }

    QRegion finish() {
        flush();
        QRegion out;
        out.setRects(rects_.data(), int(rects_.size()));
        return out;
    }

  private:
    void flush() {
        for (std::size_t i = 0; i + 1 < band_.size(); i += 2)
            rects_.emplace_back(x_origin_ + band_[i], band_top_, band_[i + 1] - band_[i], band_h_);
        band_.clear();
        band_h_ = 0;
    }

    int x_origin_;
    std::vector<int> cur_, band_;  // run starts and ends, alternating
    int band_top_ = 0, band_h_ = 0;
    std::vector<QRect>& rects_;
};

// Scanlines worked on at once: bounds the mask's memory whatever the window's size.
constexpr std::size_t kStripWords = std::size_t(1) << 16;

}  // namespace

QRegion rgn(const std::array<RegionRow, kRegionRows>& table, QSize window) {
    const int64_t win_w = window_side(window.width());
    const int64_t win_h = window_side(window.height());
    if (win_w <= 0 || win_h <= 0) return QRegion();

    // The walk: shapes built for shown rows, and the combinations that change the outline.
    std::vector<Shape> shapes;
    std::vector<Step> steps;
    int last = -1;
    // Most rows of a skin are hidden: find the first shown one with a tight loop.
    auto first = std::find_if(table.begin(), table.end(),
                              [](const RegionRow& row) { return row.hidden == 0; });
    for (auto it = first; it != table.end(); ++it) {
        if (it->hidden != 0) continue;
        const RegionRow& row = *it;
        if (row.shape == 0 || row.shape == 1) {
            shapes.emplace_back(row);
            last = int(shapes.size()) - 1;
        }
        if (last < 0) continue;  // another shape with nothing built before it
        if (row.mode == kAnd || row.mode == kDiff || row.mode == kOr || row.mode == kXor)
            steps.push_back({last, row.mode});
    }

    // Only OR and XOR add area: the outline lies inside their shapes' bounds and the window.
    int64_t x_lo = win_w, x_hi = 0, y_lo = win_h, y_hi = 0;
    for (const Step& st : steps) {
        const Shape& sh = shapes[st.shape];
        if ((st.mode != kOr && st.mode != kXor) || sh.empty()) continue;
        x_lo = std::min(x_lo, std::max<int64_t>(sh.l, 0));
        x_hi = std::max(x_hi, std::min(sh.r, win_w));
        y_lo = std::min(y_lo, std::max<int64_t>(sh.t, 0));
        y_hi = std::max(y_hi, std::min(sh.b, win_h));
    }
    if (x_lo >= x_hi || y_lo >= y_hi) return QRegion();

    // What the walk costs, known before it starts: the words of each shape's scanlines
    // inside the outline's bounds (AND clears whole scanlines), and one more per scanline
    // for finding its span. Too much, or too many rectangles below, and the outline is
    // given up for its bounds, which hold all of it.
    const QRegion bounds(int(x_lo), int(y_lo), int(x_hi - x_lo), int(y_hi - y_lo));
    const int width = int(x_hi - x_lo);
    const int n_words = (width + 63) / 64;
    int64_t walk_words = 0;
    for (const Step& st : steps) {
        const Shape& sh = shapes[st.shape];
        const int64_t lines =
            st.mode == kAnd ? y_hi - y_lo
                            : std::max<int64_t>(0, std::min(sh.b, y_hi) - std::max(sh.t, y_lo));
        const int64_t cols =
            st.mode == kAnd ? width
                            : std::max<int64_t>(0, std::min(sh.r, x_hi) - std::max(sh.l, x_lo));
        walk_words += lines * (cols / 64 + 2);
        if (walk_words > kMaxWalkWords) return bounds;
    }

    const int strip_lines = int(std::max<std::size_t>(1, kStripWords / std::size_t(n_words)));
    std::vector<Word> mask(std::size_t(n_words) *
                           std::size_t(std::min<int64_t>(strip_lines, y_hi - y_lo)));
    thread_local std::vector<QRect> rect_buffer;
    BandWriter out(int(x_lo), rect_buffer);

    for (int64_t ys = y_lo; ys < y_hi; ys += strip_lines) {
        const int64_t ye = std::min<int64_t>(ys + strip_lines, y_hi);
        std::fill(mask.begin(), mask.end(), Word(0));
        for (const Step& st : steps) {
            const Shape& sh = shapes[st.shape];
            const int64_t t = sh.empty() ? ye : std::clamp(sh.t, ys, ye);
            const int64_t b = sh.empty() ? ye : std::clamp(sh.b, ys, ye);
            if (st.mode == kAnd) {
                // Everything outside the shape goes, the scanlines it does not reach too.
                std::fill(mask.begin(), mask.begin() + (t - ys) * n_words, Word(0));
                std::fill(mask.begin() + (b - ys) * n_words, mask.begin() + (ye - ys) * n_words,
                          Word(0));
            }
            int64_t hint = -1;
            for (int64_t y = t; y < b; ++y) {
                Word* line = mask.data() + (y - ys) * n_words;
                int64_t x0, x1;
                sh.span(y, x0, x1, hint);
                const int a = int(std::clamp(x0 - x_lo, int64_t(0), int64_t(width)));
                const int e = int(std::clamp(x1 - x_lo, int64_t(0), int64_t(width)));
                switch (st.mode) {
                    case kAnd:
                        if (a >= e) {
                            std::fill(line, line + n_words, Word(0));
                        } else {
                            if (a > 0) clear_span(line, 0, a);
                            if (e < width) clear_span(line, e, width);
                        }
                        break;
                    case kDiff:
                        if (a < e) clear_span(line, a, e);
                        break;
                    case kOr:
                        if (a < e) set_span(line, a, e);
                        break;
                    case kXor:
                        if (a < e) flip_span(line, a, e);
                        break;
                }
            }
        }
        for (int64_t y = ys; y < ye; ++y)
            if (!out.line(mask.data() + (y - ys) * n_words, n_words, width, int(y))) return bounds;
    }
    return out.finish();
}

void rgn_apply(QWidget& window, const K_Skin& skin) {
    if (skin.win_mode != 0) {
        // A framed skin after a cut one: the full rectangle again, as a re-created window has.
        if (!window.mask().isEmpty()) window.clearMask();
        return;
    }
    const Qt::WindowFlags flags = window.windowFlags();
    if (!(flags & Qt::FramelessWindowHint)) window.setWindowFlags(flags | Qt::FramelessWindowHint);
    QRegion outline = rgn(skin.rgn_tbl, QSize(window_side(skin.size_x), window_side(skin.size_y)));
    // Qt takes an empty mask for "no mask"; a pixel outside the window leaves nothing visible.
    if (outline.isEmpty()) outline = QRegion(-1, -1, 1, 1);
    // A shown window takes its outline in place, without being unmapped: mutter on XWayland
    // holds a window's commits (_XWAYLAND_ALLOW_COMMITS 0) while it takes the frame off, and a
    // window unmapped before it lets them go again is never drawn after it is mapped again.
    window.setMask(outline);
    window.show();
}
