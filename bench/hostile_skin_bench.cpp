// Hostile skin files: each one read, laid out and outlined as quillo does it (the chat window's
// skin step) and as the editor's preview does it (open, then the preview refreshed from the
// model), with the window painted once. Each file and path runs in a child process of its own:
// its memory is the peak above what the window took with the default skin just before, its
// time the median of five applications. The baseline is the default skin on the same path.
#include <unistd.h>

#include <QApplication>
#include <QFileDialog>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "chat/forms/tform1.h"
#include "common/k_skin.h"
#include "common/qt/picture.h"
#include "common/skin_file.h"
#include "skinedit/forms/preview_form.h"
#include "tests/support/fake_engine.h"
#include "tests/support/file_bytes.h"

namespace fs = std::filesystem;

namespace {

// ---- The corpus -----------------------------------------------------------------------------

// The text the writer gives a skin.
std::string text_of(const K_Skin& s, const fs::path& scratch) {
    // Each call overwrites the same scratch file, so the text must be read back before the next
    // skin is written.
    if (skin_file_write(scratch.string(), s) != SkinWrite::Ok) std::exit(2);
    return read_file(scratch);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

std::string joined(const std::vector<std::string>& lines, const char* end = "\n") {
    std::string out;
    for (const std::string& l : lines) out += l + end;
    return out;
}

struct Entry {
    std::string name;
    std::string text;
};

// Only mode and size change here; the region rows stay the default skin's until the caller sets
// them.
K_Skin region_skin(int32_t w, int32_t h) {
    K_Skin s = default_skin();
    s.win_mode = 0;
    s.size_x = w;
    s.size_y = h;
    return s;
}

std::vector<Entry> corpus(const fs::path& scratch) {
    std::vector<Entry> out;
    auto add = [&](std::string name, const K_Skin& s) {
        out.push_back({std::move(name), text_of(s, scratch)});
    };
    // The fixed seed repeats the same rows from run to run, as long as the order of the pick calls
    // stays the same.
    std::mt19937 rng(13);
    auto pick = [&](int64_t lo, int64_t hi) {
        return int32_t(std::uniform_int_distribution<int64_t>(lo, hi)(rng));
    };

    K_Skin s = region_skin(INT32_MAX, INT32_MAX);
    s.rgn_tbl[0] = {0, 0, 0, INT32_MAX, INT32_MAX, 0, kOr};
    add("region 2^31-1 square, one row", s);
    s = default_skin();
    s.size_x = s.size_y = 100000;
    add("window 100000 square", s);
    s = region_skin(INT32_MIN, -7);
    s.rgn_tbl[0] = {0, INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX, 1, kXor};
    add("negative size", s);
    s = region_skin(100000, 100000);
    // Each rectangle lies one pixel inside the last: row 0 spans 0 to 100000, row 49 spans 49 to
    // 99951. XOR makes one-pixel rings of them, alternately filled and empty.
    for (int i = 0; i < 50; ++i) s.rgn_tbl[i] = {0, i, i, 100000 - i, 100000 - i, 0, kXor};
    add("50 XOR rectangles, 100000 square", s);
    s = region_skin(200000, 200000);
    s.rgn_tbl[0] = {0, 0, 0, 200000, 200000, 0, kOr};
    add("one rectangle, 200000 square", s);

    // 5000 shown rows of every shape and mode: half with corners anywhere in 32 bits, half
    // about the window; the first row gives the others something to cut.
    const char* shape_names[] = {"rectangles", "ellipses", "other shapes"};
    const char* mode_names[] = {"AND", "COPY", "DIFF", "OR", "XOR"};
    for (int shape = 0; shape < 3; ++shape) {
        // The loop index goes into the rows as the mode itself, so mode_names must stand in the
        // order of the mode values.
        for (int mode = 0; mode < 5; ++mode) {
            s = region_skin(INT32_MAX, INT32_MAX);
            for (RegionRow& r : s.rgn_tbl) {
                // Drawn once per row, so the four corners of a row are all far or all near. They
                // are not sorted: a right edge may lie left of its left edge.
                const bool far = pick(0, 1) == 1;
                auto c = [&] { return far ? pick(INT32_MIN, INT32_MAX) : pick(-100, 4000); };
                r = {0, c(), c(), c(), c(), shape == 2 ? 7 : shape, mode};
            }
            // Replaces the random first row. Its 5000 reaches past the largest near corner, 4000,
            // and it is a rectangle when the other rows have shape 7.
            s.rgn_tbl[0] = {0, -5, -5, 5000, 5000, shape == 1 ? 1 : 0, kOr};
            add(std::string("5000 ") + shape_names[shape] + ", " + mode_names[mode], s);
        }
    }
    s = region_skin(INT32_MAX, INT32_MAX);
    // XOR of a shape with itself is empty, so equal rows cancel in pairs.
    s.rgn_tbl.fill({0, INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX, 1, kXor});
    add("5000 window-wide ellipses, XOR", s);
    s = region_skin(INT32_MAX, INT32_MAX);
    for (int i = 0; i < 2500; ++i) {
        // For i = 3 the two rows are a column from x 6 to 7 and a line from y 6 to 7. XOR clears
        // the pixel where they cross, which makes 2500 * 2500 = 6,250,000 holes.
        s.rgn_tbl[2 * i] = {0, 2 * i, 0, 2 * i + 1, INT32_MAX, 0, kXor};
        s.rgn_tbl[2 * i + 1] = {0, 0, 2 * i, INT32_MAX, 2 * i + 1, 0, kXor};
    }
    add("checkerboard of 1-pixel stripes", s);
    s = region_skin(3840, 3840);
    for (RegionRow& r : s.rgn_tbl) {
        const int w = pick(20, 170), h = pick(20, 170);
        // Drawn after the size so that the ellipse stays inside the window: a width of 170 allows
        // x up to 3670.
        const int x = pick(0, 3840 - w), y = pick(0, 3840 - h);
        r = {0, x, y, x + w, y + h, 1, kXor};
    }
    add("5000 small ellipses in 3840 square", s);
    s = region_skin(3840, 300);
    for (RegionRow& r : s.rgn_tbl) {
        const int x = pick(-60000, 3800);
        // The box is 65535 high in a window of 300, so at most its top can show. Even at x =
        // -60000 its right edge, 5535, lies past the window's 3840.
        r = {0, x, 0, x + 65535, 65535, 1, kXor};
    }
    add("5000 ellipse tops, 65535 wide", s);

    // Damaged text.
    const std::string def = text_of(default_skin(), scratch);
    s = region_skin(486, 290);
    s.rgn_tbl.fill({0, 0, 0, 486, 290, 1, kXor});
    std::vector<std::string> lines = lines_of(text_of(s, scratch));
    for (std::size_t i = 46; i < lines.size(); ++i) {
        std::vector<std::string> v;
        std::istringstream row(lines[i]);
        for (std::string f; std::getline(row, f, ',');) v.push_back(f);
        v[i % 7] = i % 2 ? "99999999999" : "-99999999999999999999";
        lines[i] = v[0];
        for (std::size_t k = 1; k < v.size(); ++k) lines[i] += "," + v[k];
    }
    out.push_back({"numbers past 32 bits in every row", joined(lines)});
    // Taken from the skin again, since the loop above has changed the lines.
    lines = lines_of(text_of(s, scratch));
    for (std::size_t i = 3; i < lines.size(); i += 3) lines[i] = i % 2 ? "1,x,0" : "2;2,,,";
    out.push_back({"letters and missing commas", joined(lines)});
    // The ending also puts two spaces before each following line.
    out.push_back({"CR LF and blank lines", joined(lines_of(text_of(s, scratch)), "\r\n\r\n  ")});
    out.push_back({"cut short in a row", text_of(s, scratch).substr(0, 40000)});
    out.push_back({"empty", ""});
    lines = lines_of(def);
    // Index 2 is the name's line in the writer's text; 10 << 20 is 10,485,760 characters.
    lines[2] = std::string(10 << 20, 'A');
    out.push_back({"10 MB name", joined(lines)});
    std::string noise(1 << 20, '\0');
    for (char& c : noise) c = char(rng());
    out.push_back({"1 MB of random bytes", noise});
    out.push_back({"10 MB of digits", std::string(10 << 20, '9')});
    return out;
}

// ---- One file on one path, in a child -------------------------------------------------------

long status_kb(const char* field) {
    // The field is matched at the start of a line and must include its colon. atol skips the
    // blanks after it and stops at the unit; a field that is not there gives 0.
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return 0;
}

// Writing 5 sets the process's peak resident size (VmHWM) back to its present size. The temporary
// stream is closed, and so flushed, before the function returns.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// CPU time of the calling thread alone: waiting and the work of other threads do not count.
double cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Applies the default skin, then the file: memory once (the peak above the default skin's,
// painting included), the times of applying and of the first paint as medians of `runs`.
void measure(int runs, const std::function<void()>& apply_default,
             const std::function<void()>& apply_file, const std::function<void()>& paint) {
    auto guarded = [](const std::function<void()>& f) {
        try {
            f();
        } catch (const std::exception&) {
            // A picture that cannot be loaded: the program shows its box and stops here.
        }
    };
    std::vector<double> apply_ms, paint_ms;
    double mb = 0;
    for (int run = 0; run < runs; ++run) {
        guarded(apply_default);
        paint();
        const long before = status_kb("VmRSS:");
        reset_peak();
        const double t0 = cpu_ms();
        guarded(apply_file);
        const double t1 = cpu_ms();
        paint();
        apply_ms.push_back(t1 - t0);
        paint_ms.push_back(cpu_ms() - t1);
        if (run == 0) mb = std::max(0L, status_kb("VmHWM:") - before) / 1024.0;
    }
    std::sort(apply_ms.begin(), apply_ms.end());
    std::sort(paint_ms.begin(), paint_ms.end());
    std::printf("%.2f %.2f %.1f\n", apply_ms[apply_ms.size() / 2], paint_ms[paint_ms.size() / 2],
                mb);
}

int run_child(const std::string& file, const std::string& path, const fs::path& dir, int runs) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    int argc = 1;
    char name[] = "hostile_skin_bench";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    auto paint = [](QWidget& w) {
        QApplication::processEvents();
        if (w.isVisible()) w.repaint();
    };
    const std::string def = (dir / "def.qsk").string();

    if (path == "quillo") {
        // The skin dialog is cancelled at once: skin_l.det names the skin to take. A box (a skin
        // that cannot be worn) is closed as soon, so that nothing waits for an answer.
        QTimer cancel;
        QObject::connect(&cancel, &QTimer::timeout, [] {
            if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget())) d->reject();
        });
        cancel.start(1);
        // The program's folder, with the default skin where a skin that cannot be worn falls
        // back to.
        const fs::path prog = dir / ("prog-" + std::to_string(getpid()));
        fs::create_directories(prog / "skin" / "def");
        for (const auto& e : fs::directory_iterator(dir))
            if (e.is_regular_file() && e.path().extension() != ".qsk")
                fs::copy(e.path(), prog / "skin" / "def" / e.path().filename());
        fs::copy(def, prog / "skin" / "def" / "def.qsk");
        auto state = std::make_shared<FakeState>();
        TForm1 form([state] { return std::make_unique<FakeEngine>(state); }, prog.string());
        form.show();
        auto choose = [&](const std::string& skin) {
            write_file(prog / "skin_l.det", skin);
            form.skin_load();
        };
        const auto apply_default = [&] {
            choose(def);
            form.skin();
            paint(form);
            choose(file);  // the dialog of the next skin, left out of its time
        };
        measure(
            runs, apply_default, [&] { form.skin(); }, [&] { paint(form); });
        fs::remove_all(prog);
        return 0;
    }

    // The editor: open reads the file into its model, and the preview copies the model and
    // finds its pictures in the skin's folder.
    K_Skin model = default_skin();
    const std::string picture_dir = dir.string();  // the preview keeps a reference to both
    Ttestskin preview(model, picture_dir);
    auto open = [&](const std::string& skin) {
        skin_file_read(skin, model);
        preview.Form_Create();
    };
    preview.show();
    measure(
        runs, [&] { open(def); }, [&] { open(file); }, [&] { paint(preview); });
    return 0;
}

// ---- The parent -----------------------------------------------------------------------------

struct Figures {
    // Negative means that the child gave no figures; a measured value is never below zero.
    double ms = -1, paint_ms = -1, mb = -1;
};

// A child that has not answered in a minute has hung: it is ended and counts as failed.
Figures run_one(const std::string& self, const fs::path& file, const char* path,
                const fs::path& dir, int runs) {
    const std::string cmd = "timeout -s KILL 60 '" + self + "' --one '" + file.string() + "' " +
                            path + " '" + dir.string() + "' " + std::to_string(runs);
    Figures f;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        if (std::fscanf(p, "%lf %lf %lf", &f.ms, &f.paint_ms, &f.mb) != 3) f = {};
        ::pclose(p);
    }
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[1]) == "--one")
        return run_child(argv[2], argv[3], argv[4], std::max(1, std::atoi(argv[5])));
    // Each figure is the median of this many applications (CI runs one).
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

    const fs::path self = fs::canonical("/proc/self/exe");
    const fs::path skins = self.parent_path().parent_path() / "bin" / "skin" / "def";
    QTemporaryDir tmp;
    const fs::path dir = tmp.path().toStdString();
    for (const auto& e : fs::directory_iterator(skins))
        fs::copy(e.path(), dir / e.path().filename());

    const std::vector<Entry> files = corpus(dir / "scratch.qsk");
    std::printf(
        "CPU milliseconds of the window's thread to read, lay out and outline (then to\n"
        "paint the window once); MB = 2^20 bytes of peak memory above the default skin's\n");
    std::printf("%-40s %26s %26s\n", "skin file", "quillo ms (paint) / MB",
                "preview ms (paint) / MB");
    auto row = [&](const std::string& name, const fs::path& file) {
        const Figures q = run_one(self, file, "quillo", dir, runs);
        const Figures p = run_one(self, file, "preview", dir, runs);
        std::printf("%-40s %9.2f (%6.2f) %6.1f %12.2f (%6.2f) %6.1f\n", name.c_str(), q.ms,
                    q.paint_ms, q.mb, p.ms, p.paint_ms, p.mb);
        std::fflush(stdout);
        return std::pair{q, p};
    };
    row("(baseline) the default skin", dir / "def.qsk");
    double worst_ms = 0, worst_paint_ms = 0, worst_mb = 0;
    bool failed = false;
    int n = 0;
    for (const Entry& e : files) {
        const fs::path file = dir / ("hostile" + std::to_string(n++) + ".qsk");
        write_file(file, e.text);
        const auto [q, p] = row(e.name, file);
        for (const Figures& f : {q, p}) {
            if (f.ms < 0) {
                std::printf("  (the child failed)\n");
                failed = true;
            }
            worst_ms = std::max(worst_ms, f.ms);
            worst_paint_ms = std::max(worst_paint_ms, f.paint_ms);
            worst_mb = std::max(worst_mb, f.mb);
        }
    }
    // The largest window's paint is the worst paint: beside the apply time, it is what a user
    // waits for.
    std::printf(
        "hostile skins worst: apply %.1f ms, paint %.1f ms (the largest window), %.1f MB%s\n",
        worst_ms, worst_paint_ms, worst_mb, failed ? ", a child failed" : "");
    return failed ? 1 : 0;
}
