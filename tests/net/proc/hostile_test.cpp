// Strangers that flood a host over loopback from many addresses, as separate processes would:
// what they send may cost the host little work, and real players still get in and searches
// still get their answers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "floods.h"
#include "net/timings.h"
#include "peer_session.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Host {
    explicit Host(uint16_t discovery = free_udp_port())
        : discovery(discovery), s({"--provider", "local", "--port", std::to_string(discovery)}) {
        s.start("create");
        port = session_port(discovery);
    }
    NetPeer& process() { return *s.peers[0].process; }
    bool up() const { return !s.peers[0].id.empty() && port != 0; }
    // A real player joins from 127.0.0.1 and says a line that the host hears.
    bool player_joins_and_chats() {
        if (!s.add_member()) return false;
        s.peers.back().process->command("send hello");
        return process().wait_for("msg", s.peers.back().id + " hello", kSetupDeadline).has_value();
    }
    uint16_t discovery;
    PeerSession s;
    uint16_t port = 0;
};

// Handshakes from one address, then from 200: the host makes keys for a few of them, shared
// out, instead of for every connection it can take, and a real player joins and chats.
TEST(Hostile, AHandshakeFloodGetsFewKeysAndARealPlayerStillJoins) {
    for (size_t addresses : {size_t(1), size_t(200)}) {
        Host host;
        ASSERT_TRUE(host.up()) << host.s.transcripts();
        const auto t0 = Clock::now();
        HandshakeFlood flood(host.port, loopback_sources(0x7F000201, addresses));
        std::this_thread::sleep_for(milliseconds(1000));
        EXPECT_TRUE(host.player_joins_and_chats()) << host.s.transcripts();
        std::this_thread::sleep_for(milliseconds(500));
        const double took = seconds_since(t0);
        const uint64_t keyed = flood.keyed(), connects = flood.connects();
        std::printf("%zu addresses: %llu connections, %llu keyed in %.1f s\n", addresses,
                    static_cast<unsigned long long>(connects),
                    static_cast<unsigned long long>(keyed), took);
        EXPECT_LE(double(keyed),
                  most_allowed(addresses, 2 * net::kMaxRosterEntries, net::kConnectionInterval,
                               double(net::kMaxHandshakesPerSecond), took))
            << addresses;
        EXPECT_EQ(host.s.quit_all(), "");
    }
}

// A search storm from one address and from 1,000: a real search is answered all the same,
// and the storm gets few replies, shared out.
TEST(Hostile, ASearchStormLeavesRealSearchesAnswered) {
    for (size_t addresses : {size_t(1), size_t(1000)}) {
        Host host;
        ASSERT_TRUE(host.up()) << host.s.transcripts();
        const auto t0 = Clock::now();
        SearchStorm storm(host.discovery, loopback_sources(0x7F010001, addresses), 20000);
        std::this_thread::sleep_for(milliseconds(500));
        for (int i = 0; i < 3; ++i) {
            NetPeer search({NETPEER_PATH, "--provider", "local", "--port",
                            std::to_string(host.discovery), "search"});
            auto done = search.wait_for("searched", "", kSetupDeadline);
            ASSERT_TRUE(done) << search.transcript();
            EXPECT_EQ(done->rest.substr(done->rest.find(' ') + 1), "1")
                << addresses << " addresses, search " << i << ":\n"
                << search.transcript();
        }
        const double took = seconds_since(t0);
        std::printf("%zu addresses: %llu requests, %llu replies in %.1f s\n", addresses,
                    static_cast<unsigned long long>(storm.sent()),
                    static_cast<unsigned long long>(storm.replies()), took);
        EXPECT_LE(double(storm.replies()),
                  most_allowed(addresses, net::kReplyBurst, net::kReplyInterval,
                               double(net::kMaxRepliesPerSecond), took));
        EXPECT_EQ(host.s.quit_all(), "");
    }
}

// Four connections from one address held open in silence, made again at once whenever they
// are dropped, keep no other player behind that address (a home router, a campus) out.
TEST(Hostile, HeldConnectionsFromAnAddressKeepNoPlayerBehindItOut) {
    Host host;
    ASSERT_TRUE(host.up()) << host.s.transcripts();
    ConnectionFlood held(host.port, loopback_sources(0x7F000001, 1),
                         int(net::kMaxUnadmittedPerAddress));
    for (int i = 0; i < 2; ++i) {
        // Once the connections made again have had their time to speak.
        std::this_thread::sleep_for(net::kShedAge + milliseconds(50));
        EXPECT_TRUE(host.player_joins_and_chats()) << host.s.transcripts();
    }
    EXPECT_EQ(host.s.quit_all(), "");
}

// Another user's program cannot take a host's search requests: it cannot bind the search
// port beside the host, however it asks. Another user's copy still joins and chats.
TEST(Hostile, AnotherUsersSocketCannotShareTheSearchPort) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    Host host;
    ASSERT_TRUE(host.up()) << host.s.transcripts();
    for (int option : {SO_REUSEADDR, SO_REUSEPORT}) {
        for (uint32_t address : {uint32_t(INADDR_ANY), uint32_t(INADDR_LOOPBACK)}) {
            pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
                int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
                int on = 1;
                ::setsockopt(fd, SOL_SOCKET, option, &on, sizeof on);
                sockaddr_in at{};
                at.sin_family = AF_INET;
                at.sin_addr.s_addr = htonl(address);
                at.sin_port = htons(host.discovery);
                ::_exit(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 ? 1 : 0);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 0)
                << "bound beside the host with option " << option << " on " << address;
        }
    }
    ASSERT_TRUE(host.s.add_member({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}))
        << host.s.transcripts();
    host.s.peers.back().process->command("send hello");
    EXPECT_TRUE(host.process().wait_for("msg", host.s.peers.back().id + " hello", kSetupDeadline));
    EXPECT_EQ(host.s.quit_all(), "");
}

}  // namespace
