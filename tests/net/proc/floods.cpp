#include "floods.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "net/discovery.h"
#include "net/record.h"
#include "tests/net/test_session.h"

std::vector<uint32_t> loopback_sources(uint32_t first, size_t count) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < count; ++i) out.push_back(first + uint32_t(i));
    return out;
}

double cpu_seconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i >= 14) ticks += std::stol(field);  // utime, stime
    return double(ticks) / double(sysconf(_SC_CLK_TCK));
}

double most_allowed(size_t sources, size_t burst, std::chrono::milliseconds interval, double total,
                    double seconds) {
    const double n = double(sources);
    const double own =
        n * (double(burst) + seconds / std::chrono::duration<double>(interval).count());
    const double shared = n * (1 + std::ceil(seconds)) + total * (seconds + 0.25);
    return std::min(own, shared) + 2;
}

uint16_t session_port(uint16_t discovery_port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any{}, host{};
    any.sin_family = host.sin_family = AF_INET;
    host.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    host.sin_port = htons(discovery_port);
    ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
    timeval wait{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const auto request = net::encode_request(net::testing::test_request(1));
    ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&host),
             sizeof host);
    std::array<uint8_t, 2048> buffer;
    uint16_t port = 0;
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n > 0)
        if (auto reply = net::decode_reply(std::span(buffer.data(), size_t(n)),
                                           net::testing::test_search_keys()))
            port = reply->port;
    ::close(fd);
    return port;
}

TcpFlood::TcpFlood(uint16_t port, std::vector<uint32_t> sources, int per_source, bool silent)
    : port_(port), silent_(silent) {
    for (uint32_t s : sources)
        for (int i = 0; i < per_source; ++i) slots_.push_back(s);
    fds_.assign(slots_.size(), -1);
    sent_.assign(slots_.size(), false);
    thread_ = std::thread([this] { run(); });
}

TcpFlood::~TcpFlood() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_)
        if (fd >= 0) ::close(fd);
}

void TcpFlood::connect_one(size_t i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(slots_[i]);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port_);
    ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    fds_[i] = fd;
    sent_[i] = false;
    ++connects_;
}

void TcpFlood::run() {
    // Any key will do: the host's work is the same, and ours is none.
    std::array<uint8_t, net::RecordStream::kHelloBytes> key{};
    net::RecordStream made(64);
    std::memcpy(key.data(), made.hello().data(), key.size());
    std::vector<pollfd> polls(fds_.size());
    while (!stop_) {
        for (size_t i = 0; i < fds_.size(); ++i) {
            if (fds_[i] < 0) connect_one(i);
            short events = POLLIN;
            if (!silent_ && !sent_[i]) events |= POLLOUT;
            polls[i] = {fds_[i], events, 0};
        }
        if (::poll(polls.data(), polls.size(), 20) <= 0) continue;
        for (size_t i = 0; i < fds_.size(); ++i) {
            const short r = polls[i].revents;
            if (fds_[i] < 0 || !r) continue;
            if ((r & POLLOUT) && !(r & (POLLERR | POLLHUP)) && !sent_[i]) {
                sent_[i] = ::send(fds_[i], key.data(), key.size(), MSG_NOSIGNAL) > 0;
                continue;
            }
            if (!(r & (POLLIN | POLLHUP | POLLERR))) continue;
            std::array<uint8_t, 64> buffer;
            ssize_t n = ::recv(fds_[i], buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n < 0 && errno == EAGAIN) continue;
            if (n > 0) ++keyed_;
            // A silent connection stays until the host drops it; a talking one goes once it has
            // the host's key.
            if (n > 0 && silent_) continue;
            linger off{1, 0};
            ::setsockopt(fds_[i], SOL_SOCKET, SO_LINGER, &off, sizeof off);
            ::close(fds_[i]);
            fds_[i] = -1;
        }
    }
}

SearchStorm::SearchStorm(uint16_t discovery_port, std::vector<uint32_t> sources, int per_second)
    : sources_(std::move(sources)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any);
    thread_ = std::thread([this, discovery_port, per_second] { run(discovery_port, per_second); });
}

SearchStorm::~SearchStorm() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
}

void SearchStorm::run(uint16_t port, int per_second) {
    using namespace std::chrono;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    auto request = net::testing::test_request(1, true);
    const auto start = steady_clock::now();
    size_t next = 0;
    std::array<uint8_t, 2048> buffer;
    while (!stop_) {
        // Sent as the rate asks, each request from the next address (the reply comes back to
        // this socket, which listens on them all) with a key of its own.
        const auto due =
            uint64_t(duration<double>(steady_clock::now() - start).count() * per_second);
        while (sent_ < due && !stop_) {
            request.nonce = uint32_t(sent_);
            for (size_t b = 0; b < request.reply_key.size(); b += 4)
                std::memcpy(request.reply_key.data() + b, &request.nonce, 4);
            const auto datagram = net::encode_request(request);
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))]{};
            iovec io{const_cast<uint8_t*>(datagram.data()), datagram.size()};
            msghdr m{};
            m.msg_name = &to;
            m.msg_namelen = sizeof to;
            m.msg_iov = &io;
            m.msg_iovlen = 1;
            m.msg_control = control;
            m.msg_controllen = sizeof control;
            cmsghdr* c = CMSG_FIRSTHDR(&m);
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
            in_pktinfo info{};
            info.ipi_spec_dst.s_addr = htonl(sources_[next++ % sources_.size()]);
            std::memcpy(CMSG_DATA(c), &info, sizeof info);
            ::sendmsg(fd_, &m, MSG_NOSIGNAL);
            ++sent_;
        }
        while (::recv(fd_, buffer.data(), buffer.size(), 0) > 0) ++replies_;
        std::this_thread::sleep_for(microseconds(500));
    }
}
