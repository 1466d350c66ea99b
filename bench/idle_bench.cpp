// Wake-ups of a chat at rest: a session of 1, 2 and 50 players, one process each (as the chat
// runs), every player with a thread waiting for its messages as the chat's receive thread
// does. Counts, over a few seconds in which nobody says anything, how often the threads of
// each process went to sleep and woke again (voluntary context switches, all threads). The
// baseline beside it: a process whose thread sleeps in the same way with no engine at all.
// The session runs on the provider for this computer, and again on TCP/IP, whose host asks the
// home router to forward its port. Resting must not slow down noticing a player that stopped:
// after the window, the youngest player is stopped (SIGSTOP) and the host's time to destroy it
// is measured.
// Then the chat window itself: two quillo processes in a place on a private Xvfb, one with the
// focus (its input line's caret blinks) and one without, beside the smallest Qt chat of two
// processes (minimal_pair) in the same two states.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "chat/chat_engine.h"
#include "net/config.h"
#include "net/engine.h"
#include "tests/support/child_process.h"
#include "tests/support/harness.h"
#include "window_support.h"  // last: Xlib's macros

namespace {

constexpr auto kSettle = std::chrono::seconds(3);  // joins and their aftermath die down
// The time measured: at rest a pair of players wakes less than twice a second, and the window
// must count that finer than a quarter.
constexpr auto kWindow = std::chrono::seconds(8);

// CPU time of `pid` so far, in clock ticks: a thread that spins never sleeps, so the wake-ups
// alone would not show it.
uint64_t cpu_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto fields = text.substr(text.rfind(')') + 2);  // past the command's name
    std::istringstream in(fields);
    std::string field;
    uint64_t utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    return utime + stime;
}

// Voluntary context switches of every thread of `pid` so far.
uint64_t sleeps_of(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(dir.c_str());
    if (!d) die("cannot read " + dir);
    uint64_t total = 0;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream status(dir + "/" + e->d_name + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                total += std::strtoull(line.c_str() + 24, nullptr, 10);
    }
    ::closedir(d);
    return total;
}

enum class Kind { none, local, tcpip };  // no engine; the engine on either provider

// An engine on the TCP/IP provider, port mapping on, searching the machine's LAN on `port`.
std::unique_ptr<net::Engine> engine_on_tcpip(uint16_t port) {
    net::EngineConfig config;
    config.discovery_port = port;
    auto engine = net::make_engine(config);
    if (!engine) die("make_engine");
    std::vector<uint8_t> tcpip;  // the first provider
    engine->enum_connections([&](const net::Provider& p) {
        tcpip = p.connection;
        return false;
    });
    check(engine->initialize_connection(tcpip, 0), "initialize_connection");
    return engine;
}

// A player of its own process: joins (or hosts) the session, says it is in, and waits for
// messages until the parent ends it; it writes a byte to `destroyed_fd` for each player it
// sees destroyed.
[[noreturn]] void player(bool host, uint16_t port, int ready_fd, int destroyed_fd, Kind kind) {
    auto event = std::make_shared<net::AutoResetEvent>();
    std::unique_ptr<net::Engine> engine;
    if (kind != Kind::none) {
        engine = kind == Kind::local ? engine_on_this_computer(port) : engine_on_tcpip(port);
        if (host) {
            net::SessionDesc desc;
            desc.flags = net::DPSESSION_MIGRATEHOST | net::DPSESSION_KEEPALIVE;
            desc.application = kQuilloApplication;
            desc.max_players = kQuilloMaxPlayers;
            desc.name = "Quillo:Ver1.2";
            check(engine->open(desc, net::DPOPEN_CREATE), "open create");
        } else {
            check(engine->open(find_session(*engine, kQuilloApplication), net::DPOPEN_JOIN),
                  "open join");
        }
        net::Dpid id = 0;
        check(engine->create_player(&id, "player", event, nullptr, 0, 0), "create_player");
    }
    std::thread receiver([&] {
        std::vector<uint8_t> buf(64 * 1024);
        while (event->wait()) {
            if (!engine) continue;
            net::Dpid from = 0, to = 0;
            uint32_t size = uint32_t(buf.size());
            while (engine->receive(&from, &to, net::DPRECEIVE_ALL, buf.data(), &size) ==
                   net::DP_OK) {
                uint32_t type = 0;
                if (from == net::DPID_SYSMSG && size >= 4) std::memcpy(&type, buf.data(), 4);
                char c = 1;
                if (type == net::DPSYS_DESTROYPLAYERORGROUP && destroyed_fd >= 0 &&
                    ::write(destroyed_fd, &c, 1) != 1)
                    die("destroyed");
                size = uint32_t(buf.size());
            }
        }
    });
    char c = 1;
    if (::write(ready_fd, &c, 1) != 1) die("ready");
    ::pause();  // until the parent's SIGKILL
    std::_Exit(0);
}

struct Figure {
    double most = 0;  // the busiest process of the session
    double host = 0;
    double cpu = 0;       // the most CPU one process used, in per cent of one core
    double detected = 0;  // seconds from stopping the youngest player to the host destroying it
};

// Starts `players` processes of `kind`, lets them settle and measures their wake-ups per
// second, then how long the host takes to notice the youngest one stopped.
Figure measure(int players, Kind kind) {
    const uint16_t port = free_udp_port();
    int ready[2], destroyed[2];
    if (::pipe(ready) != 0 || ::pipe(destroyed) != 0) die("pipe");
    std::vector<pid_t> pids;
    for (int i = 0; i < players; ++i) {
        pid_t pid = ::fork();
        if (pid < 0) die("fork");
        if (pid == 0) player(i == 0, port, ready[1], i == 0 ? destroyed[1] : -1, kind);
        pids.push_back(pid);
        char c;
        if (::read(ready[0], &c, 1) != 1) die("a player did not start");
    }
    std::this_thread::sleep_for(kSettle);
    std::vector<uint64_t> before, cpu_before;
    for (pid_t pid : pids) before.push_back(sleeps_of(pid));
    for (pid_t pid : pids) cpu_before.push_back(cpu_of(pid));
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kWindow);
    std::vector<uint64_t> after, cpu_after;
    for (pid_t pid : pids) after.push_back(sleeps_of(pid));
    for (pid_t pid : pids) cpu_after.push_back(cpu_of(pid));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    Figure f;
    for (size_t i = 0; i < pids.size(); ++i) {
        double rate = double(after[i] - before[i]) / seconds;
        f.most = std::max(f.most, rate);
        if (i == 0) f.host = rate;
        double ticks = double(cpu_after[i] - cpu_before[i]);
        f.cpu = std::max(f.cpu, 100 * ticks / double(::sysconf(_SC_CLK_TCK)) / seconds);
    }
    if (kind != Kind::none && players > 1) {
        ::kill(pids.back(), SIGSTOP);
        auto stopped = std::chrono::steady_clock::now();
        pollfd pfd{destroyed[0], POLLIN, 0};
        if (::poll(&pfd, 1, 10000) != 1) die("the stopped player was not destroyed in 10 s");
        f.detected =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
    }
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
    for (int fd : {ready[0], ready[1], destroyed[0], destroyed[1]}) ::close(fd);
    return f;
}

// ---- The chat window at rest ------------------------------------------------------------------

struct WindowFigure {
    double focused = 0, unfocused = 0;          // wake-ups per second
    double focused_cpu = 0, unfocused_cpu = 0;  // per cent of one core
};

// Wake-ups and CPU of the two processes over the window, the first one holding the focus.
WindowFigure at_rest(Display* d, Window focus, pid_t focused, pid_t unfocused) {
    XSetInputFocus(d, focus, RevertToParent, CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(kSettle);
    const uint64_t s0 = sleeps_of(focused), s1 = sleeps_of(unfocused);
    const double c0 = cpu_seconds_of(focused), c1 = cpu_seconds_of(unfocused);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kWindow);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return {double(sleeps_of(focused) - s0) / seconds, double(sleeps_of(unfocused) - s1) / seconds,
            100 * (cpu_seconds_of(focused) - c0) / seconds,
            100 * (cpu_seconds_of(unfocused) - c1) / seconds};
}

// The window part: quillo's pair, then the minimal pair, on one X server.
std::pair<WindowFigure, WindowFigure> window_figures() {
    harness::XServer x;
    if (x.display().empty()) die("no Xvfb for the chat window");
    Display* d = XOpenDisplay(x.display().c_str());
    if (!d) die("cannot open " + x.display());
    const std::filesystem::path root = harness::temp_folder("idle");

    const std::string port = std::to_string(free_udp_port());
    harness::Quillo alice(x, root / "alice", port), bob(x, root / "bob", port);
    alice.start();
    alice.setup("alice");
    alice.create();
    bob.start();
    bob.setup("bob");
    bob.join();
    alice.wait_line(harness::kPrefix + " 2/ 50");
    const WindowFigure quillo = at_rest(d, alice.window(), alice.pid(), bob.pid());

    std::filesystem::create_directories(root / "run");
    std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
    const std::vector<std::string> env = {"DISPLAY=" + x.display(), "QT_QPA_PLATFORM=xcb",
                                          "XDG_RUNTIME_DIR=" + (root / "run").string()};
    const std::string minimal =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "minimal_pair").string();
    ChildProcess listener({minimal, "listen"}, {.env = env, .out = ChildStream::pipe()});
    FILE* out = fdopen(listener.stdout_fd(), "r");
    auto value_of = [&](const char* format) {
        char line[256];
        unsigned long v = 0;
        while (std::fgets(line, sizeof line, out))
            if (std::sscanf(line, format, &v) == 1) return v;
        die("minimal_pair did not start");
    };
    const unsigned long minimal_port = value_of("port %lu");
    ChildProcess caller({minimal, std::to_string(minimal_port)},
                        {.env = env, .out = ChildStream::null()});
    const Window window = value_of("window %lu");
    const WindowFigure baseline = at_rest(d, window, listener.pid(), caller.pid());
    XCloseDisplay(d);
    std::filesystem::remove_all(root);
    return {quillo, baseline};
}

// Prints the chat window's figures beside the minimal pair's, and their ratios last.
void window_part() {
    const auto [quillo, minimal] = window_figures();
    auto row = [](const char* name, const WindowFigure& f) {
        std::printf(
            "%-18s window at rest: focused %.1f wake-ups/s, CPU %.3f%%; unfocused %.1f "
            "wake-ups/s, CPU %.3f%%\n",
            name, f.focused, f.focused_cpu, f.unfocused, f.unfocused_cpu);
    };
    row("minimal Qt pair", minimal);
    row("quillo, 2 players", quillo);
    // The minimal pair wakes for nothing unfocused: the figures side by side, not a ratio.
    std::printf(
        "idle window wake-ups per second, quillo / minimal Qt pair: focused %.1f / %.1f, "
        "unfocused %.1f / %.1f\n",
        quillo.focused, minimal.focused, quillo.unfocused, minimal.unfocused);
}

}  // namespace

int main() {
    // Forks before any thread exists: the parent only starts and watches the players.
    const int sizes[] = {1, 2, 50};
    struct Section {
        const char* name;
        Kind kind;
        Figure figures[3];
    } sections[] = {{"this computer", Kind::local, {}}, {"TCP/IP, port mapping", Kind::tcpip, {}}};
    for (auto& section : sections) {
        std::printf("%s:\n", section.name);
        for (int i = 0; i < 3; ++i) {
            Figure base = measure(sizes[i], Kind::none);
            Figure& f = section.figures[i] = measure(sizes[i], section.kind);
            std::printf(
                "%2d players: busiest process %.1f wake-ups/s, host %.1f, CPU at most %.1f%% "
                "(baseline, no engine: %.1f wake-ups/s, CPU %.1f%%)",
                sizes[i], f.most, f.host, f.cpu, base.most, base.cpu);
            if (f.detected > 0)
                std::printf("; a stopped player destroyed after %.2f s", f.detected);
            std::printf("\n");
            std::fflush(stdout);
        }
    }
    for (const auto& section : sections) {
        const Figure* f = section.figures;
        std::printf(
            "idle wake-ups per second, %s: 1 player %.1f, 2 players %.1f, 50 players %.1f; "
            "a stopped player out after %.2f s (2 players), %.2f s (50)\n",
            section.name, f[0].most, f[1].most, f[2].most, f[1].detected, f[2].detected);
    }
    window_part();
}
