// A host at its descriptor limit, flooded with connections from many addresses that connect
// again as soon as they are dropped: it must not spin, and a real player must still get in.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio.hpp>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "net/discovery.h"
#include "net/timings.h"
#include "peer_session.h"
#include "tests/net/test_session.h"

namespace {

using std::chrono::milliseconds;

// The TCP port of the session that answers a search on this machine's discovery port.
uint16_t session_port(uint16_t discovery_port) {
    asio::io_context io;
    asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
    const auto request = net::encode_request(net::testing::test_request(1));
    asio::ip::udp::endpoint host(asio::ip::make_address_v4("127.0.0.1"), discovery_port);
    std::array<uint8_t, 2048> buffer{};
    asio::ip::udp::endpoint from;
    uint16_t port = 0;
    socket.async_receive_from(asio::buffer(buffer), from, [&](asio::error_code ec, size_t n) {
        if (auto reply = ec ? std::nullopt
                            : net::decode_reply(std::span(buffer.data(), n),
                                                net::testing::test_search_keys()))
            port = reply->port;
    });
    socket.send_to(asio::buffer(request), host);
    io.run_for(milliseconds(2000));
    return port;
}

// CPU seconds the process has used so far.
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

// `per_address` connections from each of `addresses` loopback addresses (127.0.1.x), each made
// again as soon as the host closes it; they never say a word.
class ConnectionFlood {
  public:
    ConnectionFlood(uint16_t port, int addresses, int per_address) : port_(port) {
        for (int a = 0; a < addresses; ++a)
            for (int i = 0; i < per_address; ++i) sources_.push_back(0x7F000101 + a);
        fds_.assign(sources_.size(), -1);
        thread_ = std::thread([this] { run(); });
    }
    ~ConnectionFlood() {
        stop_ = true;
        thread_.join();
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    uint64_t reconnects() const { return reconnects_; }

  private:
    void connect_one(size_t i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0) return;
        sockaddr_in from{}, to{};
        from.sin_family = to.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(sources_[i]);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port_);
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        fds_[i] = fd;
        ++reconnects_;
    }
    void run() {
        std::vector<pollfd> polls(fds_.size());
        while (!stop_) {
            for (size_t i = 0; i < fds_.size(); ++i) {
                if (fds_[i] < 0) connect_one(i);
                polls[i] = {fds_[i], POLLIN, 0};
            }
            if (::poll(polls.data(), polls.size(), 20) <= 0) continue;
            for (size_t i = 0; i < fds_.size(); ++i) {
                if (!(polls[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char byte;
                ssize_t n = ::recv(fds_[i], &byte, 1, MSG_DONTWAIT);
                if (n > 0 || (n < 0 && errno == EAGAIN)) continue;
                ::close(fds_[i]);
                fds_[i] = -1;
            }
        }
    }

    uint16_t port_;
    std::vector<uint32_t> sources_;
    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> reconnects_{0};
    std::thread thread_;
};

TEST(DescriptorLimit, TheHostWaitsInsteadOfSpinningAndARealPlayerGetsIn) {
    const uint16_t discovery = free_udp_port();
    PeerSession s({"--provider", "local", "--port", std::to_string(discovery)});
    // Few descriptors, so that a flood of modest size reaches the limit.
    auto& host = s.start("create", {"prlimit", "--nofile=64:64"});
    ASSERT_FALSE(host.id.empty()) << host.process->transcript();
    const uint16_t port = session_port(discovery);
    ASSERT_NE(port, 0);

    // Twice the descriptors the host has, no address above the most it may hold.
    ConnectionFlood flood(port, 32, int(net::kMaxUnadmittedPerAddress));
    std::this_thread::sleep_for(milliseconds(1500));
    const double cpu0 = cpu_seconds(host.process->pid());
    const auto t0 = std::chrono::steady_clock::now();
    const uint64_t reconnects0 = flood.reconnects();
    std::this_thread::sleep_for(milliseconds(2000));
    const double busy =
        (cpu_seconds(host.process->pid()) - cpu0) /
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("host at its descriptor limit: %.1f%% of a core, %llu reconnects in 2 s\n",
                busy * 100, static_cast<unsigned long long>(flood.reconnects() - reconnects0));
    EXPECT_LT(busy, 0.15);

    // add_member may move the peers: the host is reached through the list again.
    ASSERT_TRUE(s.add_member()) << "host:\n"
                                << s.peers[0].process->transcript() << "member:\n"
                                << s.peers.back().process->transcript();
    EXPECT_EQ(s.quit_all(), "");
}

}  // namespace
