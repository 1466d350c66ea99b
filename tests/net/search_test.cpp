// Session searches on both providers.
#include <asio.hpp>
#include <atomic>
#include <cstdio>
#include <set>
#include <thread>

#include "net/discovery.h"
#include "tests/support/free_port.h"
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
    struct Reply {
        size_t bytes;
        uint32_t tag;  // as a search lists it among those heard
    };
    // The replies that come within the time. The receive is armed again only until the
    // deadline has passed: a reply that lands just as it passes completes normally, not as
    // cancelled, and must not leave a receive behind that nothing will ever end.
    std::vector<Reply> replies(std::chrono::milliseconds within) {
        std::vector<Reply> sizes;
        std::array<uint8_t, 2048> buffer{};
        asio::ip::udp::endpoint from;
        bool over = false;
        std::function<void(asio::error_code, size_t)> on_reply = [&](asio::error_code e, size_t n) {
            if (e || over) return;
            if (auto r = decode_reply(std::span(buffer.data(), n), test_search_keys()))
                sizes.push_back({n, answer_tag(r->instance, from)});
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
    EXPECT_LE(one[0].bytes, request.size());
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

// Each answer comes once to a search: its repeats list what it heard, and only what is not
// listed (a reply that was lost) comes again. A request to the machine's address reaches every
// copy there, which all answer from that address.
TEST_F(SearchTest, EachSessionAnswersASearchOnceAndARepeatBringsWhatWasLost) {
    auto a = host();
    auto b = host();
    auto c = host();
    RawSearch raw(port_);
    auto request = test_request(11, true);
    raw.send(encode_request(request));
    auto first = raw.replies(Ms(300));
    ASSERT_EQ(first.size(), 3u);
    for (const auto& r : first) request.heard.push_back(r.tag);
    raw.send(encode_request(request));
    EXPECT_TRUE(raw.replies(Ms(300)).empty());
    request.heard.pop_back();  // as if that one had been lost on the way
    raw.send(encode_request(request));
    auto again = raw.replies(Ms(300));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].tag, first.back().tag);
}

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// Takes the search requests that come to `listen` and answers each with every reply it was
// given, sealed to the request's key, from the address beside it (the socket listening when
// that is `listen` itself). Sockets share their port as the engines' do.
class FakeHost {
  public:
    using Answer = std::pair<asio::ip::udp::endpoint, SearchReply>;
    FakeHost(const asio::ip::udp::endpoint& listen, std::vector<Answer> answers)
        : listen_(io_), answers_(std::move(answers)) {
        listen_.open(listen.protocol());
        listen_.set_option(ReusePort(true));
        listen_.bind(listen);
        for (const auto& [from, reply] : answers_) {
            if (from == listen) {
                senders_.push_back(nullptr);
                continue;
            }
            auto s = std::make_unique<asio::ip::udp::socket>(io_, from.protocol());
            s->set_option(ReusePort(true));
            s->bind(from);
            senders_.push_back(std::move(s));
        }
        receive();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~FakeHost() {
        asio::post(io_, [this] { listen_.close(); });
        thread_.join();
    }

  private:
    void receive() {
        listen_.async_receive_from(
            asio::buffer(buffer_), from_, [this](asio::error_code e, size_t n) {
                if (e) return;
                if (auto request = decode_request(std::span(buffer_.data(), n))) {
                    for (size_t i = 0; i < answers_.size(); ++i) {
                        auto reply = answers_[i].second;
                        reply.nonce = request->nonce;
                        auto bytes = encode_reply(reply, request->reply_key);
                        asio::error_code ec;
                        (senders_[i] ? *senders_[i] : listen_)
                            .send_to(asio::buffer(bytes), from_, 0, ec);
                    }
                }
                receive();
            });
    }

    asio::io_context io_;
    asio::ip::udp::socket listen_;
    std::vector<Answer> answers_;
    std::vector<std::unique_ptr<asio::ip::udp::socket>> senders_;
    std::array<uint8_t, kMaxDatagramBytes> buffer_{};
    asio::ip::udp::endpoint from_;
    std::thread thread_;
};

SearchReply place_reply(const Guid& instance, uint16_t port) {
    SearchReply r;
    r.application = kTestApplication;
    r.instance = instance;
    r.flags = DPSESSION_MIGRATEHOST | DPSESSION_KEEPALIVE;
    r.max_players = 50;
    r.current_players = 1;
    r.port = port;
    r.name = "Quillo:Ver1.2";
    return r;
}

// Another program on the machine or the path may answer a named search; only the address
// and port that were asked count.
TEST_F(SearchTest, ANamedSearchCountsAnswersOnlyFromTheAddressAsked) {
    using asio::ip::make_address_v4;
    using asio::ip::udp;
    const uint16_t named = free_udp_port(), other = free_udp_port();
    const udp::endpoint asked(make_address_v4("127.0.0.1"), named);
    const auto real = Guid::random();
    FakeHost fake(
        asked,
        {{asked, place_reply(real, 1)},
         {udp::endpoint(make_address_v4("127.0.0.1"), other), place_reply(Guid::random(), 2)},
         {udp::endpoint(make_address_v4("127.0.0.2"), named), place_reply(Guid::random(), 3)}});
    auto searcher = make(ProviderKind::tcpip);
    searcher->set_address_prompt(
        [&] { return std::optional<std::string>("127.0.0.1:" + std::to_string(named)); });
    auto found = search(*searcher);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].instance, real);
}

// Someone on the LAN answers every search with a copy of a real place that points elsewhere,
// and wins the race: the join goes on to the place's own address, which answered too.
TEST_F(SearchTest, AJoinGoesOnPastAForgedAnswerToTheRealHost) {
    using asio::ip::make_address_v4;
    using asio::ip::tcp;
    using asio::ip::udp;
    auto a = host();
    asio::io_context io;
    tcp::acceptor silent(io, tcp::endpoint(make_address_v4("127.0.0.9"), 0));  // never speaks
    uint16_t closed = 0;
    {
        tcp::acceptor gone(io, tcp::endpoint(make_address_v4("127.0.0.9"), 0));
        closed = gone.local_endpoint().port();
    }
    for (uint16_t elsewhere : {silent.local_endpoint().port(), closed}) {
        const udp::endpoint forger(make_address_v4("127.0.0.9"), port_);
        FakeHost fake(udp::endpoint(udp::v4(), port_),
                      {{forger, place_reply(a->engine->session_instance(), elsewhere)}});
        auto b = std::make_unique<Peer>();
        b->engine = make();
        auto found = search(*b->engine);
        ASSERT_EQ(found.size(), 1u);
        auto forged = found[0];
        forged.host_address = "127.0.0.9";
        forged.host_port = elsewhere;
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(b->engine->open(forged, DPOPEN_JOIN), DP_OK) << elsewhere;
        ASSERT_EQ(b->engine->create_player(&b->id, "player", b->event, nullptr, 0, 0), DP_OK);
        std::printf(
            "joined past a forged answer in %.0f ms\n",
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
        ASSERT_TRUE(a->wait_for(
            [&](auto&) { return a->count_system(DPSYS_CREATEPLAYERORGROUP, b->id) == 1; }));
    }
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
