// The player's one listening port: the number asked for, else the next free one.
#include "net/listen_port.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "net/timings.h"

namespace net {
namespace {

using asio::ip::tcp;

bool can_listen(asio::io_context& io, uint16_t port) {
    asio::error_code ec;
    tcp::acceptor a(io);
    a.open(tcp::v6(), ec);
    if (!ec) a.set_option(asio::ip::v6_only(false), ec);
    if (!ec) a.bind(tcp::endpoint(tcp::v6(), port), ec);
    return !ec;
}

// A port with `span` free ports from it on.
uint16_t free_run(asio::io_context& io, uint16_t span) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        tcp::acceptor probe(io, tcp::endpoint(tcp::v4(), 0));
        uint16_t base = probe.local_endpoint().port();
        probe.close();
        bool all_free = uint32_t(base) + span <= 65535;
        for (uint16_t i = 0; i < span && all_free; ++i) all_free = can_listen(io, base + i);
        if (all_free) return base;
    }
    return 0;
}

TEST(ListenPort, TakesThePortAskedForOrTheNextFreeOne) {
    struct Case {
        bool loopback_only;
        int held;  // listeners already on the port and the ones after it
    };
    for (Case c : {Case{false, 0}, Case{false, 1}, Case{false, 3}, Case{true, 0}, Case{true, 2}}) {
        asio::io_context io;
        uint16_t base = free_run(io, uint16_t(c.held + 1));
        ASSERT_NE(base, 0);
        std::vector<std::unique_ptr<tcp::acceptor>> held;
        for (int i = 0; i < c.held; ++i) {
            // Held by IPv4 alone: a dual-stack listener must still see the port taken.
            held.push_back(
                std::make_unique<tcp::acceptor>(io, tcp::endpoint(tcp::v4(), uint16_t(base + i))));
        }
        tcp::acceptor a(io);
        ASSERT_FALSE(open_listener(a, c.loopback_only, base));
        EXPECT_EQ(a.local_endpoint().port(), base + c.held)
            << "loopback only " << c.loopback_only << ", held " << c.held;
        EXPECT_EQ(a.local_endpoint().address().is_loopback(), c.loopback_only);
    }
}

TEST(ListenPort, PortZeroTakesAnyFreePort) {
    asio::io_context io;
    tcp::acceptor a(io);
    ASSERT_FALSE(open_listener(a, false, 0));
    EXPECT_NE(a.local_endpoint().port(), 0);
}

}  // namespace
}  // namespace net
