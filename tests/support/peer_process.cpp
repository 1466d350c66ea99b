/*
 * Runs a child program with its stdin and stdout on pipes and lets a test talk to it line by line.
 * A reader thread moves complete lines from the child's stdout into lines_ and notes the end of
 * output in eof_, both under m_, and wakes the waiters through cv_. Writing goes straight to the
 * pipe from the calling thread, without that lock.
 */
#include "peer_process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace {

ChildProcess::Options piped(ChildProcess::Options options) {
    options.in = ChildProcess::Stream::pipe();
    options.out = ChildProcess::Stream::pipe();
    return options;
}

}  // namespace

// reader_ is declared last in the class, so the lock, the list and the child exist before the
// thread touches them.
PeerProcess::PeerProcess(std::vector<std::string> argv, ChildProcess::Options options)
    : child_(std::move(argv), piped(std::move(options))), reader_([this] { read_loop(); }) {}

PeerProcess::~PeerProcess() {
    // Killing the child first ends its output, which lets the blocked read in read_loop return;
    // the join could otherwise wait as long as the child runs.
    child_.kill_and_wait();
    child_.close_stdin();
    reader_.join();
}

void PeerProcess::read_loop() {
    std::string pending;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(child_.stdout_fd(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t eol;
        while ((eol = pending.find('\n')) != std::string::npos) {
            std::lock_guard lock(m_);
            lines_.push_back(pending.substr(0, eol));
            pending.erase(0, eol + 1);
            cv_.notify_all();
        }
    }
    std::lock_guard lock(m_);
    eof_ = true;
    cv_.notify_all();
}

void PeerProcess::write_line(const std::string& line) {
    const int fd = child_.stdin_fd();
    if (fd < 0) return;
    const std::string text = line + "\n";
    // A dead peer's pipe gives EPIPE. SIGPIPE is held back and taken: it would end the test
    // before it could show what the peers said.
    sigset_t pipe_signal, old;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
    if (::write(fd, text.data(), text.size()) < 0 && errno == EPIPE) {
        // The zero timeout takes the pending SIGPIPE without waiting; left pending, it would
        // strike when the old mask returns.
        timespec now{};
        sigtimedwait(&pipe_signal, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

std::optional<std::string> PeerProcess::wait_line(const Match& match,
                                                  std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_);
    std::size_t seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Stored lines are searched before eof_ is looked at, so the last line of an ended child
        // can still match.
        for (; seen < lines_.size(); ++seen)
            if (match(lines_[seen])) return lines_[seen];
        if (eof_) return std::nullopt;
        if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && seen == lines_.size())
            return std::nullopt;
    }
}

std::vector<std::string> PeerProcess::lines() {
    std::lock_guard lock(m_);
    return lines_;
}

std::string PeerProcess::transcript() {
    std::lock_guard lock(m_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
}

std::string wait_chatpeer_start(PeerProcess& peer) {
    return peer
        .wait_line(
            [](const std::string& l) { return l.starts_with("ready ") || l.starts_with("end "); })
        .value_or("");
}
