#pragma once
// Readiness of every link's socket, for two kinds of reader: the engine's I/O thread, which
// watches io_fd() in its own loop and then takes the ready links without sleeping, and a thread
// waiting for its player's event, which sleeps in wait() itself. Links are named by a key that
// is never reused, so that an event for a link closed meanwhile finds nothing.
#include <sys/epoll.h>

#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>

namespace net {

class Link;

class LinkPoller {
  public:
    LinkPoller();  // throws std::system_error when the kernel refuses
    ~LinkPoller();
    LinkPoller(const LinkPoller&) = delete;
    LinkPoller& operator=(const LinkPoller&) = delete;

    // Under the owner's mutex.
    uint64_t add(const std::shared_ptr<Link>& link);
    // Which readiness to report for a link, given what was asked before (0: not watched);
    // returns what is watched now. No readiness takes its socket out of both sets.
    uint32_t watch(int fd, uint64_t key, uint32_t before, bool read, bool write);
    void remove(uint64_t key) { links_.erase(key); }
    std::shared_ptr<Link> find(uint64_t key) const;

    // Any thread, without the mutex; both return how many events they filled in.
    // What is ready now, for the I/O thread.
    int ready(std::span<epoll_event> out);
    // Sleeps until a link is ready, interrupt() is called or timeout_ms (-1: none) passes.
    int wait(std::span<epoll_event> out, int timeout_ms);
    void interrupt();
    int io_fd() const { return io_set_; }

  private:
    int io_set_ = -1;    // the links; readable while one is ready
    int wait_set_ = -1;  // the links and wake_
    int wake_ = -1;      // eventfd behind interrupt()
    uint64_t next_key_ = 1;
    std::unordered_map<uint64_t, std::weak_ptr<Link>> links_;
};

}  // namespace net
