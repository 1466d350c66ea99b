// The session core's frames: every kind survives a round trip, and crafted bodies are refused
// without reading past their end.
#include "net/session/frames.h"

#include <gtest/gtest.h>

#include "net/session/core.h"

namespace net::session {
namespace {

Member member(PlayerId id, uint64_t order, std::string name = "p") {
    Member m;
    m.id = id;
    m.order = order;
    m.name = std::move(name);
    m.address = {"10.0.0." + std::to_string(id % 250), 24713};
    m.token.fill(static_cast<uint8_t>(id));
    return m;
}

// Nothing is sorted or checked here: the host need not be among the members and the list may be
// empty. The refusal tests depend on that to build views that decode must turn down.
View view_of(std::vector<Member> members, PlayerId host, uint64_t number = 7) {
    View v;
    v.id = {number, host};
    v.members = std::move(members);
    return v;
}

// The members of this view have ids 5, 9, 3 but orders 1, 2, 3, so the round trip also shows that
// a view is sorted by order and not by id. The two relays still carry whole inner frames, so the
// list has to go through fix_relays before it is encoded.
std::vector<Message> every_kind() {
    View v = view_of({member(5, 1), member(9, 2), member(3, 3)}, 5);
    HelloMsg hello;
    hello.id = 9;
    hello.to = 5;
    hello.proof.fill(0xAB);
    return {JoinMsg{kProtocolVersion, {}, {}, 24714},
            JoinOkMsg{0x44, 50, 3, "Quillo:Ver1.2"},
            RefusedMsg{RefuseReason::version},
            PlayerRequestMsg{"player"},
            PlayerOkMsg{77, 4, {}},
            hello,
            DataMsg{0, {7, 5}, 12, 9, {1, 2, 3}},
            LeaveMsg{},
            PingMsg{{7, 5}, 11, 1500},
            RelayMsg{false, 9, Kind::data, encode(DataMsg{0, {7, 5}, 1, 0, {9}})},
            RelayMsg{true, 3, Kind::ping, encode(PingMsg{{7, 5}, 2})},
            ProposeMsg{v},
            AckMsg{{7, 5}, false, 9},
            InstallMsg{{7, 5}},
            InfoMsg{v},
            DialMsg{9},
            MeetMsg{kProtocolVersion, {}, v}};
}

// A relay's payload is its inner frame without the type byte.
std::vector<Message> fix_relays(std::vector<Message> ms) {
    // Run this just once on a list: a second pass would take off the first byte of the real
    // payload. Messages of other kinds pass through unchanged.
    for (auto& m : ms)
        if (auto* r = std::get_if<RelayMsg>(&m)) r->payload.erase(r->payload.begin());
    return ms;
}

TEST(SessionFrames, EveryKindSurvivesARoundTripAndEveryCutIsRefused) {
    for (const auto& m : fix_relays(every_kind())) {
        auto body = encode(m);
        auto back = decode(body);
        ASSERT_TRUE(back) << "kind " << int(body[0]);
        // The comparison is between encoded bytes, so a field that decode dropped or changed shows
        // up as soon as it is encoded again.
        EXPECT_EQ(encode(*back), body) << "kind " << int(body[0]);
        EXPECT_EQ(kind_of(*back), kind_of(m));
        // Cut anywhere, a frame is refused, except where its last field is the payload.
        bool open_ended = std::holds_alternative<DataMsg>(m) || std::holds_alternative<RelayMsg>(m);
        // Each proper prefix is tried, from no bytes to all but the last. For the open-ended kinds
        // a shorter payload can still be a valid frame, so no result is asserted for their cuts.
        for (size_t n = 0; n < body.size(); ++n) {
            auto cut = std::span(body).first(n);
            if (!open_ended) {
                EXPECT_FALSE(decode(cut)) << "kind " << int(body[0]) << " cut " << n;
            }
        }
        // A frame of fixed shape must use up its whole body, so one spare zero byte is enough to
        // refuse it. In an open-ended frame that byte would just be more payload.
        if (!open_ended) {
            auto longer = body;
            longer.push_back(0);
            EXPECT_FALSE(decode(longer)) << "kind " << int(body[0]) << " with a byte more";
        }
    }
}

TEST(SessionFrames, CraftedBodiesAreRefused) {
    auto propose = [](View v) { return encode(ProposeMsg{std::move(v)}); };
    std::vector<Member> many;
    // Ids and orders both run from 1 to 51, so these members are in order and distinct. The list
    // and its copy without the last member differ only in size, which puts the limit of fifty to
    // the test from both sides.
    for (PlayerId i = 1; i <= 51; ++i) many.push_back(member(i, i));
    std::vector<Member> fifty(many.begin(), many.end() - 1);
    auto data = encode(DataMsg{0, {1, 1}, 1, 0, {1}});
    // The first two fields stay fixed, so the inner kind and its payload alone decide whether such
    // a relay is accepted.
    auto relay_of = [](Kind inner, std::vector<uint8_t> payload) {
        RelayMsg r{false, 4, inner, std::move(payload)};
        return encode(r);
    };
    // A valid frame is encoded first and then one byte is overwritten, because encode has no way
    // to write a type that does not exist.
    std::vector<uint8_t> wrong_type = encode(LeaveMsg{});
    wrong_type[0] = 200;
    // The reason sits right behind the type byte. Patching it there gives values outside the enum,
    // such as 0 and 5, while the rest of the frame stays valid.
    auto refused_reason = [](uint32_t reason) {
        auto b = encode(RefusedMsg{RefuseReason::full});
        b[1] = static_cast<uint8_t>(reason);
        return b;
    };
    // Byte 0 is the type and bytes 1 to 12 hold the view id, which puts the ok byte at index 13. A
    // change to the layout of the view id moves this index.
    auto ack = encode(AckMsg{{1, 1}, true, 0});
    ack[13] = 2;  // the ok byte is 0 or 1
    auto long_name = encode(PlayerRequestMsg{std::string(kMaxNameBytes, 'x')});
    auto too_long_name = encode(PlayerRequestMsg{std::string(kMaxNameBytes + 1, 'x')});
    // The payload alone already has kMaxBodyBytes bytes, so with its header the body is over the
    // limit.
    auto huge = encode(DataMsg{0, {1, 1}, 1, 0, std::vector<uint8_t>(kMaxBodyBytes, 1)});
    struct Case {
        const char* what;
        std::vector<uint8_t> body;
        bool ok;
    };
    // Most rows differ from a valid frame in one respect, and the rows marked true are the valid
    // neighbours. They show that a refusal comes from the changed part and not from the way the
    // frame was built.
    const Case cases[] = {
        {"empty", {}, false},
        {"unknown type", wrong_type, false},
        {"type 0", {0}, false},
        {"a view of none", propose(view_of({}, 1)), false},
        {"a view of fifty", propose(view_of(fifty, 1)), true},
        {"a view of fifty-one", propose(view_of(many, 1)), false},
        {"a host not in its view", propose(view_of({member(1, 1), member(2, 2)}, 3)), false},
        {"host 0", propose(view_of({member(1, 1)}, 0)), false},
        {"a member 0", propose(view_of({member(0, 1), member(2, 2)}, 2)), false},
        {"members out of order", propose(view_of({member(2, 2), member(1, 1)}, 1)), false},
        {"one id twice", propose(view_of({member(1, 1), member(1, 2)}, 1)), false},
        {"an info like a propose", encode(InfoMsg{view_of({member(1, 1)}, 1)}), true},
        {"data with sequence 0", encode(DataMsg{0, {1, 1}, 0, 0, {1}}), false},
        {"data after itself", encode(DataMsg{0, {1, 1}, 5, 5, {1}}), false},
        {"data without payload", encode(DataMsg{0, {1, 1}, 1, 0, {}}), false},
        {"data cut in its header", std::vector<uint8_t>(data.begin(), data.begin() + 20), false},
        {"a relay of a relay",
         relay_of(Kind::relay, std::vector<uint8_t>(data.begin() + 1, data.end())), false},
        {"a relay of a propose", relay_of(Kind::propose, {}), false},
        {"a relay of bad data", relay_of(Kind::data, {1, 2, 3}), false},
        {"a relay of good data",
         relay_of(Kind::data, std::vector<uint8_t>(data.begin() + 1, data.end())), true},
        {"a relay to player 0",
         encode(RelayMsg{false, 0, Kind::data, std::vector<uint8_t>(data.begin() + 1, data.end())}),
         false},
        {"refused for reason 0", refused_reason(0), false},
        {"refused for reason 5", refused_reason(5), false},
        {"an ack that is neither", ack, false},
        {"a name at the limit", long_name, true},
        {"a name past the limit", too_long_name, false},
        {"a body past the limit", huge, false},
        {"player ok for player 0", encode(PlayerOkMsg{0, 1, {}}), false},
        {"hello from player 0", encode(HelloMsg{kProtocolVersion, {}, 0, 5, {}}), false},
        {"hello to player 0", encode(HelloMsg{kProtocolVersion, {}, 5, 0, {}}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.body).has_value(), c.ok) << c.what;
}

// A member count byte that promises more than the body holds is refused, not trusted.
TEST(SessionFrames, AViewCountPastTheBodyIsRefusedAtEveryValue) {
    // With one member the count byte is at index 13, behind the type byte and the twelve bytes of
    // the view id.
    auto body = encode(InfoMsg{view_of({member(1, 1)}, 1)});
    for (int n = 0; n < 256; ++n) {
        body[13] = static_cast<uint8_t>(n);
        // Only a count of 1 fits the bytes that follow. A count of 0 leaves a member's bytes over,
        // and 2 or more asks for members that are not there.
        EXPECT_EQ(decode(body).has_value(), n == 1) << n;
    }
}

}  // namespace
}  // namespace net::session

namespace net::session {
namespace {

// Gives the core repeatable values in place of chance, so each case runs the same way every time.
class FixedEnv : public Env {
  public:
    // The counter goes up before it is multiplied, so the first value is not 0. The product wraps
    // at 64 bits, and as the factor is odd, no value repeats before the counter itself wraps.
    uint64_t random() override { return ++n_ * 0x9E3779B97F4A7C15ull; }
    // Token and key are repeated to the length of the proof and combined by XOR. An empty key
    // counts as zeros, which also avoids a remainder by zero, so the proof is then the repeated
    // token.
    HelloProof prove(const Token& token, std::span<const uint8_t> key) override {
        HelloProof p{};
        for (size_t i = 0; i < p.size(); ++i)
            p[i] = static_cast<uint8_t>(token[i % token.size()] ^
                                        (key.empty() ? 0 : key[i % key.size()]));
        return p;
    }

  private:
    uint64_t n_ = 0;
};

// A host with its player, and one accepted link on which hostile bodies arrive: each is
// refused by closing that link alone, and the host's view stays as it was.
TEST(SessionCore, AHostileFirstFrameClosesItsLinkAndNothingElse) {
    HelloMsg stranger;
    stranger.id = 77;
    stranger.to = 1;
    DataMsg early{0, {1, 1}, 1, 0, {1}};
    const std::pair<const char*, std::vector<uint8_t>> cases[] = {
        {"garbage", {0xFF, 1, 2, 3}},
        {"empty", {}},
        {"data before any hello", encode(early)},
        {"a proposal before any hello", encode(ProposeMsg{view_of({member(9, 1)}, 9)})},
        {"a hello for another player", encode(stranger)},
        {"a join of another version", encode(JoinMsg{1, {}, {}, 0})},
    };
    for (const auto& [what, body] : cases) {
        // Each case gets its own environment and core, so a link closed in one cannot affect the
        // next.
        FixedEnv env;
        Core core(env);
        Time t0{std::chrono::seconds(100)};
        SessionInfo info;
        core.open_create(t0, info, 24713);
        core.create_player(t0, "host");
        View before = core.view();
        // What creating the place and its player queued is taken out first, so the loop after the
        // frame sees only what the link and its frame caused.
        while (core.poll()) {
        }
        LinkId l = core.accepted(t0, Address{"10.0.0.9", 5000});
        std::array<uint8_t, 4> own{1, 2, 3, 4}, peer{5, 6, 7, 8};
        core.link_up(t0, l, own, peer);
        core.frame(t0, l, body);
        bool closed = false;
        // The queue is read to its end, and only a Close for this very link counts.
        while (auto o = core.poll())
            if (auto* c = std::get_if<Close>(&*o)) closed |= c->link == l;
        EXPECT_TRUE(closed) << what;
        EXPECT_EQ(core.view(), before) << what;
        EXPECT_TRUE(core.open()) << what;
    }
}

}  // namespace
}  // namespace net::session
