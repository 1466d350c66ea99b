// The outline builder against a pixel-by-pixel reference of the region rules.
#include "common/qt/outline.h"

#include <gtest/gtest.h>

#include <QRegion>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/window_size.h"

namespace {

using Table = std::array<RegionRow, kRegionRows>;

std::unique_ptr<Table> hidden_table() {
    auto t = std::make_unique<Table>();
    for (RegionRow& r : *t) r = RegionRow{1, 0, 0, 0, 0, 0, kOr};
    return t;
}

// Whether pixel (x, y) belongs to the shape of row r, straight from the rules: corners put
// in order, a rectangle holds x in [l, r) and y in [t, b), an ellipse the pixels whose
// centres lie inside or on the ellipse inscribed in that rectangle.
bool in_shape(const RegionRow& row, int64_t x, int64_t y) {
    const int64_t l = std::min(row.sx, row.ex), r = std::max(row.sx, row.ex);
    const int64_t t = std::min(row.sy, row.ey), b = std::max(row.sy, row.ey);
    if (x < l || x >= r || y < t || y >= b) return false;
    if (row.shape == 0) return true;
    // (cx - x - 0.5)^2 / a^2 + (cy - y - 0.5)^2 / b^2 <= 1, doubled to stay whole.
    const long double dx = 2 * x + 1 - (l + r), dy = 2 * y + 1 - (t + b);
    const long double w = r - l, h = b - t;
    return dx * dx * h * h + dy * dy * w * w <= w * w * h * h;
}

// The outline as a w x h grid of 0/1, walked row by row and pixel by pixel.
std::vector<uint8_t> reference(const Table& table, int w, int h) {
    std::vector<uint8_t> px(std::size_t(std::max(w, 0)) * std::max(h, 0), 0);
    std::optional<RegionRow> shape;  // the row whose shape was built last
    for (const RegionRow& row : table) {
        if (row.hidden != 0) continue;
        if (row.shape == 0 || row.shape == 1) shape = row;
        if (!shape) continue;
        // Only AND changes pixels outside the shape's rectangle.
        int x0 = 0, y0 = 0, x1 = w, y1 = h;
        if (row.mode != kAnd) {
            x0 = int(std::clamp<int64_t>(std::min(shape->sx, shape->ex), 0, w));
            x1 = int(std::clamp<int64_t>(std::max(shape->sx, shape->ex), 0, w));
            y0 = int(std::clamp<int64_t>(std::min(shape->sy, shape->ey), 0, h));
            y1 = int(std::clamp<int64_t>(std::max(shape->sy, shape->ey), 0, h));
        }
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) {
                uint8_t& p = px[std::size_t(y) * w + x];
                const bool s = in_shape(*shape, x, y);
                switch (row.mode) {
                    case kAnd:
                        p = p && s;
                        break;
                    case kDiff:
                        p = p && !s;
                        break;
                    case kOr:
                        p = p || s;
                        break;
                    case kXor:
                        p = p != s;
                        break;
                    default:
                        break;  // COPY and unknown modes
                }
            }
    }
    return px;
}

// The region as a w x h grid, after checking that its rectangles are the banded form
// QRegion relies on: inside the window, sorted by top then left, one height per band, bands
// apart, rectangles in a band apart, and no two touching bands with the same spans.
std::vector<uint8_t> pixels(const QRegion& region, int w, int h) {
    std::vector<uint8_t> px(std::size_t(std::max(w, 0)) * std::max(h, 0), 0);
    std::vector<QRect> rects(region.begin(), region.end());
    for (std::size_t i = 0; i < rects.size(); ++i) {
        const QRect& r = rects[i];
        EXPECT_TRUE(r.left() >= 0 && r.top() >= 0 && r.right() < w && r.bottom() < h) << i;
        EXPECT_FALSE(r.isEmpty()) << i;
        if (i > 0) {
            const QRect& p = rects[i - 1];
            if (p.top() == r.top()) {
                EXPECT_EQ(p.height(), r.height()) << i;
                EXPECT_LT(p.right() + 1, r.left()) << i;
            } else {
                EXPECT_GT(r.top(), p.bottom()) << i;
            }
        }
        for (int y = std::max(r.top(), 0); y <= std::min(r.bottom(), h - 1); ++y)
            for (int x = std::max(r.left(), 0); x <= std::min(r.right(), w - 1); ++x)
                EXPECT_EQ(px[std::size_t(y) * w + x]++, 0) << "overlap at " << x << "," << y;
    }
    // Bands that touch must differ, or they would have been one band.
    auto band_end = [&](std::size_t i) {
        std::size_t j = i;
        while (j < rects.size() && rects[j].top() == rects[i].top()) ++j;
        return j;
    };
    for (std::size_t i = 0; i < rects.size();) {
        const std::size_t j = band_end(i);
        if (j < rects.size() && rects[j].top() == rects[i].bottom() + 1) {
            const std::size_t k = band_end(j);
            bool same = (k - j) == (j - i);
            for (std::size_t n = 0; same && n < j - i; ++n)
                same = rects[i + n].left() == rects[j + n].left() &&
                       rects[i + n].right() == rects[j + n].right();
            EXPECT_FALSE(same) << "bands at " << rects[i].top() << " and " << rects[j].top();
        }
        i = j;
    }
    return px;
}

void expect_same(const std::vector<uint8_t>& want, const std::vector<uint8_t>& got, int w,
                 const std::string& what) {
    ASSERT_EQ(want.size(), got.size()) << what;
    int shown = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (want[i] != got[i] && shown++ < 5)
            ADD_FAILURE() << what << ": pixel " << i % w << "," << i / w << " should be "
                          << int(want[i]);
    }
}

// Random tables: shown rows scattered over all 5000 rows, shapes that cross, are empty,
// lie partly or wholly outside the window or have negative corners; every mode, also out of
// range; shape values besides 0 and 1; hidden flags besides 1.
TEST(Outline, MatchesPixelReferenceOnRandomTables) {
    std::mt19937 rng(20240611);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const QSize sizes[] = {{1, 1}, {64, 9}, {65, 40}, {130, 70}, {200, 129}, {31, 100}};
    for (int round = 0; round < 240; ++round) {
        const QSize size = sizes[round % std::size(sizes)];
        const int w = size.width(), h = size.height();
        auto table = hidden_table();
        const int shown = pick(1, 40);
        for (int n = 0; n < shown; ++n) {
            RegionRow& r = (*table)[pick(0, kRegionRows - 1)];
            const int pad = pick(0, 3) == 0 ? 60 : 8;
            auto cx = [&] { return pick(-pad, w + pad); };
            auto cy = [&] { return pick(-pad, h + pad); };
            r.hidden = pick(0, 5) == 0 ? pick(-2, 3) : 0;
            r.sx = cx();
            r.sy = cy();
            r.ex = pick(0, 6) == 0 ? r.sx : cx();  // some zero-width shapes
            r.ey = pick(0, 6) == 0 ? r.sy : cy();
            const int shapes[] = {0, 1, 0, 1, 0, 1, 2, -1};
            r.shape = shapes[pick(0, 7)];
            // Mostly OR and XOR so the outline has something to cut.
            const int modes[] = {kOr, kOr, kXor, kXor, kAnd, kDiff, kDiff, kCopy, 5, -1};
            r.mode = modes[pick(0, 9)];
        }
        expect_same(reference(*table, w, h), pixels(rgn(*table, size), w, h), w,
                    "round " + std::to_string(round));
        if (HasFailure()) return;
    }
}

// A mask too big for one pass is built in strips of scanlines; shapes across the strip
// borders must come out whole.
TEST(Outline, LargeWindowMatchesReference) {
    const int w = 3830, h = 1200;
    auto table = hidden_table();
    (*table)[0] = {0, 10, 10, 3750, 1190, 1, kOr};
    (*table)[1] = {0, 2000, -5, 2100, 1300, 0, kXor};
    (*table)[2] = {0, 3000, 1100, 100, 900, 1, kDiff};
    (*table)[3] = {0, 3820, 1150, 50, 40, 1, kAnd};
    expect_same(reference(*table, w, h), pixels(rgn(*table, QSize(w, h)), w, h), w, "large");
}

// A table that starts hidden, or as `every` row where given, then takes `rows`.
struct Case {
    const char* name;
    std::vector<std::pair<int, RegionRow>> rows;
    QRegion want;
    std::optional<RegionRow> every = std::nullopt;
};

const QRegion kBody(0, 0, 200, 100);
const RegionRow kBodyRow{0, 0, 0, 200, 100, 0, kOr};  // draws kBody

// The 200 x 100 body with an elliptic hole (50,20)-(150,80), as rgn cuts it.
QRegion body_with_hole() {
    auto t = std::make_unique<Table>();
    for (RegionRow& r : *t) r = RegionRow{1, 0, 0, 0, 0, 0, kOr};
    (*t)[0] = kBodyRow;
    (*t)[1] = {0, 50, 20, 150, 80, 1, kDiff};
    return rgn(*t, QSize(300, 200));
}

TEST(Outline, EdgeCases) {
    const QSize window(300, 200);
    const QRegion holed = body_with_hole();
    EXPECT_EQ(holed.boundingRect(), kBody.boundingRect());
    EXPECT_FALSE(holed.contains(QPoint(100, 50)));
    EXPECT_FALSE(holed.contains(QPoint(52, 50)));
    EXPECT_TRUE(holed.contains(QPoint(49, 50)));
    EXPECT_TRUE(holed.contains(QPoint(51, 21)));  // the hole's corner stays
    const Case cases[] = {
        {"all hidden", {}, QRegion()},
        {"cleared table", {}, QRegion(), RegionRow{1, 0, 0, 0, 0, 0, kOr}},
        {"all shown but zero size", {}, QRegion(), RegionRow{0, 0, 0, 0, 0, 0, kOr}},
        {"one rectangle", {{0, kBodyRow}}, kBody},
        {"crossed corners", {{0, {0, 200, 0, 0, 100, 0, kOr}}}, kBody},
        {"ellipse cut out with DIFF", {{0, kBodyRow}, {1, {0, 50, 20, 150, 80, 1, kDiff}}}, holed},
        {"ellipse cut out with XOR", {{0, kBodyRow}, {1, {0, 150, 80, 50, 20, 1, kXor}}}, holed},
        {"ellipse inside added with OR", {{0, kBodyRow}, {1, {0, 50, 20, 150, 80, 1, kOr}}}, kBody},
        {"COPY first leaves it empty",
         {{0, {0, 0, 0, 200, 100, 0, kCopy}}, {1, {0, 0, 0, 200, 100, 1, kAnd}}},
         QRegion()},
        {"COPY later changes nothing", {{0, kBodyRow}, {1, {0, 0, 0, 20, 10, 0, kCopy}}}, kBody},
        {"zero width OR adds nothing", {{0, kBodyRow}, {1, {0, 250, 0, 250, 100, 0, kOr}}}, kBody},
        {"zero height AND empties", {{0, kBodyRow}, {1, {0, 10, 10, 50, 10, 1, kAnd}}}, QRegion()},
        {"AND keeps the overlap only",
         {{0, kBodyRow}, {1, {0, 100, 50, 300, 200, 0, kAnd}}},
         QRegion(100, 50, 100, 50)},
        {"hidden rows between shown rows",
         {{0, kBodyRow},
          {1, {1, 0, 0, 300, 200, 0, kOr}},
          {2, {7, 0, 0, 300, 200, 0, kAnd}},
          {3000, {-1, 0, 0, 10, 10, 0, kDiff}},
          {4000, {0, 50, 20, 150, 80, 1, kDiff}}},
         holed},
        {"row 4999 takes part", {{4999, kBodyRow}}, kBody},
        {"mode out of range combines nothing",
         {{0, kBodyRow}, {1, {0, 0, 0, 300, 200, 0, 5}}, {2, {0, 0, 0, 300, 200, 0, -1}}},
         kBody},
        {"other shape reuses the last one built",
         {{0, kBodyRow}, {1, {0, 50, 20, 150, 80, 1, kCopy}}, {2, {0, 0, 0, 300, 200, 2, kDiff}}},
         holed},
        {"other shape before any shape does nothing",
         {{0, {0, 0, 0, 300, 200, -1, kOr}}, {1, kBodyRow}},
         kBody},
        {"clipped to the window",
         {{0, {0, -50, -50, 1000, 1000, 0, kOr}}},
         QRegion(0, 0, 300, 200)},
        {"ellipse far larger than the window",
         {{0, {0, -2000000000, -2000000000, 2000000000, 2000000000, 1, kOr}}},
         QRegion(0, 0, 300, 200)},
        {"wholly outside the window", {{0, {0, -100, 50, 0, 150, 0, kOr}}}, QRegion()},
    };
    for (const Case& c : cases) {
        auto table = hidden_table();
        if (c.every) table->fill(*c.every);
        for (const auto& [i, row] : c.rows) (*table)[i] = row;
        const QRegion got = rgn(*table, window);
        expect_same(reference(*table, 300, 200), pixels(got, 300, 200), 300, c.name);
        EXPECT_EQ(got, c.want) << c.name;
    }
}

// Skin files come from anywhere: a table's cost and size are bounded by the largest window,
// however large its size and coordinates are.
TEST(Outline, HostileTablesStayBoundedByTheWindow) {
    const QRegion largest(0, 0, kMaxWindowSide, kMaxWindowSide);
    auto table = hidden_table();
    (*table)[0] = {0, 0, 0, INT32_MAX, INT32_MAX, 0, kOr};
    EXPECT_EQ(rgn(*table, QSize(INT32_MAX, INT32_MAX)), largest);

    // Too much to walk: 5000 ellipses as large as the window (an even number of XORs would
    // leave nothing; the outline is given up for its bounds instead).
    table->fill({0, INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX, 1, kXor});
    EXPECT_EQ(rgn(*table, QSize(INT32_MAX, INT32_MAX)), largest);

    // Too many rectangles: a checkerboard of one-pixel stripes, the same.
    table = hidden_table();
    for (int i = 0; i < kMaxWindowSide / 2; ++i) {
        (*table)[2 * i] = {0, 2 * i, 0, 2 * i + 1, INT32_MAX, 0, kXor};
        (*table)[2 * i + 1] = {0, 0, 2 * i, INT32_MAX, 2 * i + 1, 0, kXor};
    }
    EXPECT_EQ(rgn(*table, QSize(INT32_MAX, INT32_MAX)), largest);

    // An ellipse whose top lies in a wide window: its width grows by hundreds of pixels per
    // scanline there.
    table = hidden_table();
    (*table)[0] = {0, -30000, 0, 35535, 65535, 1, kOr};
    (*table)[1] = {0, 100, 3, 3700, 900, 1, kXor};
    expect_same(reference(*table, 3800, 300), pixels(rgn(*table, QSize(3800, 300)), 3800, 300),
                3800, "ellipse top");
}

// The heaviest real skins are built exactly: 5000 shown ellipses in 640 x 480.
TEST(Outline, FiveThousandEllipsesMatchTheReference) {
    std::mt19937 rng(7);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto table = hidden_table();
    const int modes[] = {kXor, kXor, kOr, kDiff};
    for (RegionRow& r : *table) {
        const int w = pick(20, 170), h = pick(20, 170);
        const int x = pick(0, 640 - w), y = pick(0, 480 - h);
        r = RegionRow{0, x, y, x + w, y + h, pick(0, 1), modes[pick(0, 3)]};
    }
    expect_same(reference(*table, 640, 480), pixels(rgn(*table, QSize(640, 480)), 640, 480), 640,
                "5000 shapes");
}

TEST(Outline, NoAreaWithoutWindow) {
    auto table = hidden_table();
    (*table)[0] = {0, 0, 0, 200, 100, 0, kOr};
    for (QSize s : {QSize(0, 100), QSize(100, 0), QSize(-5, 100), QSize(100, -1)})
        EXPECT_TRUE(rgn(*table, s).isEmpty()) << s.width() << "x" << s.height();
}

}  // namespace
