// The child-process helper that every test starting a program relies on: what the child gets,
// where its output goes, and that nothing it started outlives it or a deadline.
#include "tests/support/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/file_bytes.h"
#include "tests/support/peer_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Running or stopped; a zombie that nobody has reaped yet has ended.
bool alive(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// Whether the process has ended within a few seconds.
bool ends(pid_t pid) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (alive(pid) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    return !alive(pid);
}

TEST(ChildProcess, GivesTheChildItsArgumentsEnvironmentAndFolder) {
    ::setenv("QUILLO_HELPER_GONE", "x", 1);
    ::setenv("QUILLO_HELPER_KEPT", "kept", 1);
    struct Case {
        const char* what;
        std::vector<std::string> argv;
        ChildOptions options;
        int code;
        std::string out, err;
    } cases[] = {
        {"arguments as given, no shell",
         {"printf", "%s|", "a b", "$HOME", ""},
         {},
         0,
         "a b|$HOME||",
         ""},
        {"set, replaced, removed, inherited",
         {"sh", "-c", "echo \"$NEW $QUILLO_HELPER_KEPT ${QUILLO_HELPER_GONE-unset}\""},
         {.env = {"NEW=1", "NEW=2", "QUILLO_HELPER_GONE"}},
         0,
         "2 kept unset\n",
         ""},
        {"its own folder", {"pwd"}, {.cwd = "/usr/share"}, 0, "/usr/share\n", ""},
        {"stderr apart, exit code",
         {"sh", "-c", "echo out; echo err >&2; exit 3"},
         {},
         3,
         "out\n",
         "err\n"},
        {"ended by a signal", {"sh", "-c", "kill -TERM $$"}, {}, 128 + SIGTERM, "", ""},
        {"no such program", {"/nonexistent/program"}, {}, 127, "", ""},
        {"no folder to start in", {"true"}, {.cwd = "/nonexistent"}, 126, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CommandResult r = run_command(c.argv, c.options, 30s);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    ::unsetenv("QUILLO_HELPER_GONE");
    ::unsetenv("QUILLO_HELPER_KEPT");
}

TEST(ChildProcess, WritesItsOutputToFilesAndReadsItsInputFromOne) {
    const fs::path dir = fs::temp_directory_path() / ("quillo-child-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "in") << "typed\n";
    std::ofstream(dir / "out") << "an earlier run's output, longer than this one's\n";
    ChildProcess child({"sh", "-c", "read line; echo \"got $line\"; echo oops >&2"},
                       {.in = ChildStream::to(dir / "in"),
                        .out = ChildStream::to(dir / "out"),
                        .err = ChildStream::to(dir / "err")});
    EXPECT_EQ(child.wait_exit(30s), 0);
    EXPECT_EQ(read_file(dir / "out"), "got typed\n");
    EXPECT_EQ(read_file(dir / "err"), "oops\n");
    fs::remove_all(dir);
}

// A program that starts another and then hangs: the deadline ends both, and so does the
// helper going out of scope, so no test leaves a process behind.
TEST(ChildProcess, DeadlinesAndTheEndOfTheHelperEndWhatTheChildStarted) {
    const CommandResult hung = run_command({"sh", "-c", "sleep 60 & echo $!; wait"}, {}, 300ms);
    EXPECT_EQ(hung.code, -1);
    EXPECT_TRUE(ends(std::stoi(hung.out)));

    pid_t left = 0;
    {
        PeerProcess peer({"sh", "-c", "sleep 60 & echo $!; cat"});
        const auto line = peer.wait_line([](const std::string&) { return true; });
        ASSERT_TRUE(line);
        left = std::stoi(*line);
        EXPECT_FALSE(peer.wait_exit(0ms));
    }
    EXPECT_TRUE(ends(left));
}

// A child stopped on purpose takes what was typed meanwhile once it goes on.
TEST(ChildProcess, AStoppedChildGoesOnWhereItStopped) {
    PeerProcess peer({"cat"});
    peer.signal(SIGSTOP);
    peer.write_line("while stopped");
    EXPECT_FALSE(peer.wait_line([](const std::string&) { return true; }, 200ms));
    peer.signal(SIGCONT);
    EXPECT_TRUE(peer.wait_exact("while stopped"));
    peer.close_stdin();
    EXPECT_EQ(peer.wait_exit(), 0);

    // A line to a program that has ended is lost, and no SIGPIPE ends the test.
    PeerProcess gone({"true"});
    EXPECT_EQ(gone.wait_exit(), 0);
    gone.write_line("to nobody");
}

TEST(ChildProcess, ForkedChecksReportWhatTheyReturned) {
    EXPECT_EQ(run_forked([] { return 7; }), 7);
    EXPECT_EQ(run_forked([] {
                  ::raise(SIGKILL);
                  return 0;
              }),
              128 + SIGKILL);
}

}  // namespace
