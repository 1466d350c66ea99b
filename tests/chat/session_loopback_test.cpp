// Real sessions between ChatSessions in one process, over the engine's "this computer"
// provider.
#include <gtest/gtest.h>

#include "loopback_party.h"
#include "packets.h"

namespace {

using Line = RecordingEvents::Line;

// A party that calls itself Raw.
std::vector<uint8_t> raw_packet(int32_t kind, const std::string& msg, int32_t id, int32_t color,
                                int32_t color_ok) {
    return packet(kind, "Raw", msg, id, color, color_ok);
}

}  // namespace

TEST(SessionLoopback, TwoPartiesCountEachOtherAndChatInTheirColours) {
    Party taro("Taro"), hanako("Hanako");
    // The place must be up before Hanako joins, because join looks for existing places and takes
    // the first. Its creator starts as the host.
    ASSERT_EQ(taro.create(), EndCode::None);
    EXPECT_EQ(taro.session.count(), 1);
    EXPECT_EQ(taro.session.host(), 1);
    ASSERT_EQ(hanako.join(), EndCode::None);
    EXPECT_EQ(hanako.session.count(), 2);
    EXPECT_EQ(hanako.session.host(), 0);
    // Hanako's count is right as soon as join returns, but Taro's changes on his receive thread,
    // so the test waits for the caption event before it reads the count.
    ASSERT_TRUE(taro.events.wait_captions(1));
    EXPECT_EQ(taro.session.count(), 2);

    // Hanako shows Taro's lines once his announcement has reached her; Taro knows her from
    // the join itself. Neither sees its own line come back.
    ASSERT_TRUE(taro.say_until("hi", 13, [&] { return !hanako.events.lines().empty(); }));
    hanako.say("hello", 17);
    ASSERT_TRUE(taro.events.wait_lines(1));
    // say_until may have sent "hi" more than once, so only Hanako's first line is compared. Taro's
    // list is compared whole, which also shows that his own lines did not come back.
    EXPECT_EQ(hanako.events.lines()[0], (Line{"Taro >hi", 13}));
    EXPECT_EQ(taro.events.lines(), (std::vector<Line>{{"Hanako >hello", 17}}));

    hanako.session.leave();
    // The wait is for two captions because the join already counted as the first.
    ASSERT_TRUE(taro.events.wait_captions(2));
    EXPECT_EQ(taro.session.count(), 1);
}

TEST(SessionLoopback, LineBeforeTheAnnouncementIsDroppedAndColourNeedsColorOk) {
    // A bare engine hosts the place and speaks before it announces itself.
    auto raw = loopback_engine();
    std::vector<net::Provider> providers;
    ASSERT_FALSE(net::failed(raw->enum_connections([&](const net::Provider& p) {
        providers.push_back(p);
        return true;
    })));
    ASSERT_FALSE(net::failed(raw->initialize_connection(
        providers[static_cast<std::size_t>(local_provider(providers))].connection, 0)));
    net::SessionDesc desc;
    desc.flags = 68;
    desc.application = kQuilloApplication;
    desc.max_players = 50;
    desc.name = "Quillo:Ver1.2";
    ASSERT_FALSE(net::failed(raw->open(desc, net::DPOPEN_CREATE)));
    auto raw_event = std::make_shared<net::AutoResetEvent>();
    net::Dpid raw_id = 0;
    ASSERT_FALSE(net::failed(raw->create_player(&raw_id, "player", raw_event, nullptr, 0, 0)));

    Party jiro("Jiro");
    ASSERT_EQ(jiro.join(), EndCode::None);
    EXPECT_EQ(jiro.session.count(), 2);

    const auto id = static_cast<int32_t>(raw_id);
    for (const auto& p :
         {raw_packet(kChatLine, "Raw >too early", 0, 13, kColorOk),
          raw_packet(kAnnouncement, "", id, 0, 0), raw_packet(kChatLine, "Raw >black", 0, 13, 99),
          raw_packet(kPlainLine, "Raw >plain", 0, 13, kColorOk),
          raw_packet(kChatLine, "Raw >red", 0, 13, kColorOk),
          // A line in another's name (ボブ, in CP932) shows under the sender's own.
          raw_packet(kChatLine, "\x83\x7b\x83\x75 >forged", 0, 13, kColorOk)})
        ASSERT_FALSE(net::failed(raw->send(raw_id, net::DPID_ALLPLAYERS, 0, p.data(), 308)));
    ASSERT_TRUE(jiro.events.wait_lines(4));
    EXPECT_EQ(jiro.events.lines(),
              (std::vector<Line>{
                  {"Raw >black", 0}, {"Raw >plain", 0}, {"Raw >red", 13}, {"Raw >forged", 13}}));

    // Jiro's own line reaches the bare engine as a 308-byte chat record.
    jiro.say("yo", 6);
    ASSERT_TRUE(raw_event->wait_for(std::chrono::seconds(20)));
    std::vector<uint8_t> buf(1024);
    net::HResult r = net::DPERR_NOMESSAGES;
    K_Players got;
    ASSERT_TRUE(eventually([&] {
        net::Dpid from = 0, to = 0;
        uint32_t size = static_cast<uint32_t>(buf.size());
        r = raw->receive(&from, &to, net::DPRECEIVE_ALL, buf.data(), &size);
        if (net::failed(r) || from == net::DPID_SYSMSG) return false;
        auto p = K_Players::decode(buf.data(), size);
        if (!p || p->kind != kChatLine) return false;
        got = *p;
        return true;
    }));
    EXPECT_EQ(got.msg, "Jiro >yo");
    EXPECT_EQ(got.name, "Jiro");
    EXPECT_EQ(got.color, 6);
    EXPECT_EQ(got.color_ok, kColorOk);
}

TEST(SessionLoopback, ThreeCountUpAndDownAndTheHostMovesToOneSurvivor) {
    Party a("A"), b("B"), c("C");
    ASSERT_EQ(a.create(), EndCode::None);
    ASSERT_EQ(b.join(), EndCode::None);
    // Counts are polled here instead of captions. C joins only after A has noticed B, which fixes
    // the order of arrival that the host check below relies on.
    ASSERT_TRUE(eventually([&] { return a.session.count() == 2; }));
    ASSERT_EQ(c.join(), EndCode::None);
    EXPECT_EQ(c.session.count(), 3);
    ASSERT_TRUE(eventually([&] { return a.session.count() == 3 && b.session.count() == 3; }));

    // Everyone knows everyone: each line reaches both others, never its sender.
    c.say("from C", 1);
    // C speaks once, without repeats, because A and B were there when it joined. B must repeat its
    // line, since its announcement may not have reached C yet.
    ASSERT_TRUE(a.events.wait_lines(1));
    ASSERT_TRUE(b.events.wait_lines(1));
    ASSERT_TRUE(b.say_until("from B", 2, [&] { return !c.events.lines().empty(); }));
    EXPECT_EQ(c.events.lines()[0], (Line{"B >from B", 2}));
    ASSERT_TRUE(a.events.wait_lines(2));
    // Both others had C's line before B spoke, so the order at A is certain. Repeats of "from B"
    // may follow, so only the first two entries are compared; B's own list must hold C's line
    // alone.
    EXPECT_EQ(a.events.lines()[0], (Line{"C >from C", 1}));
    EXPECT_EQ(a.events.lines()[1], (Line{"B >from B", 2}));
    EXPECT_EQ(b.events.lines(), (std::vector<Line>{{"C >from C", 1}}));

    a.session.leave();
    ASSERT_TRUE(eventually([&] { return b.session.count() == 2 && c.session.count() == 2; }));
    // The sum is 1 only when exactly one survivor is host. It is polled separately, as the new
    // role need not arrive together with the lower count.
    ASSERT_TRUE(eventually([&] { return b.session.host() + c.session.host() == 1; }));
    EXPECT_EQ(b.session.host(), 1);  // the oldest survivor

    // The place lives on after its host.
    const auto before = b.events.lines().size();
    c.say("still here", 5);
    // One more than the earlier size makes the wait end on the new line and not on one already
    // recorded.
    ASSERT_TRUE(b.events.wait_lines(before + 1));
    EXPECT_EQ(b.events.lines().back(), (Line{"C >still here", 5}));
}
