// Enter in one window to the line drawn in another, on a private Xvfb: two quillo processes
// in one place over loopback, beside two processes of the smallest Qt chat (minimal_pair),
// measured in turns and in the same way. Enter is a key event sent to the sender's window;
// "drawn" is the first change of the pixels where the newest history line stands, read back
// from the X server as fast as it answers. The sender's own line (its echo) is timed the same
// way in the sender's window.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/k_skin.h"
#include "common/skin_file.h"
#include "tests/support/child_process.h"
#include "tests/support/free_port.h"
#include "tests/support/harness.h"
#include "window_support.h"  // last: Xlib's macros

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "window_bench: %s\n", what.c_str());
    std::exit(1);
}

struct Band {
    int x = 0, y = 0, w = 0, h = 0;
};

// One side of the comparison: who types, who shows, and where each shows the newest line.
struct Pair {
    std::string name;
    Window sender = 0, receiver = 0;
    Band sent, received;  // in the sender's and the receiver's window
    std::vector<pid_t> processes;
    std::vector<double> drawn_ms, echo_ms;
    double cpu_ms = 0;  // of both processes, all their threads, over the lines measured
};

std::string pixels(Display* d, Window w, const Band& b) {
    return window_pixels(d, w, b.x, b.y, b.w, b.h);
}

// Types one letter, then times Enter until both windows show the line.
void one_round(Display* d, Pair& p, char letter) {
    XSetInputFocus(d, p.sender, RevertToParent, CurrentTime);
    send_key(d, p.sender, XK_p);
    send_key(d, p.sender, KeySym(letter));
    XSync(d, False);
    std::this_thread::sleep_for(30ms);  // typed and drawn: nothing left to do but Enter
    const std::string sent = pixels(d, p.sender, p.sent);
    const std::string received = pixels(d, p.receiver, p.received);
    double echo = -1, drawn = -1;
    double cpu = 0;
    for (pid_t pid : p.processes) cpu -= 1e3 * cpu_seconds_of(pid);
    const auto t0 = Clock::now();
    send_key(d, p.sender, XK_Return);
    XFlush(d);
    while (echo < 0 || drawn < 0) {
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (ms > 5000) die("a line was not drawn within 5 s");
        if (drawn < 0 && pixels(d, p.receiver, p.received) != received) drawn = ms;
        if (echo < 0 && pixels(d, p.sender, p.sent) != sent) echo = ms;
    }
    for (pid_t pid : p.processes) cpu += 1e3 * cpu_seconds_of(pid);
    p.cpu_ms += cpu;
    p.drawn_ms.push_back(drawn);
    p.echo_ms.push_back(echo);
}

double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(q * double(v.size())))];
}

// A line of minimal_pair's output that starts with `what`.
std::string line_of(FILE* out, const char* what) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, out))
        if (std::strncmp(buf, what, std::strlen(what)) == 0) return buf + std::strlen(what);
    die(std::string("minimal_pair did not print ") + what);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    const fs::path self = fs::read_symlink("/proc/self/exe").parent_path();

    harness::XServer x;
    if (x.display().empty()) die("no Xvfb");
    Display* d = XOpenDisplay(x.display().c_str());
    if (!d) die("cannot open " + x.display());
    const fs::path root = harness::temp_folder("bench");

    // Two copies of quillo in one place, wearing the default skin; a second program given as
    // the second argument (another build of quillo) runs a pair of its own beside them.
    std::vector<std::unique_ptr<harness::Quillo>> copies;
    auto quillo_pair = [&](const std::string& name, const fs::path& program, int x0) {
        const std::string port = std::to_string(free_udp_port());
        const std::string dir = "pair" + std::to_string(copies.size() / 2);
        auto alice = std::make_unique<harness::Quillo>(x, root / (dir + "-alice"), port);
        auto bob = std::make_unique<harness::Quillo>(x, root / (dir + "-bob"), port);
        if (!program.empty()) alice->run_program(program, {}), bob->run_program(program, {});
        alice->start();
        alice->setup("alice");
        alice->create();
        bob->start();
        bob->setup("bob");
        bob->join();
        alice->wait_line(harness::kPrefix + " 2/ 50");
        K_Skin skin;
        if (!skin_file_read((alice->prog() / "skin" / "def" / "def.qsk").string(), skin))
            die("cannot read the default skin");
        const Band newest{skin.msg_pos[0].x, skin.msg_pos[0].y, 240, 13};
        XMoveWindow(d, alice->window(), x0, 0);
        XMoveWindow(d, bob->window(), x0, 310);
        Pair p;
        p.name = name;
        p.sender = alice->window();
        p.receiver = bob->window();
        p.sent = p.received = newest;
        p.processes = {alice->pid(), bob->pid()};
        copies.push_back(std::move(alice));
        copies.push_back(std::move(bob));
        return p;
    };
    std::vector<Pair> pairs;
    pairs.push_back(quillo_pair("quillo", {}, 0));
    if (argc > 2) pairs.push_back(quillo_pair(argv[2], argv[2], 490));

    // The smallest Qt chat, two processes over loopback.
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all);
    const std::vector<std::string> env = {"DISPLAY=" + x.display(), "QT_QPA_PLATFORM=xcb",
                                          "XDG_RUNTIME_DIR=" + (root / "run").string()};
    const std::string minimal = (self / "minimal_pair").string();
    ChildProcess listener({minimal, "listen"}, {.env = env, .out = ChildStream::pipe()});
    FILE* listener_out = fdopen(listener.stdout_fd(), "r");
    const std::string minimal_port =
        std::to_string(std::atoi(line_of(listener_out, "port ").c_str()));
    ChildProcess caller({minimal, minimal_port}, {.env = env, .out = ChildStream::pipe()});
    FILE* caller_out = fdopen(caller.stdout_fd(), "r");
    Pair pair;
    pair.name = "minimal Qt pair";
    pair.processes = {listener.pid(), caller.pid()};
    pair.sender = std::strtoul(line_of(listener_out, "window ").c_str(), nullptr, 10);
    pair.receiver = std::strtoul(line_of(caller_out, "window ").c_str(), nullptr, 10);
    for (FILE* out : {listener_out, caller_out}) {
        Band& b = out == listener_out ? pair.sent : pair.received;
        if (std::sscanf(line_of(out, "line ").c_str(), "%d %d %d %d", &b.x, &b.y, &b.w, &b.h) != 4)
            die("minimal_pair's line");
    }
    XMoveWindow(d, pair.sender, 0, 640);
    XMoveWindow(d, pair.receiver, 330, 640);
    XSync(d, False);
    std::this_thread::sleep_for(500ms);

    pairs.push_back(pair);
    for (int r = 0; r < rounds + 2; ++r) {  // in turns, the same load for all
        for (Pair& p : pairs) {
            one_round(d, p, char('a' + r % 26));
            if (r < 2) p.drawn_ms.clear(), p.echo_ms.clear(), p.cpu_ms = 0;  // caches warm up
        }
    }
    XCloseDisplay(d);

    std::printf("%d lines each, in turns, on a private Xvfb; Enter -> the line drawn\n", rounds);
    for (const Pair& p : pairs)
        std::printf(
            "%-24s in the other window: median %.3f ms (min %.3f, p90 %.3f); own echo: median "
            "%.3f ms; CPU of both processes %.3f ms a line\n",
            p.name.c_str(), quantile(p.drawn_ms, 0.5), quantile(p.drawn_ms, 0),
            quantile(p.drawn_ms, 0.9), quantile(p.echo_ms, 0.5), p.cpu_ms / rounds);
    const Pair& base = pairs.back();
    for (std::size_t i = 0; i + 1 < pairs.size(); ++i)
        std::printf(
            "window path ratio to a minimal Qt pair (%s): Enter -> drawn in the other window "
            "%.2f, own echo %.2f\n",
            pairs[i].name.c_str(), quantile(pairs[i].drawn_ms, 0.5) / quantile(base.drawn_ms, 0.5),
            quantile(pairs[i].echo_ms, 0.5) / quantile(base.echo_ms, 0.5));
    fs::remove_all(root);
    return 0;
}
