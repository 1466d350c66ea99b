/*
 * Runs a child process with pipes on its stdin and stdout and turns what it prints into parsed
 * lines that a test can wait for. A reader thread splits the output and appends to lines_ under
 * m_, waking waiters through cv_. The list is not trimmed, so a wait also finds a line that came
 * before it began. End of output sets eof_, which ends waits early. Exit is tracked apart from
 * output, through waitpid and reaped_, so the destructor does not signal a pid already collected.
 */
#include "peer_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

extern char** environ;

int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

PeerProcess::PeerProcess(const std::vector<std::string>& argv) {
    int in[2], out[2];
    // Close-on-exec keeps these ends out of other peers: one that inherited in[1] would hold this
    // peer's stdin open after the destructor closes it.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // posix_spawn rather than fork: the test is multi-threaded.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The copies dup2 makes do not carry close-on-exec, so the child keeps its stdin and stdout
    // while the original pipe ends close at exec.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Each peer in a process group of its own, as a shell starts a job: should the test's group
    // be orphaned (its parent gone), the kernel sends SIGHUP to a group that holds a stopped
    // process, and a peer stopped on purpose would die of it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    int rc = posix_spawnp(&pid_, args[0], &fa, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    // The child's ends must be closed here: with out[1] still open in the test, read_loop would
    // never see end of file.
    close(in[0]);
    close(out[1]);
    // A constructor that throws gets no destructor call, so the two remaining ends are closed by
    // hand.
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    in_fd_ = in[1];
    out_fd_ = out[0];
    reader_ = std::thread([this] { read_loop(); });
}

PeerProcess::~PeerProcess() {
    if (!reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    close(in_fd_);
    // The reader still uses out_fd_, so it is joined before that descriptor closes.
    reader_.join();
    close(out_fd_);
}

void PeerProcess::read_loop() {
    std::string pending;
    char buf[4096];
    for (;;) {
        ssize_t n = read(out_fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, size_t(n));
        size_t nl;
        // One read may bring several lines or part of one; an unfinished tail stays in pending for
        // the next read.
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string text = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            PeerLine line;
            // "120 ready 7 x" gives t_us 120, word "ready" and rest "7 x". Without a space, word
            // and rest stay empty.
            size_t a = text.find(' ');
            size_t b = a == std::string::npos ? a : text.find(' ', a + 1);
            try {
                line.t_us = std::stoll(text.substr(0, a));
            } catch (...) {
                line.t_us = 0;
            }
            if (a != std::string::npos)
                line.word = text.substr(a + 1, b == std::string::npos ? b : b - a - 1);
            if (b != std::string::npos) line.rest = text.substr(b + 1);
            std::lock_guard lock(m_);
            lines_.push_back(std::move(line));
            cv_.notify_all();
        }
    }
    std::lock_guard lock(m_);
    eof_ = true;
    cv_.notify_all();
}

void PeerProcess::command(const std::string& line) {
    std::string text = line + "\n";
    // A dead peer's pipe gives EPIPE; the test then notices the missing answer. SIGPIPE is held
    // back and taken: it would end the test before it could show what the peers said.
    sigset_t pipe_signal, old;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
    // The blocked SIGPIPE stays pending on this thread. The zero timeout takes it without waiting,
    // and this must happen before the old mask returns, or it would be delivered then.
    if (write(in_fd_, text.data(), text.size()) < 0 && errno == EPIPE) {
        timespec now{};
        sigtimedwait(&pipe_signal, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void PeerProcess::signal(int sig) { kill(pid_, sig); }

// match runs with m_ held, so it must not call lines(), transcript() or wait_for() on the same
// peer.
std::optional<PeerLine> PeerProcess::wait_for(const std::function<bool(const PeerLine&)>& match,
                                              std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_);
    size_t seen = 0;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (; seen < lines_.size(); ++seen)
            if (match(lines_[seen])) return lines_[seen];
        if (eof_) return std::nullopt;
        // A timeout counts only when no line is left unseen; otherwise the loop checks the new
        // ones first.
        if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && seen == lines_.size())
            return std::nullopt;
    }
}

std::optional<PeerLine> PeerProcess::wait_for(const std::string& word, const std::string& rest,
                                              std::chrono::milliseconds timeout) {
    return wait_for(
        [&](const PeerLine& l) { return l.word == word && (rest.empty() || l.rest == rest); },
        timeout);
}

std::vector<PeerLine> PeerProcess::lines(const std::function<bool(const PeerLine&)>& match) {
    std::lock_guard lock(m_);
    std::vector<PeerLine> out;
    for (const auto& l : lines_)
        if (match(l)) out.push_back(l);
    return out;
}

std::string PeerProcess::transcript() {
    std::lock_guard lock(m_);
    std::string out;
    for (const auto& l : lines_) out += std::to_string(l.t_us) + " " + l.word + " " + l.rest + "\n";
    return out;
}

// Polls every 10 ms and returns waitpid's raw status: 0 means a normal exit with code 0, while
// exit code 1 arrives as 256.
std::optional<int> PeerProcess::wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            return status;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
