// Start-up of quillo and QuilloSkinCreate beside a minimal Qt Widgets window, started in turns
// on one private X server: the time from exec to the program's first mapped window, and its
// resident memory (peak, once it has settled). Medians of the rounds.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// Last: Xlib defines macros such as None and Bool.
#include <X11/Xlib.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "startup_bench: %s\n", what.c_str());
    std::exit(1);
}

// Xvfb picks a free display itself and writes its number once it takes clients.
std::string start_xvfb() {
    int fds[2];
    if (pipe(fds) != 0) die("pipe");
    if (fork() == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        close(fds[0]);
        const std::string fd = std::to_string(fds[1]);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24",
               "-nolisten", "tcp", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) die("Xvfb did not start");
    return ":" + number;
}

long peak_rss_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

struct Sample {
    double ms;
    double mb;
};

// One start: exec, wait for the first window mapped on the screen, let it settle, measure.
Sample start_once(Display* d, const std::string& display, const fs::path& program,
                  const fs::path& scratch) {
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    fs::permissions(scratch, fs::perms::owner_all);
    while (XPending(d)) {
        XEvent ev;
        XNextEvent(d, &ev);
    }
    const auto t0 = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(scratch.c_str()) != 0) _exit(126);
        setenv("DISPLAY", display.c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        setenv("XDG_RUNTIME_DIR", scratch.c_str(), 1);
        setenv("QUILLO_DISCOVERY_PORT", "1", 1);  // nothing answers a search there
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    double ms = -1;
    const int fd = ConnectionNumber(d);
    while (ms < 0) {
        while (XPending(d)) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type == MapNotify && ms < 0)
                ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        }
        if (ms >= 0) break;
        fd_set in;
        FD_ZERO(&in);
        FD_SET(fd, &in);
        timeval tv{10, 0};
        if (select(fd + 1, &in, nullptr, nullptr, &tv) <= 0)
            die(program.string() + " showed no window");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const double mb = peak_rss_kb(pid) / 1024.0;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return {ms, mb};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    const fs::path self = fs::read_symlink("/proc/self/exe").parent_path();
    const std::vector<std::pair<std::string, fs::path>> programs = {
        {"minimal Qt window", self / "minimal_window"},
        {"quillo", fs::path(PROGRAM_DIR) / "quillo"},
        {"QuilloSkinCreate", fs::path(PROGRAM_DIR) / "QuilloSkinCreate"}};

    const std::string display = start_xvfb();
    Display* d = XOpenDisplay(display.c_str());
    if (!d) die("cannot open " + display);
    XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
    const fs::path scratch =
        fs::temp_directory_path() / ("startup-bench-" + std::to_string(getpid()));

    std::vector<std::vector<double>> ms(programs.size()), mb(programs.size());
    start_once(d, display, programs[0].second, scratch);  // warm the caches once for all
    for (int r = 0; r < rounds; ++r) {
        for (std::size_t i = 0; i < programs.size(); ++i) {  // in turns: the same load for all
            const Sample s = start_once(d, display, programs[i].second, scratch);
            ms[i].push_back(s.ms);
            mb[i].push_back(s.mb);
        }
    }
    fs::remove_all(scratch);
    XCloseDisplay(d);

    std::vector<double> t, m;
    for (std::size_t i = 0; i < programs.size(); ++i) {
        t.push_back(median(ms[i]));
        m.push_back(median(mb[i]));
        std::printf("%-18s first window %6.1f ms, resident %6.1f MB (median of %d)\n",
                    programs[i].first.c_str(), t[i], m[i], rounds);
    }
    std::printf(
        "start-up ratio to a minimal Qt window: quillo %.2f, QuilloSkinCreate %.2f, memory %.2f\n",
        t[1] / t[0], t[2] / t[0], std::max(m[1], m[2]) / m[0]);
    return 0;
}
