// What a hostile or broken peer can do: forged hellos, bad frames, a peer that never reads.
#include <atomic>
#include <thread>

#include "tests/support/net_fixture.h"

namespace net::testing {
namespace {

using SecurityTest = NetTest;

TEST_F(SecurityTest, OnlyTheHostsTokenAdmitsAPlayerAndOnlyAsItself) {
    auto a = host();
    auto b = join(*a);
    RawClient rogue_at_host(a->engine->listen_port());
    auto me = raw_player(rogue_at_host, *a->engine);
    ASSERT_TRUE(me);
    ASSERT_TRUE(b->wait_for(
        [&](auto&) { return b->count_system(DPSYS_CREATEPLAYERORGROUP, me->id) == 1; }));
    const Guid instance = a->engine->session_instance();
    const Token mine = pair_secret(me->token, b->id);  // what my hello to b proves
    Token wrong = me->token;
    wrong[0] ^= 1;
    // The key of another link: what someone in the middle, who made this link's keys himself,
    // has of the hello he passes on.
    const RecordStream other_link(kMaxFrameBytes);
    struct Case {
        const char* what;
        Guid instance;
        PlayerId id;
        Token secret;
        bool for_this_link = true;
    } refused[] = {
        {"wrong token", instance, me->id, pair_secret(wrong, b->id)},
        {"the token itself", instance, me->id, me->token},
        {"the secret of another pair", instance, me->id, pair_secret(me->token, a->id)},
        {"another player's id with my secret", instance, a->id, mine},
        {"the receiver's own id", instance, b->id, mine},
        {"another session", Guid::random(), me->id, mine},
        {"proven for another link", instance, me->id, mine, false},
    };
    for (const auto& c : refused) {
        RawClient raw(b->engine->listen_port());
        if (c.for_this_link)
            raw.send_hello(c.instance, c.id, c.secret);
        else
            raw.send(
                FrameType::hello,
                encode(HelloMsg{c.instance, c.id, hello_proof(c.secret, other_link.own_key())}));
        raw.send_bytes(encode_data_frame(0, std::vector<uint8_t>{'x'}));
        EXPECT_TRUE(raw.closed_by_engine()) << c.what;
    }
    EXPECT_EQ(b->engine->stats().refused_hellos, std::size(refused));

    // The right token admits it, and what it sends carries its own id.
    RawClient raw(b->engine->listen_port());
    raw.send_hello(instance, me->id, mine);
    raw.send_bytes(encode_data_frame(0, std::vector<uint8_t>{'h', 'i'}));
    ASSERT_TRUE(b->wait_for([&](auto&) { return b->lines_from(me->id).size() == 1; }));
    EXPECT_TRUE(b->lines_from(a->id).empty());
    // Its token is spent: a second connection as the same player is refused.
    RawClient again(b->engine->listen_port());
    again.send_hello(instance, me->id, mine);
    EXPECT_TRUE(again.closed_by_engine());
}

// An older player learns of a newcomer from the host: enough to check the newcomer's hello to
// it, never enough to make one as the newcomer to another player.
TEST_F(SecurityTest, AnOlderPlayerCannotSayHelloAsANewcomer) {
    auto a = host();
    auto c = join(*a);
    RawClient older(a->engine->listen_port());
    auto rogue = raw_player(older, *a->engine);
    ASSERT_TRUE(rogue);
    RawClient newcomer_at_host(a->engine->listen_port(), "127.0.0.2");
    auto newcomer = raw_player(newcomer_at_host, *a->engine);
    ASSERT_TRUE(newcomer);
    std::optional<IntroduceMsg> intro;
    while (!intro || intro->player.id != newcomer->id) {
        auto frame = older.read();
        ASSERT_TRUE(frame);
        if (frame->type == FrameType::introduce) intro = decode_introduce(frame->payload);
    }
    ASSERT_TRUE(c->wait_for(
        [&](auto&) { return c->count_system(DPSYS_CREATEPLAYERORGROUP, newcomer->id) == 1; }));
    const Guid instance = a->engine->session_instance();

    RawClient forged(c->engine->listen_port());
    forged.send_hello(instance, newcomer->id, intro->token);
    forged.send_bytes(encode_data_frame(0, std::vector<uint8_t>{'f', 'o', 'r', 'g', 'e', 'd'}));
    EXPECT_TRUE(forged.closed_by_engine());

    // The newcomer's own hello is still taken, and only its own lines show as its.
    RawClient real(c->engine->listen_port(), "127.0.0.2");
    real.send_hello(instance, newcomer->id, pair_secret(newcomer->token, c->id));
    real.send_bytes(encode_data_frame(0, std::vector<uint8_t>{'r', 'e', 'a', 'l'}));
    ASSERT_TRUE(c->wait_for([&](auto&) { return !c->lines_from(newcomer->id).empty(); }));
    settle(*a, {c.get()});
    EXPECT_EQ(c->lines_from(newcomer->id), std::vector<std::string>{"real"});
}

TEST_F(SecurityTest, AnEmptyMessageIsNeverQueuedAndHoldsNothingBack) {
    auto a = host();
    RawClient rogue(a->engine->listen_port());
    auto me = raw_player(rogue, *a->engine);
    ASSERT_TRUE(me);
    rogue.send_bytes(encode_data_frame(0, std::vector<uint8_t>{}));
    rogue.send_bytes(encode_data_frame(a->id, std::vector<uint8_t>{}));
    // Goes last on the same stream, so once it has arrived the two empty frames before it, one to
    // everyone and one to the host's player, have been dealt with.
    rogue.send_bytes(encode_data_frame(0, std::vector<uint8_t>{'h', 'i'}));
    ASSERT_TRUE(a->wait_for([&](auto&) { return a->lines_from(me->id).size() == 1; }));
    EXPECT_EQ(a->lines_from(me->id), std::vector<std::string>{"hi"});
}

TEST_F(SecurityTest, AFrameCutShortBehindARefusalOrALeaveIsReadNoFurther) {
    auto a = host();
    auto b = join(*a);
    // The header of a 64 KiB frame, in the same segment as the frame that ends the link.
    const auto big = encode_data_frame(0, std::vector<uint8_t>(kMaxFrameBytes - 5, 'x'));
    // Just the length prefix: it announces a body that is not sent, so an engine that went on
    // reading after the last valid frame would wait for bytes that do not come.
    const std::vector<uint8_t> cut(big.begin(), big.begin() + kFrameLengthBytes);
    auto with_cut = [&](std::vector<uint8_t> frame) {
        frame.insert(frame.end(), cut.begin(), cut.end());
        return frame;
    };
    for (int i = 0; i < 5; ++i) {
        RawClient wrong(a->engine->listen_port());
        // The application is right and the session instance random, which is what gets the join
        // refused.
        wrong.send_bytes(with_cut(
            encode_frame(FrameType::join, encode(JoinMsg{kTestApplication, Guid::random(), 1}))));
        // The reply is read before the close is checked: the refusal must still reach the peer
        // although unread bytes may follow its join.
        auto reply = wrong.read();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->type, FrameType::refused);
        EXPECT_TRUE(wrong.closed_by_engine());

        RawClient leaving(a->engine->listen_port());
        auto me = raw_player(leaving, *a->engine);
        ASSERT_TRUE(me);
        leaving.send_bytes(with_cut(encode_frame(FrameType::leave, {})));
        EXPECT_TRUE(leaving.closed_by_engine());
    }
    // After ten links ended this way, b's older link to the same engine must still carry a
    // message.
    ASSERT_EQ(b->send_text(DPID_ALLPLAYERS, "still here"), DP_OK);
    ASSERT_TRUE(a->wait_for([&](auto&) { return a->lines_from(b->id).size() == 1; }));
}

TEST_F(SecurityTest, AHelloNobodyVouchesForIsDroppedAfterItsTimeOut) {
    auto a = host();
    auto b = join(*a);
    RawClient raw(b->engine->listen_port());
    raw.send_hello(a->engine->session_instance(), 777, {});
    EXPECT_TRUE(raw.closed_by_engine(std::chrono::seconds(20)));
    EXPECT_EQ(b->engine->stats().refused_hellos, 1u);
}

TEST_F(SecurityTest, BadFramesCloseTheLinkAndAreCounted) {
    auto a = host();
    auto b = join(*a);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        uint64_t EngineStats::*counter;
    } cases[] = {
        {"length above the limit", {0xFF, 0xFF, 0xFF, 0x7F, 8}, &EngineStats::oversized_frames},
        {"length one past the limit", {0x01, 0x00, 0x01, 0x00}, &EngineStats::oversized_frames},
        {"zero length", {0, 0, 0, 0}, &EngineStats::oversized_frames},
        {"unknown type", {1, 0, 0, 0, 0x7F}, &EngineStats::malformed_frames},
        {"truncated join", {3, 0, 0, 0, 1, 2, 3}, &EngineStats::malformed_frames},
        {"ping with a payload", {2, 0, 0, 0, 11, 0}, &EngineStats::malformed_frames},
        {"data before any hello", encode_data_frame(0, std::vector<uint8_t>{'x'}),
         &EngineStats::unexpected_frames},
        {"a player request before joining",
         encode_frame(FrameType::player_request, encode(PlayerRequestMsg{"p"})),
         &EngineStats::unexpected_frames},
    };
    for (const auto& c : cases) {
        auto before = a->engine->stats().*c.counter;
        RawClient raw(a->engine->listen_port());
        raw.send_bytes(c.bytes);
        EXPECT_TRUE(raw.closed_by_engine()) << c.what;
        EXPECT_TRUE(eventually([&] { return a->engine->stats().*c.counter == before + 1; }))
            << c.what;
    }
    // A player that sends a frame only the host may send is cut off too, and reported gone:
    // neither its destroy nor its list of the players puts b out.
    const std::pair<FrameType, std::vector<uint8_t>> host_frames[] = {
        {FrameType::destroy, encode(DestroyMsg{b->id})},
        {FrameType::roster, encode(RosterMsg{{a->id}})},
    };
    for (const auto& [type, payload] : host_frames) {
        RawClient rogue(a->engine->listen_port());
        auto me = raw_player(rogue, *a->engine);
        ASSERT_TRUE(me);
        rogue.send(type, payload);
        EXPECT_TRUE(rogue.closed_by_engine());
        ASSERT_TRUE(a->wait_for(
            [&](auto&) { return a->count_system(DPSYS_DESTROYPLAYERORGROUP, me->id) == 1; }));
        EXPECT_EQ(a->count_system(DPSYS_DESTROYPLAYERORGROUP, b->id), 0u);
    }

    // The session carries on.
    ASSERT_EQ(b->send_text(DPID_ALLPLAYERS, "still here"), DP_OK);
    ASSERT_TRUE(a->wait_for([&](auto&) { return a->lines_from(b->id).size() == 1; }));
}

TEST_F(SecurityTest, APlayerThatDoesNotReadIsDropped) {
    // Set before host() so that the engine is made with it. 256 KiB is 262144 bytes, room for four
    // of the 60000-byte messages below.
    link_queue_ = 256 * 1024;
    auto a = host();
    RawClient sleeper(a->engine->listen_port());
    auto me = raw_player(sleeper, *a->engine);
    ASSERT_TRUE(me);
    ASSERT_TRUE(a->wait_for(
        [&](auto&) { return a->count_system(DPSYS_CREATEPLAYERORGROUP, me->id) == 1; }));
    std::vector<uint8_t> big(60000, 'x');
    // The socket buffers take some megabytes first; the bounded queue then gives up on it.
    for (int i = 0; i < 2000 && a->engine->stats().overflows == 0; ++i) {
        // The sender must get DP_OK even while the sleeper's queue fills up; a stuck receiver is
        // not the sender's error. At most 2000 sends, 120 MB, so a missing overflow ends in a
        // failed check and not in an endless loop.
        ASSERT_EQ(a->engine->send(a->id, DPID_ALLPLAYERS, 0, big.data(), uint32_t(big.size())),
                  DP_OK);
        // A pause after every 20th send, about 1.2 MB, gives the engine time to move data on to
        // the socket.
        if (i % 20 == 19) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(eventually([&] { return a->engine->stats().overflows >= 1; }));
    ASSERT_TRUE(a->wait_for(
        [&](auto&) { return a->count_system(DPSYS_DESTROYPLAYERORGROUP, me->id) == 1; }));
}

// Strangers that join, make a player and vanish: silent past the time-out, ended by a reset
// (a process that dies), or by a leave the reset cuts short; none of them heard by the members,
// or each linked to them and reset there first. However many, they never outnumber the host
// and its members, who keep their session.
TEST_F(SecurityTest, StrangersThatVanishNeverCostTheHostItsSession) {
    constexpr int kAtOnce = 17;
    struct Case {
        const char* what;
        int batches;
        std::chrono::milliseconds wait;  // before they vanish; silent unless linked
        bool leave_first;
        bool linked = false;
    } cases[] = {
        {"17 fall silent", 1, kKeepAliveTimeout + kTickInterval, false},
        {"17 reset at once", 1, {}, false},
        {"3000 leave, then reset", 3000 / kAtOnce, {}, true},
        {"17 linked to the members, then reset", 1, kHelloTimeout + kTickInterval, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto a = host();
        auto b = join(*a);
        auto m = join(*a);
        meshed({a.get(), b.get(), m.get()});
        // The host's player waits for its messages throughout, as the chat's receive thread
        // does, and so reads its links itself.
        std::atomic<bool> done = false;
        std::thread receiver(
            [&] { a->wait_for([&](auto&) { return done.load(); }, std::chrono::seconds(120)); });
        // A failed assertion below still ends the receiver before the test goes on.
        struct Joiner {
            std::atomic<bool>& done;
            Peer& a;
            std::thread& t;
            ~Joiner() {
                done = true;
                a.event->set();
                if (t.joinable()) t.join();
            }
        } joiner{done, *a, receiver};
        int made = 0;
        for (int i = 0; i < c.batches; ++i) {
            std::vector<std::unique_ptr<RawClient>> batch, at_members;
            for (int j = 0; j < kAtOnce; ++j, ++made) {
                // Sources spread so that no address runs out of joins.
                const std::string source = "127.0.1." + std::to_string(1 + made % 200);
                batch.push_back(
                    std::make_unique<RawClient>(a->engine->listen_port(), source.c_str()));
                auto me = raw_player(*batch.back(), *a->engine);
                ASSERT_TRUE(me) << made << " made, " << a->engine->stats().refused_joins
                                << " turned away";
                for (Peer* p : {b.get(), m.get()}) {
                    if (!c.linked) continue;
                    ASSERT_TRUE(p->wait_for([&](auto&) {
                        return p->count_system(DPSYS_CREATEPLAYERORGROUP, me->id) == 1;
                    }));
                    auto& raw = at_members.emplace_back(
                        std::make_unique<RawClient>(p->engine->listen_port(), source.c_str()));
                    raw->send_hello(a->engine->session_instance(), me->id,
                                    pair_secret(me->token, p->id));
                    raw->send(FrameType::ping, encode(PingMsg{a->id, {}}));
                }
            }
            // Linked, they go on talking to everyone, past the time the members wait for a
            // newcomer's hello; then the members see their links end before the host's word
            // that the players are gone.
            for (auto end = std::chrono::steady_clock::now() + c.wait;
                 std::chrono::steady_clock::now() < end;) {
                for (auto* links : {&batch, &at_members})
                    for (auto& raw : *links)
                        if (c.linked) raw->send(FrameType::ping, encode(PingMsg{a->id, {}}));
                std::this_thread::sleep_for(kHeartbeatInterval / 3);
            }
            for (auto& raw : at_members) raw->reset();
            if (c.linked) std::this_thread::sleep_for(kTickInterval / 2);
            for (auto& raw : batch) {
                if (c.leave_first) raw->send(FrameType::leave);
                raw->reset();
            }
            // Within the host's budget of key work, which turns away all but a source's first
            // turn beyond it.
            if (c.batches > 1)
                std::this_thread::sleep_for(std::chrono::milliseconds(1000) * 2 * kAtOnce /
                                            kMaxHandshakesPerSecond);
        }
        // Past the time a player dropped for its silence counts against the host.
        std::this_thread::sleep_for(kKeepAliveTimeout + kTickInterval);
        done = true;
        a->event->set();
        receiver.join();
        ASSERT_TRUE(a->engine->is_host());
        ASSERT_EQ(b->send_text(DPID_ALLPLAYERS, "still here"), DP_OK);
        for (Peer* p : {a.get(), m.get()})
            EXPECT_TRUE(p->wait_for([&](auto&) {
                auto lines = p->lines_from(b->id);
                return !lines.empty() && lines.back() == "still here";
            }));
        for (Peer* p : {a.get(), b.get(), m.get()}) {
            p->drain();
            EXPECT_EQ(p->count_system(DPSYS_HOST), 0u);
            for (Peer* q : {a.get(), b.get(), m.get()})
                EXPECT_EQ(p->count_system(DPSYS_DESTROYPLAYERORGROUP, q->id), 0u);
        }
        EXPECT_EQ(search(*make()).size(), 1u);
    }
}

}  // namespace
}  // namespace net::testing
