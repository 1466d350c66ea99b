#pragma once
// A netpeer child process: commands go to its stdin, its stdout is read as lines of the form
// "<t_us> <word> <rest>".
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/peer_process.h"

// One line of the peer's output.
struct PeerLine {
    int64_t t_us = 0;  // the peer's monotonic clock, comparable with now_us()
    std::string word;
    std::string rest;
};

// The monotonic clock in microseconds, as netpeer prints it.
int64_t now_us();

class NetPeer {
  public:
    using Match = std::function<bool(const PeerLine&)>;

    // Starts argv[0] with the arguments; stderr is shared with the test.
    explicit NetPeer(std::vector<std::string> argv) : process_(std::move(argv)) {}

    pid_t pid() const { return process_.pid(); }
    void command(const std::string& line) { process_.write_line(line); }
    void signal(int sig) { process_.signal(sig); }
    // The first line (from the start) that matches, waiting at most `timeout` for it.
    std::optional<PeerLine> wait_for(const Match& match, std::chrono::milliseconds timeout);
    std::optional<PeerLine> wait_for(const std::string& word, const std::string& rest,
                                     std::chrono::milliseconds timeout);
    // Lines so far that match.
    std::vector<PeerLine> lines(const Match& match);
    // Everything the peer said so far, for failure messages.
    std::string transcript() { return process_.transcript(); }
    // Its exit code once it has ended within `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
        return process_.wait_exit(timeout);
    }

  private:
    PeerProcess process_;
};
