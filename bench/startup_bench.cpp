// Start-up of quillo and QuilloSkinCreate beside a minimal Qt Widgets window, started in turns
// on one private X server: the time from exec to the program's first mapped window, and its
// resident memory (peak, once it has settled). Medians of the rounds. Then quillo on to the
// chat window: from the skin dialog's answer to the chat window drawn (median of a few
// rounds), and its memory in a chat of 2 and of 50 (the others chatpeers).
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

#include "common/k_skin.h"
#include "common/skin_file.h"
#include "tests/support/free_port.h"
#include "tests/support/harness.h"
#include "tests/support/peer_process.h"
#include "window_support.h"  // last: Xlib's macros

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

// A field of /proc/PID/status in kB: "VmHWM:" (the peak resident size) or "VmRSS:" (now).
long status_kb(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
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
    const double mb = status_kb(pid, "VmHWM:") / 1024.0;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return {ms, mb};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct ChatFigures {
    double chat_ms = 0;                // the skin dialog answered -> the chat window drawn
    double mb_of_2 = 0, mb_of_50 = 0;  // resident, in a chat of 2 and of 50
};

// quillo from its setup screen into a place of its own, as a user would go (harness); the time
// runs from the Escape that answers the skin dialog until the newest history line's place in
// the window shows what it shows in the settled chat window (`drawn`; the first round, which
// finds it, is not timed): the chat window with its welcome line has been drawn.
double enter_chat_once(const harness::XServer& x, Display* d, const fs::path& root,
                       const std::string& port, const K_Skin& skin, std::string* drawn) {
    fs::remove_all(root);
    harness::Quillo q(x, root, port);
    q.start();
    q.setup("bench");
    q.wait_line("sessions ");
    q.click(190, 264);  // CheckBox1
    q.click(223, 314);  // Button2
    const std::string dialog = q.wait_line("dialog ");
    const Window box = std::strtoul(dialog.c_str() + 7, nullptr, 10);
    harness::wait_viewable(x, std::to_string(box));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // drawn and settled
    const int lx = skin.msg_pos[0].x, ly = skin.msg_pos[0].y;
    XSetInputFocus(d, box, RevertToParent, CurrentTime);
    send_key(d, box, XK_Escape);
    const auto t0 = Clock::now();
    XFlush(d);
    if (drawn->empty()) {
        q.wait_chat();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        *drawn = window_pixels(d, q.window(), lx, ly, 200, 13);
        return -1;
    }
    while (window_pixels(d, q.window(), lx, ly, 200, 13) != *drawn)
        if (Clock::now() - t0 > std::chrono::seconds(10)) die("the chat window was not drawn");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    q.wait_chat();
    return ms;
}

ChatFigures chat_window(int rounds) {
    harness::XServer x;
    if (x.display().empty()) die("no Xvfb for the chat window");
    Display* d = XOpenDisplay(x.display().c_str());
    if (!d) die("cannot open " + x.display());
    const fs::path root = harness::temp_folder("startup-chat");
    K_Skin skin;
    if (!skin_file_read(std::string(PROGRAM_DIR) + "/skin/def/def.qsk", skin))
        die("cannot read the default skin");
    const std::string port = std::to_string(free_udp_port());

    ChatFigures f;
    std::vector<double> ms;
    std::string drawn;
    enter_chat_once(x, d, root / "q", port, skin, &drawn);
    for (int r = 0; r < rounds; ++r)
        ms.push_back(enter_chat_once(x, d, root / "q", port, skin, &drawn));
    f.chat_ms = median(ms);

    // Memory in a chat of 2, then of 50: chatpeers join one by one.
    harness::Quillo host(x, root / "host", port);
    host.start();
    host.setup("host");
    host.create();
    std::vector<std::unique_ptr<PeerProcess>> peers;
    auto grow_to = [&](int players) {
        while (int(peers.size()) + 1 < players) {
            const std::string name = "peer" + std::to_string(peers.size() + 1);
            peers.push_back(std::make_unique<PeerProcess>(
                std::vector<std::string>{CHATPEER_PATH, "--name", name, "--join", "--tries", "5"},
                ChildProcess::Options{.env = {"QUILLO_DISCOVERY_PORT=" + port}}));
            if (wait_chatpeer_start(*peers.back()).rfind("ready ", 0) != 0)
                die(name + " did not join");
        }
        char caption[32];
        std::snprintf(caption, sizeof caption, "%2d/ 50", players);
        host.wait_line(harness::kPrefix + caption);
        std::this_thread::sleep_for(std::chrono::seconds(1));  // settled
        return status_kb(host.pid(), "VmRSS:") / 1024.0;
    };
    f.mb_of_2 = grow_to(2);
    f.mb_of_50 = grow_to(50);
    peers.clear();
    XCloseDisplay(d);
    fs::remove_all(root);
    return f;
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

    const ChatFigures chat = chat_window(std::max(3, rounds / 3));
    std::printf(
        "quillo chat window %6.1f ms after the skin dialog's answer (median of %d); resident "
        "%.1f MB in a chat of 2, %.1f MB in a chat of 50\n",
        chat.chat_ms, std::max(3, rounds / 3), chat.mb_of_2, chat.mb_of_50);
    std::printf(
        "start-up ratio to a minimal Qt window: quillo %.2f, QuilloSkinCreate %.2f, memory %.2f; "
        "memory in a chat of 2 %.2f, of 50 %.2f\n",
        t[1] / t[0], t[2] / t[0], std::max(m[1], m[2]) / m[0], chat.mb_of_2 / m[0],
        chat.mb_of_50 / m[0]);
    return 0;
}
