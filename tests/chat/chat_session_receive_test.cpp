// The receive thread and sending against a scripted engine.
#include <gtest/gtest.h>

#include "chat/chat_session.h"
#include "packets.h"
#include "recording_events.h"
#include "tests/support/fake_engine.h"

namespace {

using Line = RecordingEvents::Line;
// Also the id SetUp gives the fake engine, so the session's own player and the expected sender of
// its packets agree.
constexpr net::Dpid kOwn = 0x1234;

// Puts the sender's own id into the packet's id field. The session enters a player from an
// announcement only when that id matches the id the message came from.
std::vector<uint8_t> announcement(net::Dpid id, const std::string& name) {
    return packet(kAnnouncement, name, "", static_cast<int32_t>(id));
}

class SessionReceive : public ::testing::Test {
  protected:
    // Walks the whole road into a chat as creator, in the order the session needs, and starts the
    // receive thread last. Each test thus begins with a count of 1, the own player. The factory
    // holds its own reference to the state, so an engine can use it as long as it lives.
    void SetUp() override {
        state_->own_id = kOwn;
        session_ =
            std::make_unique<ChatSession>([s = state_] { return std::make_unique<FakeEngine>(s); });
        ASSERT_EQ(session_->make_engine(), EndCode::None);
        ASSERT_EQ(session_->init_and_search(1), SearchResult{});
        ASSERT_EQ(session_->create_place(), EndCode::None);
        ASSERT_EQ(session_->create_player("Taro"), EndCode::None);
        ASSERT_EQ(session_->p_alllist(), EndCode::None);
        ASSERT_EQ(session_->start_receive(&events_), EndCode::None);
    }
    // Lets a receive thread that is still held in the warning go on before the session is
    // destroyed. The counter is read after the reset, so it also covers engine calls made during
    // destruction.
    void TearDown() override {
        events_.hold_announce_failed(false);
        session_.reset();
        EXPECT_EQ(state_->engine_calls_after_release, 0);
    }
    // Takes the state's mutex because the receive thread may be emptying the inbox at the same
    // moment.
    std::size_t inbox_size() {
        std::lock_guard lock(state_->m);
        return state_->inbox.size();
    }

    std::shared_ptr<FakeState> state_ = std::make_shared<FakeState>();
    RecordingEvents events_;
    std::unique_ptr<ChatSession> session_;
};

}  // namespace

TEST_F(SessionReceive, LinesShowOnlyFromPlayersThatAnnouncedThemselves) {
    state_->deliver_together({
        {7, packet(kChatLine, "Jiro", "Jiro >too early", 0, 13)},
        {7, packet(kAnnouncement, "Jiro", "", 9)},  // another player's id: not taken
        {7, announcement(7, "Jiro")},
        {7, packet(kChatLine, "Jiro", "Jiro >red", 0, 13)},
        {7, packet(kChatLine, "Jiro", "Jiro >not ok", 0, 13, 99)},
        {7, packet(kPlainLine, "Jiro", "Jiro >plain", 0, 13)},
        {7, packet(3, "Jiro", "unknown kind", 0, 13)},
        {7, std::vector<uint8_t>(307, 0)},  // malformed: dropped, the drain goes on
        {7, {}},                            // empty: taken and dropped all the same
        {9, packet(kChatLine, "Saburo", "Saburo >spoofed", 0, 1)},
        {7, packet(kChatLine, "Jiro", "Jiro >last", 0, 17)},
    });
    ASSERT_TRUE(events_.wait_lines(4));
    EXPECT_TRUE(eventually([&] { return inbox_size() == 0; }));
    EXPECT_EQ(events_.lines(),
              (std::vector<Line>{
                  {"Jiro >red", 13}, {"Jiro >not ok", 0}, {"Jiro >plain", 0}, {"Jiro >last", 17}}));
    EXPECT_EQ(session_->count(), 1);  // lines and announcements never change the count
}

TEST_F(SessionReceive, SecondAnnouncementIsIgnoredEvenWithAnotherName) {
    // Were the second one entered, the sender would stay known after its one leave.
    state_->deliver_together({{7, announcement(7, "Jiro")},
                              {7, announcement(7, "Other")},
                              {7, packet(kChatLine, "Jiro", "Jiro >hi", 0, 2)}});
    // Messages are handled in order, so once this line shows, both announcements have been dealt
    // with and the leave can follow.
    ASSERT_TRUE(events_.wait_lines(1));
    state_->deliver_system(net::DPSYS_DESTROYPLAYERORGROUP, 7);
    state_->deliver(7, packet(kChatLine, "Jiro", "Jiro >ghost", 0, 2));
    // Shiro serves as an end marker: when his line shows, the ghost line queued before it has
    // already been handled and dropped. This proves an absence without a fixed sleep.
    state_->deliver(kOwn + 1, announcement(kOwn + 1, "Shiro"));
    state_->deliver(kOwn + 1, packet(kChatLine, "Shiro", "Shiro >end", 0, 4));
    ASSERT_TRUE(events_.wait_lines(2));
    EXPECT_EQ(events_.lines(), (std::vector<Line>{{"Jiro >hi", 2}, {"Shiro >end", 4}}));
}

// Whatever name a line puts in front, it shows under the name its sender gave: in its
// announcement, or, for a player that joined after us, in its first packet.
TEST_F(SessionReceive, ALineShowsUnderTheNameItsSenderGave) {
    const std::string bob = "\x83\x7b\x83\x75";  // ボブ in CP932
    state_->deliver_system(net::DPSYS_CREATEPLAYERORGROUP, 8);
    state_->deliver_system(net::DPSYS_CREATEPLAYERORGROUP, 9);
    state_->deliver_together({
        {7, announcement(7, "Jiro")},
        {7, packet(kChatLine, "Jiro", bob + " >hi", 0, 13)},
        {7, packet(kChatLine, bob, bob + " >hi", 0, 13)},  // nor does the packet's own name
        {7, packet(kPlainLine, "Jiro", bob + " >plain", 0, 13)},
        {8, packet(kChatLine, "Goro", "Goro >first", 0, 6)},
        {8, packet(kChatLine, bob, bob + " >then", 0, 6)},
        {9, announcement(9, "Shiro")},
        {9, packet(kChatLine, "Jiro", "Jiro >x", 0, 4)},
    });
    ASSERT_TRUE(events_.wait_lines(6));
    EXPECT_EQ(events_.lines(), (std::vector<Line>{{"Jiro >hi", 13},
                                                  {"Jiro >hi", 13},
                                                  {"Jiro >plain", 0},
                                                  {"Goro >first", 6},
                                                  {"Goro >then", 6},
                                                  {"Shiro >x", 4}}));
}

TEST_F(SessionReceive, JoinLeaveAndHostMessagesKeepCountHostAndCaption) {
    ASSERT_EQ(session_->count(), 1);
    state_->deliver_system(net::DPSYS_CREATEPLAYERORGROUP, 8);
    ASSERT_TRUE(events_.wait_captions(1));
    EXPECT_EQ(session_->count(), 2);

    // The newcomer learns who we are: one announcement with the own id and name.
    ASSERT_TRUE(eventually([&] { return state_->sent_packets().size() == 1; }));
    // Copied out of the state, so the checks below do not depend on the receive thread.
    const auto sent = state_->sent_packets()[0];
    EXPECT_EQ(sent.from, kOwn);
    EXPECT_EQ(sent.to, net::DPID_ALLPLAYERS);
    EXPECT_EQ(sent.flags, 0u);
    const auto a = K_Players::decode(sent.data.data(), sent.data.size());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->kind, kAnnouncement);
    EXPECT_EQ(a->name, "Taro");
    EXPECT_EQ(a->msg, "");
    EXPECT_EQ(a->id, static_cast<int32_t>(kOwn));

    // The system message entered it: its lines show without an announcement of its own.
    state_->deliver(8, packet(kChatLine, "Goro", "Goro >yo", 0, 6));
    ASSERT_TRUE(events_.wait_lines(1));

    // A leave from an unknown id still refreshes the caption, which gives the test something to
    // wait for, but the count stays at 2.
    state_->deliver_system(net::DPSYS_DESTROYPLAYERORGROUP, 99);  // not in the table
    ASSERT_TRUE(events_.wait_captions(2));
    EXPECT_EQ(session_->count(), 2);
    state_->deliver_system(net::DPSYS_DESTROYPLAYERORGROUP, 8);
    ASSERT_TRUE(events_.wait_captions(3));
    EXPECT_EQ(session_->count(), 1);

    state_->deliver_system(0x999, 8);  // unknown type: nothing
    state_->deliver_system(net::DPSYS_HOST, 0);
    // The four captions are one join, two leaves and the host message; the unknown type 0x999 adds
    // none. Creating the place had already set host to 1, so the caption is what shows that the
    // host message was handled.
    ASSERT_TRUE(events_.wait_captions(4));
    EXPECT_EQ(session_->host(), 1);
    EXPECT_EQ(events_.captions(), 4);
}

TEST_F(SessionReceive, FullTableStillCountsNoMoreButAnnounces) {
    std::vector<FakeState::Message> joins;
    // Ids 100 to 148 take the 49 free slots beside the own player and 149 finds the table full.
    // All 50 joins still refresh the caption and are answered with an announcement.
    for (net::Dpid id = 100; id < 150; ++id)  // 49 fit beside the own slot, the 50th not
        joins.emplace_back(net::DPID_SYSMSG, system_message(net::DPSYS_CREATEPLAYERORGROUP, id));
    state_->deliver_together(std::move(joins));
    ASSERT_TRUE(events_.wait_captions(50));
    EXPECT_EQ(session_->count(), 50);
    EXPECT_TRUE(eventually([&] { return state_->sent_packets().size() == 50; }));
    // The one left out is unknown: its lines are dropped.
    state_->deliver(149, packet(kChatLine, "late", "late >x", 0, 1));
    // Sent after the line from 149, so when this one shows, the other has been passed over.
    state_->deliver(148, packet(kChatLine, "in", "in >y", 0, 1));
    ASSERT_TRUE(events_.wait_lines(1));
    EXPECT_EQ(events_.lines(), (std::vector<Line>{{"in >y", 1}}));
}

TEST_F(SessionReceive, FailedAnnouncementWarnsThenWaitsForTheNextSignal) {
    state_->fail = {"send"};
    events_.hold_announce_failed(true);
    state_->deliver_together({{net::DPID_SYSMSG, {1, 0}},  // too short to read: skipped
                              {net::DPID_SYSMSG, system_message(net::DPSYS_CREATEPLAYERORGROUP, 8)},
                              {8, packet(kChatLine, "Goro", "Goro >queued", 0, 6)}});
    ASSERT_TRUE(eventually([&] { return events_.announce_failures() == 1; }));
    // The joiner is entered before the announcement is tried, so a failed send does not undo the
    // count.
    EXPECT_EQ(session_->count(), 2);
    events_.hold_announce_failed(false);
    // The drain stopped: the queued line waits for the next message to arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(events_.lines().empty());
    EXPECT_EQ(inbox_size(), 1u);
    // This message wakes the thread, which first takes the line left in the inbox and then this
    // one, so both show in order of arrival.
    state_->deliver(8, packet(kChatLine, "Goro", "Goro >next", 0, 6));
    ASSERT_TRUE(events_.wait_lines(2));
    EXPECT_EQ(events_.lines(), (std::vector<Line>{{"Goro >queued", 6}, {"Goro >next", 6}}));
}

TEST_F(SessionReceive, LeaveReturnsWhileTheWarningIsOpenAndNeverReentersTheEngine) {
    state_->fail = {"send"};
    events_.hold_announce_failed(true);
    state_->deliver_system(net::DPSYS_CREATEPLAYERORGROUP, 8);
    ASSERT_TRUE(eventually([&] { return events_.announce_failures() == 1; }));
    state_->deliver(8, packet(kChatLine, "Goro", "Goro >after", 0, 6));
    // The receive thread is still held inside the warning callback here. If leave joined that
    // thread first, this call would hang, as the hold is lifted only further down.
    session_->leave();  // must not wait for the box
    const auto calls = state_->call_log();
    // The engine is already released while the warning is open, so the thread must not touch it
    // once the callback returns. TearDown checks that through the counter of late calls.
    EXPECT_EQ(calls.back(), "release");
    events_.hold_announce_failed(false);
    EXPECT_TRUE(eventually([&] { return !session_->receiving(); }));
    // The line from Goro was queued before leave but is never shown, because the thread ends
    // instead of going on with the drain.
    EXPECT_TRUE(events_.lines().empty());
}

TEST_F(SessionReceive, ChatLinePacketKeepsWhatTheAnnouncementWrote) {
    state_->deliver_system(net::DPSYS_CREATEPLAYERORGROUP, 8);
    // The announcement must go out first: it writes the own id into the packet that the chat line
    // then reuses.
    ASSERT_TRUE(eventually([&] { return state_->sent_packets().size() == 1; }));
    ASSERT_EQ(session_->send_line("Taro >hi", 13), net::DP_OK);
    const auto sent = state_->sent_packets();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].data.size(), kPacketSize);
    EXPECT_EQ(sent[1].to, net::DPID_ALLPLAYERS);
    EXPECT_EQ(sent[1].flags, 0u);
    // The id is the one left from the announcement.
    EXPECT_TRUE(is_chat_line(sent[1].data, "Taro >hi", "Taro", 13, static_cast<int32_t>(kOwn)));
    state_->fail = {"send"};
    // A refused line is reported through the return value, so the caller learns that it was not
    // sent.
    EXPECT_TRUE(net::failed(session_->send_line("Taro >lost", 13)));
}

// 40 joins and 200 lines make 240 packets. Both threads write into packet data that keeps values
// between sends, so a gap in the locking would show as an announcement with a message, or a chat
// line without its text or colour mark.
TEST_F(SessionReceive, SendsFromTwoThreadsNeverMixPackets) {
    // The window thread sends lines while the receive thread announces to joiners.
    std::thread joins([&] {
        for (net::Dpid id = 200; id < 240; ++id)
            state_->deliver_system(net::DPSYS_CREATEPLAYERORGROUP, id);
    });
    for (int i = 0; i < 200; ++i) session_->send_line("Taro >" + std::to_string(i), 3);
    // All joins are queued after this, but the announcements are sent by the receive thread, so
    // the total still has to be waited for.
    joins.join();
    ASSERT_TRUE(eventually([&] { return state_->sent_packets().size() == 240; }));
    for (const auto& sent : state_->sent_packets()) {
        const auto p = K_Players::decode(sent.data.data(), sent.data.size());
        ASSERT_TRUE(p);
        if (p->kind == kAnnouncement) {
            EXPECT_EQ(p->msg, "");
        } else {
            EXPECT_EQ(p->kind, kChatLine);
            EXPECT_EQ(p->msg.rfind("Taro >", 0), 0u);
            EXPECT_EQ(p->color_ok, kColorOk);
        }
    }
}
