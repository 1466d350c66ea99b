// Sessions of several engines in one process: search, join, send and receive, leave.
#include <algorithm>

#include "net_fixture.h"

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
    ASSERT_TRUE(a->wait_for([&](auto&) { return a->count_system(DPSYS_CREATEPLAYERORGROUP, b->id) == 1; }));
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
    ASSERT_EQ(b->engine->enum_players([&](Dpid id, const std::string&) { listed.push_back(id); return true; }, 0), DP_OK);
    EXPECT_EQ(listed, (std::vector<Dpid>{a->id, b->id}));
}

}  // namespace
}  // namespace net::testing
