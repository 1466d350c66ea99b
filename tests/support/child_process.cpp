/*
 * Runs programs for the tests through fork and execve and reports how they ended. The constructor
 * prepares paths, environment and descriptors in the parent, so that the forked side is left with
 * little more than system calls. Whichever of wait_exit and kill_and_wait reaps the child stores
 * its exit code in code_; from then on no signal is sent, because the system may give the process
 * id to another process. run_command builds on this by draining both output pipes under a
 * deadline, and the shell helpers go through run_command.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace {

using namespace std::chrono_literals;

// argv[0] as execve needs it: a name without '/' is looked up in PATH here, before the fork,
// where the child may only make async-signal-safe calls.
std::string resolve(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    // The bound is <= so that an empty last entry is seen too: in "/bin:" the second round starts
    // at 5, the size, and yields ".". After the last entry start is size + 1, which ends the loop.
    for (std::size_t start = 0; start <= dirs.size();) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string dir = end > start ? dirs.substr(start, end - start) : ".";
        const std::string candidate = dir + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return program;  // execve fails: exit code 127
}

std::vector<std::string> environment(const std::vector<std::string>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    for (const std::string& change : changes) {
        // Without a '=' find gives npos and substr takes the whole string, so a bare "NAME" is its
        // own name.
        const std::string name = change.substr(0, change.find('='));
        // Old entries go before the new one is added, so "NEW=1" followed by "NEW=2" leaves just
        // the second. The check for '=' after the name keeps "PATH" from matching "PATHEXT=x".
        std::erase_if(env, [&](const std::string& e) {
            return e.compare(0, name.size(), name) == 0 && e.size() > name.size() &&
                   e[name.size()] == '=';
        });
        if (change.find('=') != std::string::npos) env.push_back(change);
    }
    return env;
}

// The result points into the strings' own buffers, so the vector must stay alive and unchanged
// until execve. The closing null marks the end of the list for execve.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// The child's end of one stream (-1: inherit) and, for a pipe, this process's end.
struct Ends {
    int child = -1;
    int parent = -1;
};

// Descriptors are opened close-on-exec: the program keeps the copies that dup2 makes, which lack
// the flag, and not the originals. Otherwise a child could hold the write end of its own stdin
// pipe and never see end of file.
Ends open_stream(const ChildProcess::Stream& s, bool input) {
    using Kind = ChildProcess::Stream::Kind;
    Ends ends;
    switch (s.kind) {
        case Kind::inherit:
            break;
        case Kind::null:
            ends.child = ::open("/dev/null", (input ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
            break;
        case Kind::file:
            ends.child =
                input ? ::open(s.file.c_str(), O_RDONLY | O_CLOEXEC)
                      : ::open(s.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            break;
        case Kind::pipe: {
            int fds[2];
            // Leaves child at -1, which the check after the switch turns into an exception.
            if (::pipe2(fds, O_CLOEXEC) != 0) break;
            ends.child = input ? fds[0] : fds[1];
            ends.parent = input ? fds[1] : fds[0];
            break;
        }
    }
    if (s.kind != Kind::inherit && ends.child < 0)
        throw std::runtime_error("cannot set up a stream for a child: " +
                                 std::string(std::strerror(errno)));
    return ends;
}

// Resetting to -1 makes a second call harmless, as when the destructor follows close_stdin; the
// number may belong to another file by then.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Takes a status from waitpid for a process that has ended: exit 3 gives 3, SIGTERM (15) gives
// 143.
int exit_code(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, Options options) {
    if (argv.empty()) throw std::invalid_argument("a child process needs a program");
    // Everything the child needs is made before the fork: the tests are multi-threaded.
    argv[0] = resolve(argv[0]);
    std::vector<std::string> env = environment(options.env);
    std::vector<char*> c_argv = pointers(argv);
    std::vector<char*> c_env = pointers(env);
    const std::string cwd = options.cwd.string();
    Ends ends[3] = {open_stream(options.in, true), open_stream(options.out, false),
                    open_stream(options.err, false)};
    const pid_t parent = ::getpid();

    pid_ = ::fork();
    if (pid_ == 0) {
        // Its own group, as a shell starts a job: should the test's group be orphaned, the
        // kernel sends SIGHUP to a group that holds a stopped process, and a child stopped on
        // purpose would die of it. A kill of the group also reaches what the child started.
        ::setpgid(0, 0);
        if (options.end_with_parent) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            // A parent that died before prctl took effect would send no signal, so a changed
            // parent id ends the child here.
            if (::getppid() != parent) ::_exit(126);
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);  // a caller may hold SIGPIPE back
        for (int fd = 0; fd < 3; ++fd)
            if (ends[fd].child >= 0 && ::dup2(ends[fd].child, fd) < 0) ::_exit(126);
        // Clears close-on-exec in the child's descriptor table alone; the flag in this process
        // stays as it was.
        if (options.keep_fd >= 0) ::fcntl(options.keep_fd, F_SETFD, 0);
        // Stream files were opened before the fork, so their relative paths count from this
        // process's folder and not from cwd.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execve(c_argv[0], c_argv.data(), c_env.data());
        ::_exit(127);
    }
    if (pid_ > 0) ::setpgid(pid_, pid_);  // either side may come first
    // While this process held the write end of an output pipe, reading it would never reach end of
    // file.
    for (Ends& e : ends) close_fd(e.child);
    if (pid_ < 0) {
        // The destructor does not run for a constructor that throws, so the pipe ends are closed
        // here.
        for (Ends& e : ends) close_fd(e.parent);
        throw std::runtime_error("fork failed: " + std::string(std::strerror(errno)));
    }
    in_fd_ = ends[0].parent;
    out_fd_ = ends[1].parent;
    err_fd_ = ends[2].parent;
}

ChildProcess::~ChildProcess() {
    if (!code_) kill_and_wait(SIGKILL);
    close_fd(in_fd_);
    close_fd(out_fd_);
    close_fd(err_fd_);
}

void ChildProcess::close_stdin() { close_fd(in_fd_); }

// An ended child that is not yet reaped still holds its process id, so until code_ is set the
// signal cannot reach a stranger.
void ChildProcess::signal(int sig) {
    if (!code_) ::kill(pid_, sig);
}

// Polls every 10 ms. The child is checked before the clock, so a timeout of zero still makes one
// check, which running() relies on.
std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!code_) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            code_ = exit_code(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= end) break;
        std::this_thread::sleep_for(10ms);
    }
    return code_;
}

// The negative id addresses the whole process group. The wait that follows has no limit, so a sig
// that the child ignores or handles without ending keeps the caller here.
int ChildProcess::kill_and_wait(int sig) {
    if (code_) return *code_;
    ::kill(-pid_, sig);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    code_ = exit_code(status);
    return *code_;
}

CommandResult run_command(std::vector<std::string> argv, ChildProcess::Options options,
                          std::chrono::milliseconds deadline) {
    options.out = ChildProcess::Stream::pipe();
    options.err = ChildProcess::Stream::pipe();
    ChildProcess child(std::move(argv), std::move(options));
    const auto end = std::chrono::steady_clock::now() + deadline;
    CommandResult result;
    pollfd fds[2] = {{child.stdout_fd(), POLLIN, 0}, {child.stderr_fd(), POLLIN, 0}};
    std::string* into[2] = {&result.out, &result.err};
    // Counts the streams not yet at end of file. Both are polled together, since a child blocked
    // on a full stderr pipe would never finish its stdout. A background program that inherited a
    // stream keeps it open even after the child has ended.
    for (int open = 2; open > 0;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            child.kill_and_wait();
            return result;
        }
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            // revents can also hold POLLHUP, reported unasked once the writers are gone; the read
            // then returns 0 and the stream is dropped.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                into[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;  // poll skips it from now on
                --open;
            }
        }
    }
    // Closed streams do not prove that the child has ended, so it gets what is left of the
    // deadline, or a single check if nothing is left.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    const std::optional<int> code = child.wait_exit(std::max(left, std::chrono::milliseconds(0)));
    result.code = code.value_or(-1);
    if (!code) child.kill_and_wait();
    return result;
}

// _exit keeps the copy from running exit handlers and flushing stdio buffers inherited from the
// test program. Only the low 8 bits of f's result arrive: 256 comes back as 0.
int run_forked(const std::function<int()>& f) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(f());
    if (pid < 0) throw std::runtime_error("fork failed: " + std::string(std::strerror(errno)));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return exit_code(status);
}

namespace {
// A shell command may wait for a window itself (xdotool search --sync): generous.
constexpr std::chrono::minutes kShellDeadline{5};
}  // namespace

int sh(const std::string& command) {
    return run_command({"/bin/sh", "-c", command}, {}, kShellDeadline).code;
}

// The result of the deletion is ignored, since it fails when there is no such namespace.
int add_netns(const std::string& name) {
    sh("ip netns del " + name);
    return sh("ip netns add " + name);
}

std::string output_of(const std::string& command) {
    return run_command({"/bin/sh", "-c", command}, {}, kShellDeadline).out;
}
