#pragma once
// A ChatEvents owner for tests: records what the receive thread hands over and lets the test
// wait for it with a generous deadline.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chat/chat_session.h"

class RecordingEvents : public ChatEvents {
  public:
    struct Line {
        std::string text;
        int32_t colour;
        bool operator==(const Line&) const = default;
    };

    void append_line(const std::string& line, int32_t colour) override {
        std::lock_guard lock(m_);
        lines_.push_back({line, colour});
        cv_.notify_all();
    }
    void caption_changed() override {
        std::lock_guard lock(m_);
        ++captions_;
        cv_.notify_all();
    }
    void announce_failed() override {
        std::unique_lock lock(m_);
        ++announce_failures_;
        cv_.notify_all();
        // Like the window's box: the thread waits until the "user" closes it.
        cv_.wait(lock, [&] { return !hold_announce_failed_; });
    }

    void hold_announce_failed(bool hold) {
        std::lock_guard lock(m_);
        hold_announce_failed_ = hold;
        cv_.notify_all();
    }
    std::vector<Line> lines() {
        std::lock_guard lock(m_);
        return lines_;
    }
    int captions() {
        std::lock_guard lock(m_);
        return captions_;
    }
    int announce_failures() {
        std::lock_guard lock(m_);
        return announce_failures_;
    }
    // Waits until pred holds (called under the lock); false after the deadline.
    bool wait(const std::function<bool()>& pred,
              std::chrono::seconds deadline = std::chrono::seconds(20)) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, deadline, pred);
    }
    bool wait_lines(std::size_t n, std::chrono::seconds deadline = std::chrono::seconds(20)) {
        return wait([&] { return lines_.size() >= n; }, deadline);
    }
    bool wait_captions(int n) {
        return wait([&] { return captions_ >= n; });
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Line> lines_;
    int captions_ = 0;
    int announce_failures_ = 0;
    bool hold_announce_failed_ = false;
};

// Polls cond until it holds or the deadline passes (for state outside RecordingEvents).
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::seconds deadline = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
