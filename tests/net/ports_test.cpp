// One known port per player: the discovery port's number unless told otherwise, the next free
// one when it is taken, and searches say which.
#include "net/listen_port.h"
#include "tests/support/net_fixture.h"

namespace net::testing {
namespace {

bool tcp_free(uint16_t port) {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io);
    asio::error_code ec;
    a.open(asio::ip::tcp::v4(), ec);
    if (!ec) a.bind({asio::ip::tcp::v4(), port}, ec);
    return !ec;
}

class PortsTest : public NetTest {
  protected:
    // A search port whose number, and the next, are free for TCP listeners too.
    void SetUp() override {
        for (int i = 0; i < 50; ++i) {
            port_ = free_udp_port();
            if (port_ < 65535 && tcp_free(port_) && tcp_free(port_ + 1)) return;
        }
        FAIL() << "no free pair of ports";
    }
};

TEST_F(PortsTest, TwoCopiesOnOneMachineTakeThePortAndTheNextAndSearchesSayWhich) {
    auto first = host(50, ProviderKind::tcpip);
    auto second = host(50, ProviderKind::tcpip);
    EXPECT_EQ(first->engine->listen_port(), port_);
    EXPECT_EQ(second->engine->listen_port(), port_ + 1);

    auto searcher = make(ProviderKind::tcpip);
    auto found = search(*searcher, 500);
    ASSERT_EQ(found.size(), 2u);
    for (const auto& d : found) {
        auto& h = d.instance == first->engine->session_instance() ? first : second;
        EXPECT_EQ(d.host_port, h->engine->listen_port());
    }
    // The second copy's place is joined through what the search said.
    auto& d = found[0].instance == second->engine->session_instance() ? found[0] : found[1];
    auto member = std::make_unique<Peer>();
    member->engine = std::move(searcher);
    ASSERT_EQ(member->engine->open(d, DPOPEN_JOIN), DP_OK);
    ASSERT_EQ(member->engine->create_player(&member->id, "m", member->event, nullptr, 0, 0), DP_OK);
    EXPECT_NE(member->engine->listen_port(), first->engine->listen_port());
    meshed({second.get(), member.get()});
}

}  // namespace
}  // namespace net::testing
