// Players that cannot link to each other talk through the host.
#include "tests/support/net_fixture.h"

namespace net::testing {
namespace {

using RelayTest = NetTest;

// The next frame the host passes on to `raw`, skipping the others.
std::optional<RelayMsg> next_relayed(RawClient& raw) {
    while (auto f = raw.read()) {
        if (f->type == FrameType::relayed) return decode_relay(f->payload);
    }
    return std::nullopt;
}

std::vector<uint8_t> data_payload(const std::string& text) {
    auto frame = encode_data_frame(
        DPID_ALLPLAYERS, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    return {frame.begin() + kFrameLengthBytes + 1, frame.end()};
}

TEST_F(RelayTest, PlayersWithoutALinkTalkThroughTheHostInOrderAndAsThemselves) {
    auto a = host();
    RawClient unreachable(a->engine->listen_port());
    auto r = raw_player(unreachable, *a->engine);
    ASSERT_TRUE(r);
    auto b = join(*a);  // cannot link to r: what it says to r goes through a

    auto first = next_relayed(unreachable);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->peer, b->id);
    EXPECT_EQ(first->inner, FrameType::ping);  // its first word that way
    std::vector<std::string> sent, got;
    for (int i = 0; i < 50; ++i) {
        sent.push_back("line " + std::to_string(i));
        ASSERT_EQ(b->send_text(DPID_ALLPLAYERS, sent.back()), DP_OK);
    }
    while (got.size() < sent.size()) {
        auto m = next_relayed(unreachable);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->peer, b->id);
        if (m->inner != FrameType::data) continue;
        auto payload = decode_data(m->payload)->payload;
        got.emplace_back(payload.begin(), payload.end());
    }
    EXPECT_EQ(got, sent);

    // The other way: the host names the sender by the link the relay came on.
    unreachable.send(FrameType::relay,
                     encode(RelayMsg{b->id, FrameType::data, data_payload("hi")}));
    ASSERT_TRUE(b->wait_for([&](auto&) { return !b->lines_from(r->id).empty(); }));
    EXPECT_EQ(b->lines_from(r->id), std::vector<std::string>{"hi"});
    EXPECT_TRUE(a->lines_from(r->id).empty());
    EXPECT_GE(a->engine->stats().relayed_frames, sent.size() + 1);
}

TEST_F(RelayTest, AForgedRelayCutsTheLinkAsAnyForgedFrameWould) {
    auto a = host();
    auto b = join(*a);
    struct Case {
        const char* what;
        std::function<std::vector<uint8_t>(PlayerId self)> payload;
        uint64_t EngineStats::*counter;
    } cases[] = {
        {"a host's frame inside",
         [&](PlayerId) {
             return encode(RelayMsg{b->id, FrameType::destroy, encode(DestroyMsg{b->id})});
         },
         &EngineStats::malformed_frames},
        {"to itself",
         [](PlayerId self) {
             return encode(RelayMsg{self, FrameType::data, data_payload("x")});
         },
         &EngineStats::unexpected_frames},
    };
    for (const auto& c : cases) {
        RawClient rogue(a->engine->listen_port());
        auto me = raw_player(rogue, *a->engine);
        ASSERT_TRUE(me) << c.what;
        auto before = a->engine->stats().*c.counter;
        rogue.send(FrameType::relay, c.payload(me->id));
        EXPECT_TRUE(rogue.closed_by_engine()) << c.what;
        EXPECT_EQ(a->engine->stats().*c.counter, before + 1) << c.what;
    }
    // Before it has a player, nobody relays for a connection.
    RawClient stranger(a->engine->listen_port());
    stranger.send(FrameType::join,
                  encode(JoinMsg{kTestApplication, a->engine->session_instance(), 1}));
    ASSERT_TRUE(stranger.read());
    stranger.send(FrameType::relay, encode(RelayMsg{b->id, FrameType::data, data_payload("x")}));
    EXPECT_TRUE(stranger.closed_by_engine());
    settle(*a, {b.get()});
    for (const auto& m : b->got) EXPECT_TRUE(m.from == DPID_SYSMSG || m.from == a->id);
}

}  // namespace
}  // namespace net::testing
