#pragma once
// A program driven as a person at a terminal drives it: lines typed into its stdin, what it
// prints read line by line from its stdout as it comes (stderr is shared with the test).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"

class PeerProcess {
  public:
    using Match = std::function<bool(const std::string&)>;

    // options.in and .out are replaced by pipes.
    explicit PeerProcess(std::vector<std::string> argv, ChildProcess::Options options = {});
    ~PeerProcess();  // kills the process if it still runs
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    pid_t pid() const { return child_.pid(); }
    // A dead peer's closed input is no error here: the test notices the missing answer.
    void write_line(const std::string& line);
    void close_stdin() { child_.close_stdin(); }
    void signal(int sig) { child_.signal(sig); }

    // The first line (from the start) that matches, waiting at most `timeout`; nothing when
    // none came before then or the output ended.
    std::optional<std::string> wait_line(
        const Match& match, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    bool wait_exact(const std::string& line,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return wait_line([&](const std::string& l) { return l == line; }, timeout).has_value();
    }
    std::vector<std::string> lines();
    // Everything it said so far, for failure messages.
    std::string transcript();
    // Its exit code once it has ended within `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return child_.wait_exit(timeout);
    }

  private:
    void read_loop();

    ChildProcess child_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    bool eof_ = false;
    std::thread reader_;
};

// chatpeer's first word about the chat: its "ready …" line once in, its "end …" line when it
// gave up, or "" when neither came in time.
std::string wait_chatpeer_start(PeerProcess& peer);
