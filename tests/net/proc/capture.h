#pragma once
// What crosses one interface of a network namespace, as a raw AF_PACKET socket sees it: every
// frame, whole, gathered by a thread of its own until stop().
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

class PacketCapture {
  public:
    // interface "" captures every interface of the namespace (a bridge's ports too, where the
    // bridge itself sees only what is addressed to it).
    PacketCapture(const std::string& ns, const std::string& interface);
    ~PacketCapture();
    PacketCapture(const PacketCapture&) = delete;
    PacketCapture& operator=(const PacketCapture&) = delete;

    bool ok() const { return fd_ >= 0; }
    // Ends the capture; every frame seen, one after the other (at most 64 MiB).
    const std::vector<uint8_t>& stop();
    size_t frames() const { return frames_; }
    bool contains(const std::string& text) const;

  private:
    int fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::vector<uint8_t> seen_;
    size_t frames_ = 0;
    std::thread reader_;
};
