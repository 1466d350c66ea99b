// Session searches on both providers.
#include "net_fixture.h"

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
    auto found = search(*e, 600);  // requests repeat, so each host answers several times
    ASSERT_EQ(found.size(), 2u);
    EXPECT_NE(found[0].instance, found[1].instance);
    for (const auto& f : found) {
        EXPECT_TRUE(f.instance == a->engine->session_instance() ||
                    f.instance == b->engine->session_instance());
        EXPECT_EQ(f.application, kQuilloApplication);
    }
}

TEST_F(SearchTest, TheCallbackCanEndTheSearch) {
    auto a = host();
    auto e = make();
    int calls = 0;
    SessionDesc want;
    want.application = kQuilloApplication;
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
        want.application = kQuilloApplication;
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

}  // namespace
}  // namespace net::testing
