#pragma once
// A netpeer child process driven through its stdin and read line by line from its stdout.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// One line of the peer's output: "<t_us> <word> <rest>".
struct PeerLine {
    int64_t t_us = 0;  // the peer's monotonic clock, comparable with now_us()
    std::string word;
    std::string rest;
};

// The monotonic clock in microseconds, as netpeer prints it.
int64_t now_us();

class PeerProcess {
  public:
    // Starts argv[0] with the arguments; stderr is shared with the test.
    explicit PeerProcess(const std::vector<std::string>& argv);
    ~PeerProcess();  // kills the process if it still runs
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    pid_t pid() const { return pid_; }
    void command(const std::string& line);
    void signal(int sig);
    // The first line (from the start) that matches, waiting at most `timeout` for it.
    std::optional<PeerLine> wait_for(const std::function<bool(const PeerLine&)>& match,
                                     std::chrono::milliseconds timeout);
    std::optional<PeerLine> wait_for(const std::string& word, const std::string& rest,
                                     std::chrono::milliseconds timeout);
    // Lines so far that match.
    std::vector<PeerLine> lines(const std::function<bool(const PeerLine&)>& match);
    // Everything the peer said so far, for failure messages.
    std::string transcript();
    // Waits at most `timeout` for the process to end; its exit status or nullopt.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);

  private:
    void read_loop();

    pid_t pid_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    bool reaped_ = false;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<PeerLine> lines_;
    bool eof_ = false;
    std::thread reader_;
};
