#pragma once
// A program that a test starts: its arguments, its environment and folder, where its input and
// output go, and a process group of its own. The destructor kills the group of a child still
// running and reaps it, so no test leaves a process behind however it ends.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Where one of a child's standard streams goes.
struct ChildStream {
    enum class Kind { inherit, null, pipe, file };
    Kind kind = Kind::inherit;
    std::filesystem::path file = {};  // Kind::file: written afresh (or read, for stdin)

    static ChildStream null() { return {Kind::null, {}}; }
    static ChildStream pipe() { return {Kind::pipe, {}}; }
    static ChildStream to(std::filesystem::path f) { return {Kind::file, std::move(f)}; }
};

struct ChildOptions {
    // Applied in order over this process's environment: "NAME=value" sets, "NAME" removes.
    std::vector<std::string> env = {};
    std::filesystem::path cwd = {};  // empty: this process's
    ChildStream in = {}, out = {}, err = {};
    // A descriptor the child keeps under the same number (e.g. Xvfb's -displayfd).
    int keep_fd = -1;
    // SIGTERM to the child when the thread that started it ends, a crash included.
    bool end_with_parent = false;
};

class ChildProcess {
  public:
    using Stream = ChildStream;
    using Options = ChildOptions;

    // argv[0] is looked up in PATH unless it holds a '/'. A program that cannot be started ends
    // with exit code 127, as under a shell.
    explicit ChildProcess(std::vector<std::string> argv, Options options = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // This process's ends of the pipes asked for; -1 otherwise.
    int stdin_fd() const { return in_fd_; }
    int stdout_fd() const { return out_fd_; }
    int stderr_fd() const { return err_fd_; }
    void close_stdin();

    // To the child alone (a SIGSTOP must not stop anything else it started).
    void signal(int sig);
    // Its exit code (128 + the signal that ended it) once it has ended within `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    bool running() { return !wait_exit(std::chrono::milliseconds(0)); }
    // Ends the child's whole group with sig, then reaps the child; its exit code.
    int kill_and_wait(int sig = SIGKILL);

  private:
    pid_t pid_ = -1;
    std::optional<int> code_;
    int in_fd_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
};

// A command run to its end: exit code (-1 when it outlived the deadline and was killed) and
// what it wrote.
struct CommandResult {
    int code = -1;
    std::string out;
    std::string err;
};
// Runs argv to its end with stdout and stderr captured (options.out and .err are replaced).
CommandResult run_command(std::vector<std::string> argv, ChildProcess::Options options = {},
                          std::chrono::milliseconds deadline = std::chrono::seconds(60));
// Runs f in a forked copy of this process, for a check that needs another process but no
// program of its own; what f returned (the exit code: 128 + the signal that ended it).
int run_forked(const std::function<int()>& f);
// A shell command line run quietly: its exit code.
int sh(const std::string& command);
// What a shell command line prints on stdout.
std::string output_of(const std::string& command);
// Adds a network namespace whose name holds this process's id: one of that name is left over
// from an ended process of the same id, so it goes first. The exit code of `ip netns add`.
int add_netns(const std::string& name);
