// addrpeek as a user sees it: real processes on the X display in $DISPLAY, each with its own
// XDG_RUNTIME_DIR; the box is followed through the QUILLO_TRACE lines on stderr.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/file_bytes.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto deadline = 30s;  // generous: CI runs many windowed tests at once on 2 cores
const std::string failure = "Get失敗！検索中";

bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds within = deadline) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

std::vector<std::string> read_lines(const fs::path& path) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A child process with its output in files; killed when the object goes.
std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv, const fs::path& out,
                                    const fs::path& err, const fs::path& cwd) {
    return std::make_unique<ChildProcess>(
        argv, ChildProcess::Options{.cwd = cwd,
                                    .out = ChildProcess::Stream::to(out),
                                    .err = ChildProcess::Stream::to(err)});
}

// Runs a command to its end, returning its exit code and what it printed.
std::pair<int, std::string> run(const std::vector<std::string>& argv, const fs::path& dir) {
    const CommandResult r = run_command(argv, {.cwd = dir}, deadline);
    return {r.code, r.out};
}

class AddrpeekWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
        char pattern[] = "/tmp/addrpeek-gui-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;  // mode 0700, as a runtime dir must be
    }
    void TearDown() override {
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    std::unique_ptr<ChildProcess> start_addrpeek(const std::string& tag,
                                                 const std::vector<std::string>& prefix = {}) {
        std::vector<std::string> argv = prefix;
        argv.insert(argv.end(), {"env", "QUILLO_TRACE=1", "XDG_RUNTIME_DIR=" + dir_.string(),
                                 std::string("DISPLAY=") + std::getenv("DISPLAY"), ADDRPEEK_PATH});
        return start(argv, dir_ / (tag + ".out"), trace_file(tag), dir_);
    }
    fs::path trace_file(const std::string& tag) const { return dir_ / (tag + ".err"); }

    // Index of the first trace line equal to text at or after from, once it shows.
    std::optional<std::size_t> wait_for_line(const std::string& tag, const std::string& text,
                                             std::size_t from = 0) {
        std::optional<std::size_t> found;
        poll_until([&] {
            const auto lines = read_lines(trace_file(tag));
            for (std::size_t i = from; i < lines.size(); ++i) {
                if (lines[i] == text) {
                    found = i;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // The visible window of a process: id, left, top, width, height.
    std::optional<std::array<long, 5>> find_window(pid_t pid) {
        std::optional<std::array<long, 5>> found;
        poll_until([&] {
            auto [code, ids] =
                run({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)}, dir_);
            if (code != 0 || ids.empty()) return false;
            const std::string id = ids.substr(0, ids.find('\n'));
            auto [gcode, shell] = run({"xdotool", "getwindowgeometry", "--shell", id}, dir_);
            if (gcode != 0) return false;
            std::array<long, 5> w{std::stol(id), 0, 0, 0, 0};
            std::istringstream in(shell);
            for (std::string line; std::getline(in, line);) {
                const auto eq = line.find('=');
                if (eq == std::string::npos) continue;
                const std::string key = line.substr(0, eq);
                const long value = std::stol(line.substr(eq + 1));
                if (key == "X") w[1] = value;
                if (key == "Y") w[2] = value;
                if (key == "WIDTH") w[3] = value;
                if (key == "HEIGHT") w[4] = value;
            }
            found = w;
            return true;
        });
        return found;
    }

    fs::path dir_;
};

TEST_F(AddrpeekWindow, ASecondCopyEndsAtOnceAndOkEndsTheFirst) {
    auto first = start_addrpeek("first");
    ASSERT_TRUE(wait_for_line("first", "検索中"));
    const auto window = find_window(first->pid());
    ASSERT_TRUE(window) << "no window of addrpeek";
    EXPECT_EQ((*window)[1], 472);
    EXPECT_EQ((*window)[2], 290);
    EXPECT_EQ((*window)[3], 136);
    EXPECT_EQ((*window)[4], 105);

    auto second = start_addrpeek("second");
    EXPECT_EQ(second->wait_exit(deadline), 1);
    EXPECT_EQ(read_file(trace_file("second")).find("検索中"), std::string::npos)
        << "the second copy made a window";
    EXPECT_TRUE(first->running());

    // OK, clicked with the pointer over it and the click sent to this window only: other
    // tests' windows share the screen, and addrpeek always opens at the same place. Clicked
    // again until the program has ended, in case a click came before the window took input.
    const std::string id = std::to_string((*window)[0]);
    std::optional<int> code;
    poll_until([&] {
        run({"xdotool", "mousemove", "--window", id, std::to_string(24 + 75 / 2),
             std::to_string(40 + 25 / 2)},
            dir_);
        run({"xdotool", "click", "--window", id, "1"}, dir_);
        code = first->wait_exit(1s);
        return code.has_value();
    });
    EXPECT_EQ(code, 0);
}

// A real point-to-point link named ppp0 in a network namespace of its own, its carrier held by
// tun_holder as a dial-up daemon would hold it.
class DialupLink : public AddrpeekWindow {
  protected:
    void SetUp() override {
        AddrpeekWindow::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        static std::atomic<int> serial{0};
        ns_ = "addrpeek-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
        if (run({"ip", "netns", "add", ns_}, dir_).first != 0) {
            ns_.clear();
            GTEST_SKIP() << "network namespaces are not available";
        }
        if (run(in_ns({"ip", "tuntap", "add", "dev", "ppp0", "mode", "tun"}), dir_).first != 0) {
            GTEST_SKIP() << "tun devices are not available";
        }
        if (!hold_link()) GTEST_SKIP() << "cannot attach to the tun device";
        ASSERT_EQ(
            run(in_ns({"ip", "addr", "add", "10.64.0.2", "peer", "10.64.0.1", "dev", "ppp0"}), dir_)
                .first,
            0);
        ASSERT_EQ(run(in_ns({"ip", "link", "set", "ppp0", "up"}), dir_).first, 0);
    }
    void TearDown() override {
        app_.reset();
        holder_.reset();
        if (!ns_.empty()) {
            run(in_ns({"ip", "link", "del", "ppp0"}), dir_);
            run({"ip", "netns", "del", ns_}, dir_);
        }
        AddrpeekWindow::TearDown();
    }

    std::vector<std::string> in_ns(std::vector<std::string> argv) const {
        argv.insert(argv.begin(), {"ip", "netns", "exec", ns_});
        return argv;
    }

    // Attaches a process to ppp0, which gives the link its carrier.
    bool hold_link() {
        const fs::path ready = dir_ / "holder.out";
        holder_ = start(in_ns({TUN_HOLDER_PATH, "ppp0"}), ready, dir_ / "holder.err", dir_);
        return poll_until([&] { return read_file(ready) == "ready\n" || !holder_->running(); }) &&
               holder_->running();
    }

    // What a process and each of its threads are doing, for a failure message.
    std::string where_is(pid_t pid) {
        const fs::path proc = "/proc/" + std::to_string(pid);
        std::string out = read_file(proc / "status");
        std::error_code ec;
        for (const auto& t : fs::directory_iterator(proc / "task", ec)) {
            out += t.path().filename().string() + " " + read_file(t.path() / "comm") + "  stat " +
                   read_file(t.path() / "stat") + "  wchan " + read_file(t.path() / "wchan") +
                   "  syscall " + read_file(t.path() / "syscall") + read_file(t.path() / "stack") +
                   "\n";
        }
        run({"sh", "-c",
             "gdb -p " + std::to_string(pid) +
                 " -batch -ex 'thread apply all bt 30' >gdb.txt 2>&1"},
            dir_);
        return out + read_file(dir_ / "gdb.txt");
    }

    std::string ns_;
    std::unique_ptr<ChildProcess> holder_;
    std::unique_ptr<ChildProcess> app_;
};

TEST_F(DialupLink, ShowsTheLinksAddressAndFollowsTheLinkDownAndUp) {
    app_ = start_addrpeek("app", in_ns({}));
    const auto searching = wait_for_line("app", "検索中");
    ASSERT_EQ(searching, 0u);
    const auto up = wait_for_line("app", "10.64.0.2");
    ASSERT_EQ(up, 1u) << "the first tick shows the address; addrpeek "
                      << (app_->running() ? "still runs" : "has ended") << "; trace:\n"
                      << read_file(trace_file("app")) << where_is(app_->pid());

    holder_.reset();  // the daemon ends: the link stays up but loses its carrier
    const auto down = wait_for_line("app", failure, *up);
    ASSERT_TRUE(down) << read_file(trace_file("app"));
    const auto lines = read_lines(trace_file("app"));
    for (std::size_t i = *up; i < *down; ++i) EXPECT_EQ(lines[i], "10.64.0.2");

    ASSERT_TRUE(hold_link());  // redialled
    EXPECT_TRUE(wait_for_line("app", "10.64.0.2", *down)) << read_file(trace_file("app"));
    EXPECT_TRUE(app_->running());
}

}  // namespace
