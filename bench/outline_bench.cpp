// Outline building: rgn against two peers an engineer might write instead. The sequential
// region combination creates one region per shown row and combines it into the outline as
// the platform does; the raster peer draws the rows into an image with QPainter (OR paints,
// DIFF clears, XOR flips, AND keeps what a drawn mask covers) and makes a region of it once.
// Each is timed together with handing the result to a window (QWidget::setMask, offscreen).
//
// All three give the same pixels for rectangles. Ellipses differ on their rims only: the format
// takes the pixels whose centres lie inside or on the ellipse inscribed in the rectangle (the
// rule rgn follows exactly, checked pixel by pixel in its tests); QRegion's ellipse is a
// polygon that rounds its rim outward or inward by a pixel here and there, and QPainter fills a
// path of four Bezier curves that strays from the true ellipse on large radii.
#include <QApplication>
#include <QBitmap>
#include <QImage>
#include <QPainter>
#include <QRegion>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "common/k_skin.h"
#include "common/qt/outline.h"

namespace {

using Table = std::array<RegionRow, kRegionRows>;
using Clock = std::chrono::steady_clock;

// The baseline: one region per shown row, combined row by row.
QRegion sequential(const Table& table) {
    QRegion out;
    QRegion shape;
    bool have_shape = false;
    for (const RegionRow& r : table) {
        if (r.hidden != 0) continue;
        if (r.shape == 0 || r.shape == 1) {
            const QRect rect(std::min(r.sx, r.ex), std::min(r.sy, r.ey), std::abs(r.ex - r.sx),
                             std::abs(r.ey - r.sy));
            shape = r.shape == 0 ? QRegion(rect) : QRegion(rect, QRegion::Ellipse);
            have_shape = true;
        }
        if (!have_shape) continue;
        switch (r.mode) {
            case kAnd:
                out = out & shape;
                break;
            case kDiff:
                out = out - shape;
                break;
            case kOr:
                out = out | shape;
                break;
            case kXor:
                out = out ^ shape;
                break;
            default:
                break;
        }
    }
    return out;
}

// The raster peer: rows drawn into an opaque image, white where the outline is, black where
// it is not (raster operations leave alpha alone, so the colour carries the outline).
QRegion raster(const Table& table, QSize size) {
    QImage img(size, QImage::Format_RGB32);
    img.fill(Qt::black);
    QImage shape_img;  // for AND: the shape alone, white on black
    QPainter p(&img);
    p.setPen(Qt::NoPen);
    const RegionRow* shape = nullptr;
    auto draw = [](QPainter& on, const RegionRow& r, Qt::GlobalColor colour) {
        on.setBrush(colour);
        const QRect rect(std::min(r.sx, r.ex), std::min(r.sy, r.ey), std::abs(r.ex - r.sx),
                         std::abs(r.ey - r.sy));
        if (r.shape == 0) {
            on.drawRect(rect);
        } else {
            on.drawEllipse(rect);
        }
    };
    for (const RegionRow& r : table) {
        if (r.hidden != 0) continue;
        if (r.shape == 0 || r.shape == 1) shape = &r;
        if (!shape) continue;
        switch (r.mode) {
            case kAnd: {
                if (shape_img.isNull()) shape_img = QImage(size, img.format());
                shape_img.fill(Qt::black);
                QPainter q(&shape_img);
                q.setPen(Qt::NoPen);
                draw(q, *shape, Qt::white);
                q.end();
                p.setCompositionMode(QPainter::RasterOp_SourceAndDestination);
                p.drawImage(0, 0, shape_img);
                break;
            }
            case kDiff:
                p.setCompositionMode(QPainter::CompositionMode_Source);
                draw(p, *shape, Qt::black);
                break;
            case kOr:
                p.setCompositionMode(QPainter::CompositionMode_Source);
                draw(p, *shape, Qt::white);
                break;
            case kXor:
                p.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
                draw(p, *shape, Qt::white);
                break;
            default:
                break;
        }
    }
    p.end();
    return QRegion(QBitmap::fromImage(img.createMaskFromColor(0xffffffff, Qt::MaskOutColor)));
}

// Median over runs of the time of one call, each run timing reps calls in a row.
double median_ms(int runs, int reps, const std::function<void()>& work,
                 const std::function<void()>& between = {}) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        double total = 0;
        for (int k = 0; k < reps; ++k) {
            if (between) between();
            const auto t0 = Clock::now();
            work();
            total += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        }
        ms.push_back(total / reps);
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

std::unique_ptr<Table> hidden_table() {
    auto t = std::make_unique<Table>();
    for (RegionRow& r : *t) r = RegionRow{1, 0, 0, 0, 0, 0, kOr};
    return t;
}

// A skin of 50 shown rows: a rounded body, two end caps, portholes and a few notches.
std::unique_ptr<Table> typical_table() {
    auto t = hidden_table();
    int i = 0;
    auto add = [&](int sx, int sy, int ex, int ey, int shape, int mode) {
        (*t)[i++] = RegionRow{0, sx, sy, ex, ey, shape, mode};
    };
    add(40, 0, 446, 290, 0, kOr);
    add(0, 0, 80, 290, 1, kOr);
    add(406, 0, 486, 290, 1, kOr);
    for (int k = 0; k < 12; ++k) add(60 + 30 * k, 4, 80 + 30 * k, 20, 1, kDiff);
    for (int k = 0; k < 12; ++k) add(60 + 30 * k, 270, 80 + 30 * k, 286, 1, kDiff);
    for (int k = 0; k < 10; ++k) add(100 + 28 * k, 120, 120 + 28 * k, 140, 1, kXor);
    for (int k = 0; k < 8; ++k) add(5 + 50 * k, 240, 45 + 50 * k, 250, 0, kOr);
    for (int k = 0; k < 5; ++k) add(420 + 10 * k, 50, 428 + 10 * k, 58, 0, kDiff);
    return t;
}

// The worst case: 5000 shown ellipses of 20 to 170 pixels inside 640 x 480, all XOR.
std::unique_ptr<Table> worst_table() {
    auto t = hidden_table();
    std::mt19937 rng(7);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (RegionRow& r : *t) {
        const int w = pick(20, 170), h = pick(20, 170);
        const int x = pick(0, 640 - w), y = pick(0, 480 - h);
        r = RegionRow{0, x, y, x + w, y + h, 1, kXor};
    }
    return t;
}

long long area(const QRegion& r) {
    long long a = 0;
    for (const QRect& rect : r) a += (long long)rect.width() * rect.height();
    return a;
}

}  // namespace

int main(int argc, char** argv) {
    // The offscreen platform keeps the mask in the widget only; run with QT_QPA_PLATFORM=xcb
    // on a display to include sending it to the X server.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& msg) {
        if (!msg.contains("window masks")) std::fprintf(stderr, "%s\n", qPrintable(msg));
    });
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowFlags(Qt::FramelessWindowHint);
    window.resize(640, 480);
    window.show();
    auto hand_over = [&](const QRegion& r) {
        window.setMask(r.isEmpty() ? QRegion(-1, -1, 1, 1) : r);
    };

    struct Case {
        const char* name;
        std::unique_ptr<Table> table;
        QSize size;
        int base_runs, reps;
    };
    Case cases[] = {
        {"(a) default, all hidden", hidden_table(), QSize(486, 290), 11, 2000},
        {"(b) typical, 50 rows", typical_table(), QSize(486, 290), 11, 200},
        {"(c) 5000 ellipses, XOR", worst_table(), QSize(640, 480), 3, 1},
    };

    std::printf("platform %s; milliseconds per build, median\n",
                qPrintable(QGuiApplication::platformName()));
    std::printf("%-24s %10s %10s %10s %9s %9s %9s %7s %9s %9s\n", "case", "seq+mask", "rast+mask",
                "rgn", "rgn+mask", "vs seq", "vs rast", "rects", "seq rim", "rast rim");
    double speedup = 0, speedup_raster = 0;
    for (Case& c : cases) {
        QRegion base, ours, drawn;
        const double base_ms = median_ms(c.base_runs, c.reps, [&] { base = sequential(*c.table); });
        const double raster_ms =
            median_ms(c.base_runs, c.reps, [&] { drawn = raster(*c.table, c.size); });
        const double rgn_ms = median_ms(21, c.reps, [&] { ours = rgn(*c.table, c.size); });
        // Handing each result to the window, timed on its own and added to its build.
        auto hand_ms = [&](const QRegion& r) {
            return median_ms(
                11, c.reps, [&] { hand_over(r); }, [&] { window.clearMask(); });
        };
        const double base_mask_ms = base_ms + hand_ms(base);
        const double raster_mask_ms = raster_ms + hand_ms(drawn);
        const double rgn_mask_ms = rgn_ms + hand_ms(ours);
        // Pixels where a peer's outline differs from ours inside the window: only on the rims
        // of the ellipses (XOR keeps every rim difference of every ellipse).
        const QRegion window_area(QRect(QPoint(0, 0), c.size));
        const long long seq_rim = area((base & window_area) ^ ours);
        const long long raster_rim = area(drawn ^ ours);
        speedup = base_mask_ms / rgn_mask_ms;
        speedup_raster = raster_mask_ms / rgn_mask_ms;
        std::printf("%-24s %10.4f %10.4f %10.4f %9.4f %8.1fx %8.1fx %7d %9lld %9lld\n", c.name,
                    base_mask_ms, raster_mask_ms, rgn_ms, rgn_mask_ms, speedup, speedup_raster,
                    int(ours.rectCount()), seq_rim, raster_rim);
    }
    // The same pixels where no ellipse is involved: the three agree exactly.
    auto rects_only = worst_table();
    for (RegionRow& r : *rects_only) r.shape = 0;
    const QRegion ours = rgn(*rects_only, QSize(640, 480));
    std::printf("rectangles only, pixels that differ: sequential %lld, raster %lld\n",
                area((sequential(*rects_only) & QRegion(0, 0, 640, 480)) ^ ours),
                area(raster(*rects_only, QSize(640, 480)) ^ ours));
    std::printf("outline worst-case speed-up: %.0f x\n", speedup);
    std::printf("outline worst-case speed-up vs raster: %.1f x\n", speedup_raster);
    return 0;
}
