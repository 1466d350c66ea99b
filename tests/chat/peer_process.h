#pragma once
// A chatpeer process driven through its stdin and stdout.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class PeerProcess {
public:
    // Starts program with args; env entries ("NAME=value") are added to the environment.
    PeerProcess(const std::string& program, const std::vector<std::string>& args,
                const std::vector<std::string>& env);
    ~PeerProcess();

    void write_line(const std::string& utf8);
    void close_stdin();
    void signal(int sig);
    // The first output line that pred accepts; "" when none came before the deadline or EOF.
    std::string wait_line(const std::function<bool(const std::string&)>& pred,
                          std::chrono::seconds deadline = std::chrono::seconds(30));
    bool wait_exact(const std::string& line) {
        return !wait_line([&](const std::string& l) { return l == line; }).empty();
    }
    std::vector<std::string> lines();
    // Waits for the process to end; its exit status, or -1 after the deadline (then killed).
    int wait_exit(std::chrono::seconds deadline = std::chrono::seconds(30));

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::thread reader_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    bool eof_ = false;
    int status_ = -1;
};
