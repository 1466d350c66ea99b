/*
 * Keeps two epoll sets over the same link sockets: one is polled without sleeping, the other is
 * slept on and also holds an eventfd, so that a sleeper can be woken. watch() makes each change in
 * both sets. An event carries only a key, which find() turns back into a link, or into null once
 * that link is gone.
 */
#include "link_poller.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace net {

namespace {

// Link keys start at 1, so 0 can mark the eventfd without clashing with a link.
constexpr uint64_t kWakeKey = 0;

int check(int r, const char* what) {
    if (r < 0) throw std::system_error(errno, std::generic_category(), what);
    return r;
}

void control(int set, int op, int fd, uint32_t events, uint64_t key) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = key;
    epoll_ctl(set, op, fd, &ev);
}

}  // namespace

LinkPoller::LinkPoller() {
    io_set_ = check(epoll_create1(EPOLL_CLOEXEC), "epoll_create1");
    wait_set_ = epoll_create1(EPOLL_CLOEXEC);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wait_set_ < 0 || wake_ < 0) {
        int e = errno;
        for (int fd : {io_set_, wait_set_, wake_})
            if (fd >= 0) ::close(fd);
        throw std::system_error(e, std::generic_category(), "link poller");
    }
    control(wait_set_, EPOLL_CTL_ADD, wake_, EPOLLIN, kWakeKey);
}

LinkPoller::~LinkPoller() {
    for (int fd : {io_set_, wait_set_, wake_})
        if (fd >= 0) ::close(fd);
}

uint64_t LinkPoller::add(const std::shared_ptr<Link>& link) {
    uint64_t key = next_key_++;
    links_.emplace(key, link);
    return key;
}

uint32_t LinkPoller::watch(int fd, uint64_t key, uint32_t before, bool read, bool write) {
    // Level-triggered: whoever reads next sees what the last reader left.
    uint32_t events = (read ? EPOLLIN | EPOLLRDHUP : 0u) | (write ? EPOLLOUT : 0u);
    if (events == before) return events;
    // From nothing to read is an ADD, from read to read and write a MOD, from either to nothing a
    // DEL.
    int op = before == 0 ? EPOLL_CTL_ADD : events == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
    control(io_set_, op, fd, events, key);
    control(wait_set_, op, fd, events, key);
    return events;
}

std::shared_ptr<Link> LinkPoller::find(uint64_t key) const {
    auto it = links_.find(key);
    return it == links_.end() ? nullptr : it->second.lock();
}

int LinkPoller::ready(std::span<epoll_event> out) {
    int n = epoll_wait(io_set_, out.data(), int(out.size()), 0);
    return n < 0 ? 0 : n;
}

int LinkPoller::wait(std::span<epoll_event> out, int timeout_ms) {
    int n = epoll_wait(wait_set_, out.data(), int(out.size()), timeout_ms);
    if (n < 0) return 0;
    for (int i = 0; i < n; ++i) {
        if (out[size_t(i)].data.u64 != kWakeKey) continue;
        uint64_t count;
        // Without this read the eventfd would stay readable and end every later wait at once.
        [[maybe_unused]] auto r = ::read(wake_, &count, sizeof count);
        // The last event fills the wake-up's slot: of three with the wake-up first, the third
        // moves to the front and n becomes 2. A wake-up alone returns 0, like a time-out.
        out[size_t(i)] = out[size_t(n - 1)];
        --n;
        break;
    }
    return n;
}

void LinkPoller::interrupt() {
    uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wake_, &one, sizeof one);
}

}  // namespace net
