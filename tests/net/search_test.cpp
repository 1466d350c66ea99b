// Session searches on both providers.
#include <asio.hpp>
#include <atomic>
#include <set>
#include <thread>

#include "net/discovery.h"
#include "tests/support/net_fixture.h"

namespace net::testing {
namespace {

using SearchTest = NetTest;
using Ms = std::chrono::milliseconds;

TEST_F(SearchTest, NothingFoundStillEndsWithTheTimeOut) {
    auto e = make();
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(search(*e, 300).empty());  // the helper checks the final time-out call
    EXPECT_GE(std::chrono::steady_clock::now() - start, Ms(300));
}

TEST_F(SearchTest, ReportsEverySessionOfTheApplicationOnce) {
    auto a = host();
    auto b = host();
    // A session of another program on the same port is never reported.
    auto other = make();
    SessionDesc d;
    d.application = *Guid::parse("{00000000-1111-2222-3333-444444444444}");
    d.name = "other";
    ASSERT_EQ(other->open(d, DPOPEN_CREATE), DP_OK);

    auto e = make();
    // Requests repeat, so each host answers several times; the provider's default time-out (0)
    // ends once the answers stop, and must not end before the second host is heard.
    for (uint32_t timeout_ms : {600u, 0u}) {
        auto found = search(*e, timeout_ms);
        ASSERT_EQ(found.size(), 2u) << timeout_ms;
        EXPECT_NE(found[0].instance, found[1].instance);
        for (const auto& f : found) {
            EXPECT_TRUE(f.instance == a->engine->session_instance() ||
                        f.instance == b->engine->session_instance());
            EXPECT_EQ(f.application, kTestApplication);
        }
    }
}

// A host that answers only the fourth request, well after the search began: a search that has
// heard nothing yet waits for it, whatever the time-out.
TEST_F(SearchTest, ASessionThatAnswersLateIsStillFound) {
    asio::io_context io;
    asio::ip::udp::socket late(io);
    late.open(asio::ip::udp::v4());
    late.set_option(asio::socket_base::reuse_address(true));
    late.bind(asio::ip::udp::endpoint(asio::ip::udp::v4(), port_));
    std::array<uint8_t, kMaxDatagramBytes> buffer{};
    asio::ip::udp::endpoint from;
    std::atomic<int> requests = 0;
    const Guid instance = *Guid::parse("{0f0f0f0f-1111-2222-3333-444444444444}");
    std::function<void()> answer = [&] {
        late.async_receive_from(asio::buffer(buffer), from, [&](asio::error_code error, size_t n) {
            if (error) return;
            auto request = decode_request(std::span(buffer.data(), n));
            if (request && ++requests >= 4) {
                SearchReply reply;
                reply.application = request->application;
                reply.nonce = request->nonce;
                reply.instance = instance;
                reply.max_players = 50;
                reply.current_players = 1;
                reply.port = 9;
                reply.name = "late";
                late.send_to(asio::buffer(encode_reply(reply, request->reply_key)), from, 0, error);
            }
            answer();
        });
    };
    answer();
    std::thread responder([&] { io.run(); });
    auto e = make();
    for (uint32_t timeout_ms : {0u, 1000u}) {
        requests = 0;
        auto found = search(*e, timeout_ms);
        ASSERT_EQ(found.size(), 1u) << timeout_ms;
        EXPECT_EQ(found[0].instance, instance);
    }
    io.stop();
    responder.join();
}

TEST_F(SearchTest, TheCallbackCanEndTheSearch) {
    auto a = host();
    auto e = make();
    int calls = 0;
    SessionDesc want;
    want.application = kTestApplication;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(e->enum_sessions(
                  want, 10000,
                  [&](const SessionDesc*, uint32_t) {
                      ++calls;
                      return false;
                  },
                  0),
              DP_OK);
    EXPECT_EQ(calls, 1);  // no time-out call after a stop
    EXPECT_LT(std::chrono::steady_clock::now() - start, Ms(10000));
}

TEST_F(SearchTest, TcpIpAsksForTheHostAndFindsItByName) {
    auto a = host(50, ProviderKind::tcpip);
    const std::string port = std::to_string(port_);
    for (const std::string& answer :
         {"127.0.0.1:" + port, "[::1]:" + port, "localhost:" + port, std::string()}) {
        auto e = make(ProviderKind::tcpip);
        int asked = 0;
        e->set_address_prompt([&]() -> std::optional<std::string> {
            ++asked;
            return answer;
        });
        auto found = search(*e, 500);
        EXPECT_EQ(asked, 1) << answer;
        ASSERT_EQ(found.size(), 1u) << answer;
        EXPECT_EQ(found[0].instance, a->engine->session_instance());
    }
}

TEST_F(SearchTest, TcpIpPromptCancelsOrFails) {
    struct Case {
        std::optional<std::string> answer;
        HResult result;
    } cases[] = {
        {std::nullopt, DPERR_USERCANCEL},
        {"[::1", DPERR_INVALIDPARAMS},
        {"127.0.0.1:99999", DPERR_INVALIDPARAMS},
    };
    for (const auto& c : cases) {
        auto e = make(ProviderKind::tcpip);
        e->set_address_prompt([&] { return c.answer; });
        int calls = 0;
        SessionDesc want;
        want.application = kTestApplication;
        EXPECT_EQ(e->enum_sessions(
                      want, 200,
                      [&](const SessionDesc*, uint32_t) {
                          ++calls;
                          return true;
                      },
                      0),
                  c.result)
            << c.answer.value_or("(cancel)");
        EXPECT_EQ(calls, 0);
    }
}

TEST_F(SearchTest, JoinsOverIpv6ByTheFoundAddress) {
    auto a = host(50, ProviderKind::tcpip);
    auto b = std::make_unique<Peer>();
    b->engine = make(ProviderKind::tcpip);
    b->engine->set_address_prompt(
        [&] { return std::optional<std::string>("[::1]:" + std::to_string(port_)); });
    auto found = search(*b->engine, 500);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].host_address, "::1");
    ASSERT_EQ(b->engine->open(found[0], DPOPEN_JOIN), DP_OK);
    ASSERT_EQ(b->engine->create_player(&b->id, "player", b->event, nullptr, 0, 0), DP_OK);
    ASSERT_EQ(b->send_text(DPID_ALLPLAYERS, "over v6"), DP_OK);
    ASSERT_TRUE(a->wait_for([&](auto&) { return a->lines_from(b->id).size() == 1; }));
}

// Copies on one machine share the discovery port, and a request to the machine's address reaches
// only one of them, often a member that hosts nothing: every session there must answer anyway.
TEST_F(SearchTest, ANamedHostListsEverySessionOnItWhicheverCopyGetsTheRequest) {
    const std::string port = std::to_string(port_);
    struct Case {
        ProviderKind copies;
        std::string answer;
    } cases[] = {
        {ProviderKind::tcpip, "127.0.0.1:" + port},
        {ProviderKind::tcpip, "[::1]:" + port},
        {ProviderKind::local, "127.0.0.1:" + port},
    };
    for (const auto& c : cases) {
        auto a = host(50, c.copies);
        auto b = join(*a, c.copies);
        auto d = host(50, c.copies);
        auto e = join(*d, c.copies);  // bound last: the one that gets requests to the address
        auto searcher = make(ProviderKind::tcpip);
        searcher->set_address_prompt([&] { return std::optional<std::string>(c.answer); });
        std::set<std::string> found;
        // The provider's default time-out: it ends soon after the machine has answered.
        for (const auto& f : search(*searcher)) found.insert(f.instance.str());
        EXPECT_EQ(found, (std::set<std::string>{a->engine->session_instance().str(),
                                                d->engine->session_instance().str()}))
            << c.answer;
    }
}

// What a spoofed request can get out of a host: never more bytes than it sent, and only a few
// replies a second to one address.
class RawSearch {
  public:
    explicit RawSearch(uint16_t port)
        : socket_(io_, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)),
          to_(asio::ip::make_address_v4("127.0.0.1"), port) {}
    asio::ip::udp::endpoint endpoint() const { return socket_.local_endpoint(); }
    void send(const std::vector<uint8_t>& datagram) {
        socket_.send_to(asio::buffer(datagram), to_);
    }
    // The sizes of the replies that come within the time. The receive is armed again only
    // until the deadline has passed: a reply that lands just as it passes completes normally,
    // not as cancelled, and must not leave a receive behind that nothing will ever end.
    std::vector<size_t> replies(std::chrono::milliseconds within) {
        std::vector<size_t> sizes;
        std::array<uint8_t, 2048> buffer{};
        asio::ip::udp::endpoint from;
        bool over = false;
        std::function<void(asio::error_code, size_t)> on_reply = [&](asio::error_code e, size_t n) {
            if (e || over) return;
            if (decode_reply(std::span(buffer.data(), n), test_search_keys())) sizes.push_back(n);
            socket_.async_receive_from(asio::buffer(buffer), from, on_reply);
        };
        asio::steady_timer deadline(io_, within);
        deadline.async_wait([&](asio::error_code) {
            over = true;
            socket_.cancel();
        });
        socket_.async_receive_from(asio::buffer(buffer), from, on_reply);
        io_.restart();
        io_.run();  // ends once the deadline has ended the receive
        return sizes;
    }

  private:
    asio::io_context io_;
    asio::ip::udp::socket socket_;
    asio::ip::udp::endpoint to_;
};

TEST_F(SearchTest, AReplyIsNeverLargerThanItsRequestAndFewGoToOneAddress) {
    auto a = host();
    RawSearch raw(port_);
    const auto request = encode_request(test_request(7));
    raw.send(request);
    auto one = raw.replies(std::chrono::milliseconds(300));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_LE(one[0], request.size());
    // A short request is ignored.
    raw.send(std::vector<uint8_t>(request.begin(), request.begin() + 26));
    raw.send(std::vector<uint8_t>(request.begin(), request.end() - 1));
    EXPECT_TRUE(raw.replies(std::chrono::milliseconds(300)).empty());
    // A flood from one address gets a burst of replies, then a trickle.
    for (int i = 0; i < 200; ++i) raw.send(request);
    auto flood = raw.replies(std::chrono::milliseconds(100));
    EXPECT_GE(flood.size(), 1u);
    EXPECT_LE(flood.size(), kReplyBurst + 10);
}

TEST_F(SearchTest, APassedOnRequestIsAnsweredWithinTheSearchersSizeAndOnlyFromThisMachine) {
    auto a = host();
    RawSearch searcher(port_);
    RawSearch copy(port_);  // stands for the copy that got the searcher's request
    const auto request = test_request(9);
    copy.send(encode_forwarded({request, searcher.endpoint(), uint16_t(kSearchRequestBytes), {}}));
    EXPECT_EQ(searcher.replies(std::chrono::milliseconds(300)).size(), 1u);
    copy.send(encode_forwarded({request, searcher.endpoint(), 40, {}}));  // smaller than any reply
    EXPECT_TRUE(searcher.replies(std::chrono::milliseconds(300)).empty());
}

TEST_F(SearchTest, AFullSessionIsListedOnlyWhenFullOnesAreAskedFor) {
    auto a = host(2);
    auto e = make();
    EXPECT_EQ(search(*e, 300).size(), 1u);  // asks for available sessions only
    auto b = join(*a);
    EXPECT_TRUE(search(*e, 300).empty());
    SessionDesc want;
    want.application = kTestApplication;
    size_t listed = 0;
    EXPECT_EQ(e->enum_sessions(
                  want, 300,
                  [&](const SessionDesc* d, uint32_t) {
                      if (d) ++listed;
                      return d != nullptr;
                  },
                  0),
              DP_OK);
    EXPECT_EQ(listed, 1u);
}

}  // namespace
}  // namespace net::testing
