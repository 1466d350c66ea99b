/*
 * Runs a child program with its stdin and stdout on pipes. The constructor forks and starts a
 * reader thread, which cuts the output into lines and adds them to lines_ under m_; wait_line
 * sleeps on cv_ until one of them fits or the output ends. The destructor kills a child that was
 * not reaped, then joins the reader before it closes the descriptor that thread reads from.
 */
#include "peer_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

PeerProcess::PeerProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env) {
    int in[2], out[2];
    // Close-on-exec keeps these ends out of other children. A later peer holding a copy of the
    // write end would stop close_stdin from giving this child an end of input. The copies that
    // dup2 makes do not carry the flag.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    // Everything the child needs is prepared before fork.
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // These pointers lead into the strings of argv_s, so that vector must be complete first:
    // growing it later could move the strings.
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
    env_s.insert(env_s.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Other threads may hold locks at the moment of the fork, so the child makes only system calls
    // and allocates nothing.
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    reader_ = std::thread([this] {
        std::string pending;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) break;
            // A read may end inside a line: "ab\ncd" yields "ab" and keeps "cd" for the next read.
            // A last piece without a line feed is not recorded.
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
    });
}

PeerProcess::~PeerProcess() {
    // Once wait_exit has reaped the child, status_ is no longer -1 and the pid may belong to
    // another process, so it must not be signalled.
    if (status_ == -1 && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    close_stdin();
    if (reader_.joinable()) reader_.join();
    ::close(out_);
}

void PeerProcess::write_line(const std::string& utf8) {
    const std::string l = utf8 + "\n";
    [[maybe_unused]] auto n = ::write(in_, l.data(), l.size());
}

void PeerProcess::close_stdin() {
    if (in_ >= 0) ::close(in_);
    // The -1 makes a second call do nothing; the destructor calls this again after a test has.
    in_ = -1;
}

void PeerProcess::signal(int sig) { ::kill(pid_, sig); }

std::string PeerProcess::wait_line(const std::function<bool(const std::string&)>& pred,
                                   std::chrono::seconds deadline) {
    std::unique_lock lock(m_);
    // Counting starts at the oldest line, so one that came before the call also matches, even if
    // an earlier call returned it. Within a call the count survives wake-ups, and pred sees a line
    // once.
    std::size_t seen = 0;
    std::string found;
    cv_.wait_for(lock, deadline, [&] {
        for (; seen < lines_.size(); ++seen) {
            if (pred(lines_[seen])) {
                found = lines_[seen];
                return true;
            }
        }
        return eof_;
    });
    return found;
}

std::vector<std::string> PeerProcess::lines() {
    std::lock_guard lock(m_);
    return lines_;
}

int PeerProcess::wait_exit(std::chrono::seconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // Death by a signal is told as a shell does: SIGKILL, number 9, gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // status_ stays -1 here, so the child runs on until the destructor kills it.
    return -1;
}
