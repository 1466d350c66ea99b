// Sessions of several engines in one process: search, join, send and receive, leave.
#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <thread>

#include "tests/support/net_fixture.h"

namespace net::testing {
namespace {

using SessionTest = NetTest;

TEST_F(SessionTest, CreateSearchJoinAndTalk) {
    auto a = host();
    auto finder = make();
    auto found = search(*finder);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].name, "Quillo:Ver1.2");
    EXPECT_EQ(found[0].instance, a->engine->session_instance());
    EXPECT_EQ(found[0].max_players, 50u);
    EXPECT_EQ(found[0].current_players, 1u);
    EXPECT_EQ(found[0].flags, DPSESSION_MIGRATEHOST | DPSESSION_KEEPALIVE);
    EXPECT_EQ(found[0].host_address, "127.0.0.1");

    auto b = std::make_unique<Peer>();
    b->engine = std::move(finder);
    ASSERT_EQ(b->engine->open(found[0], DPOPEN_JOIN), DP_OK);
    ASSERT_EQ(b->engine->create_player(&b->id, "player", b->event, nullptr, 0, 0), DP_OK);
    EXPECT_NE(b->id, 0u);
    EXPECT_NE(b->id, a->id);

    // The host hears of the newcomer; the newcomer of nobody.
    ASSERT_TRUE(
        a->wait_for([&](auto&) { return a->count_system(DPSYS_CREATEPLAYERORGROUP, b->id) == 1; }));
    const auto& create = a->got.back();
    EXPECT_EQ(create.data.size(), 16u);
    EXPECT_EQ(create.word(1), 1u);
    EXPECT_EQ(create.word(3), 2u);

    ASSERT_EQ(a->send_text(DPID_ALLPLAYERS, "hello b"), DP_OK);
    ASSERT_EQ(b->send_text(DPID_ALLPLAYERS, "hello a"), DP_OK);
    ASSERT_TRUE(b->wait_for([&](auto&) { return b->lines_from(a->id).size() == 1; }));
    ASSERT_TRUE(a->wait_for([&](auto&) { return a->lines_from(b->id).size() == 1; }));
    EXPECT_EQ(b->lines_from(a->id)[0], "hello b");
    EXPECT_EQ(a->lines_from(b->id)[0], "hello a");
    EXPECT_EQ(b->count_system(DPSYS_CREATEPLAYERORGROUP), 0u);

    std::vector<Dpid> listed;
    ASSERT_EQ(b->engine->enum_players(
                  [&](Dpid id, const std::string&) {
                      listed.push_back(id);
                      return true;
                  },
                  0),
              DP_OK);
    EXPECT_EQ(listed, (std::vector<Dpid>{a->id, b->id}));
}

}  // namespace
}  // namespace net::testing

namespace net::testing {
namespace {

// Connections to `port` from 127.0.0.1, made and dropped as fast as they go, until it goes:
// the address connects faster than a listener takes keys from it, so it turns them away.
class ConnectStorm {
  public:
    explicit ConnectStorm(uint16_t port) {
        thread_ = std::thread([this, port] {
            asio::io_context io;
            asio::ip::tcp::endpoint to(asio::ip::make_address_v4("127.0.0.1"), port);
            while (!stop_) {
                asio::ip::tcp::socket s(io);
                asio::error_code ec;
                s.connect(to, ec);
                s.set_option(asio::socket_base::linger(true, 0), ec);
            }
        });
    }
    ~ConnectStorm() {
        stop_ = true;
        thread_.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A newcomer whose link to an older player does not form (here that player's listener turns
// it away: its address connects faster than it may) links again, and what waited for the
// link, or went out on the one turned away, goes through it, once and in order.
TEST_F(SessionTest, ALinkBetweenPlayersThatFailsToFormIsMadeAgain) {
    auto a = host();
    auto b = join(*a);
    auto storm = std::make_unique<ConnectStorm>(b->engine->listen_port());
    ASSERT_TRUE(eventually([&] { return b->engine->stats().refused_joins > 0; }));

    auto c = join(*a);
    ASSERT_EQ(c->send_text(b->id, "early"), DP_OK);  // on its way to b as b turns c away
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    storm.reset();
    ASSERT_TRUE(
        b->wait_for([&](auto&) { return b->count_system(DPSYS_CREATEPLAYERORGROUP, c->id) == 1; }));
    ASSERT_EQ(b->send_text(c->id, "to c"), DP_OK);
    ASSERT_TRUE(c->wait_for([&](auto&) { return c->lines_from(b->id).size() == 1; }));
    ASSERT_EQ(c->send_text(b->id, "to b"), DP_OK);
    ASSERT_TRUE(b->wait_for([&](auto&) { return b->lines_from(c->id).size() >= 2; }));
    EXPECT_EQ(c->lines_from(b->id), std::vector<std::string>{"to c"});
    EXPECT_EQ(b->lines_from(c->id), (std::vector<std::string>{"early", "to b"}));
}

TEST_F(SessionTest, AFullSessionRefusesAtOnce) {
    auto a = host(50);
    std::vector<std::unique_ptr<Peer>> others;
    for (int i = 1; i < 50; ++i) others.push_back(join(*a));
    std::vector<Dpid> ids{a->id};
    for (const auto& p : others) ids.push_back(p->id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
    EXPECT_NE(ids.front(), 0u);  // 0 is the system sender

    // A refusal, not a time-out: the host answers that it is full.
    auto late = make();
    EXPECT_EQ(late->open(desc_of(*a), DPOPEN_JOIN), DPERR_CANTADDPLAYER);
    size_t listed = 0;
    ASSERT_EQ(others.back()->engine->enum_players(
                  [&](Dpid, const std::string&) {
                      ++listed;
                      return true;
                  },
                  0),
              DP_OK);
    EXPECT_EQ(listed, 50u);

    // The last player hears the host and everyone else. A line to all goes to the players its
    // sender knows: the first player sends once the host's word of the last one has reached it.
    auto& last = *others.back();
    auto& first = *others.front();
    ASSERT_EQ(a->send_text(DPID_ALLPLAYERS, "from host"), DP_OK);
    ASSERT_TRUE(first.wait_for(
        [&](auto&) { return first.count_system(DPSYS_CREATEPLAYERORGROUP, last.id) == 1; }));
    ASSERT_EQ(first.send_text(DPID_ALLPLAYERS, "from first"), DP_OK);
    EXPECT_TRUE(last.wait_for([&](auto&) {
        return !last.lines_from(a->id).empty() && !last.lines_from(first.id).empty();
    }));
    EXPECT_EQ(last.lines_from(a->id), std::vector<std::string>{"from host"});
    EXPECT_EQ(last.lines_from(first.id), std::vector<std::string>{"from first"});
}

TEST_F(SessionTest, JoiningASessionThatIsGoneFails) {
    auto a = host();
    SessionDesc d = desc_of(*a);
    SessionDesc other_instance = d;
    other_instance.instance = Guid::random();
    auto e = make();
    EXPECT_EQ(e->open(other_instance, DPOPEN_JOIN), DPERR_NOSESSIONS);
    // A host that takes the connection but never answers: the join gives up after its own
    // time-out, or the silent link's keep-alive ends it first (both take 2 s); either way it
    // fails.
    asio::io_context io;
    asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
    SessionDesc mute = d;
    mute.host_port = silent.local_endpoint().port();
    const HResult r = make()->open(mute, DPOPEN_JOIN);
    EXPECT_TRUE(r == DPERR_TIMEOUT || r == DPERR_NOSESSIONS) << std::hex << r;

    a->engine->close();
    auto f = make();
    EXPECT_TRUE(failed(f->open(d, DPOPEN_JOIN)));
    // Not left half-open: creating a session still works.
    SessionDesc mine;
    mine.application = kTestApplication;
    EXPECT_EQ(f->open(mine, DPOPEN_CREATE), DP_OK);
}

TEST_F(SessionTest, SystemMessagesOnJoinLeaveAndHostChange) {
    auto a = host();
    auto b = join(*a);
    auto c = join(*a);
    ASSERT_TRUE(
        b->wait_for([&](auto&) { return b->count_system(DPSYS_CREATEPLAYERORGROUP, c->id) == 1; }));
    ASSERT_TRUE(
        a->wait_for([&](auto&) { return a->count_system(DPSYS_CREATEPLAYERORGROUP) == 2; }));
    // The full mesh is up: a player still linking to the others when the host goes is dropped
    // by the new host, which cannot reach it.
    meshed({a.get(), b.get(), c.get()});
    EXPECT_EQ(a->count_system(DPSYS_CREATEPLAYERORGROUP, b->id), 1u);
    EXPECT_EQ(c->count_system(DPSYS_CREATEPLAYERORGROUP),
              0u);  // none about itself or those before it

    // The host leaves: everyone gets its destroy at once, and only the oldest the host message.
    const Dpid a_id = a->id;
    a->engine->close();
    a.reset();
    for (Peer* p : {b.get(), c.get()})
        ASSERT_TRUE(p->wait_for([&](auto&) {
            return p->count_system(DPSYS_DESTROYPLAYERORGROUP) == 1;
        })) << (p == b.get() ? "b" : "c")
            << " got " << p->count_system(DPSYS_DESTROYPLAYERORGROUP) << " destroy messages, "
            << p->count_system(DPSYS_DESTROYPLAYERORGROUP, a_id) << " of them for the host";
    ASSERT_TRUE(b->wait_for([&](auto&) { return b->count_system(DPSYS_HOST) == 1; }));
    const auto& host_msg = *std::find_if(b->got.begin(), b->got.end(), [](const Received& m) {
        return m.from == 0 && m.word(0) == DPSYS_HOST;
    });
    EXPECT_EQ(host_msg.data.size(), 4u);
    EXPECT_TRUE(b->engine->is_host());
    EXPECT_FALSE(c->engine->is_host());

    // The session outlives its host: the new host answers searches and admits players.
    auto d = std::make_unique<Peer>();
    d->engine = make();
    auto found = search(*d->engine, 500);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].current_players, 2u);
    ASSERT_EQ(d->engine->open(found[0], DPOPEN_JOIN), DP_OK);
    ASSERT_EQ(d->engine->create_player(&d->id, "player", d->event, nullptr, 0, 0), DP_OK);
    for (Peer* p : {b.get(), c.get()})
        ASSERT_TRUE(p->wait_for(
            [&](auto&) { return p->count_system(DPSYS_CREATEPLAYERORGROUP, d->id) == 1; }));
    settle(*d, {b.get(), c.get()});
    settle(*c, {b.get(), d.get()});

    // A player leaves: exactly one destroy each, though both the leaver and the host tell.
    c->engine->destroy_player(c->id);
    for (Peer* p : {b.get(), d.get()})
        ASSERT_TRUE(p->wait_for(
            [&](auto&) { return p->count_system(DPSYS_DESTROYPLAYERORGROUP, c->id) == 1; }));
    settle(*b, {d.get()});
    EXPECT_EQ(d->count_system(DPSYS_DESTROYPLAYERORGROUP, c->id), 1u);
    EXPECT_EQ(d->count_system(DPSYS_HOST), 0u);
    EXPECT_EQ(b->count_system(DPSYS_HOST), 1u);
}

}  // namespace
}  // namespace net::testing
