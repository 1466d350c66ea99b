// The setup road of ChatSession against a scripted engine: every end code and the calls made.
#include <gtest/gtest.h>

#include "chat/chat_session.h"
#include "recording_events.h"
#include "tests/support/fake_engine.h"

namespace {

class SessionSetup : public ::testing::Test {
  protected:
    // The lambda captures the fixture, not the state, so it reads state_ and fail_create_ at the
    // moment an engine is made. A test can therefore replace or change them before it calls
    // make_engine.
    ChatSession::EngineFactory factory() {
        return [this]() -> std::unique_ptr<net::Engine> {
            ++created_;
            if (fail_create_) return nullptr;
            return std::make_unique<FakeEngine>(state_);
        };
    }
    // Engine, init, search and create or join, as the window does; returns the first end
    // code (a failed search is none).
    EndCode to_chat(ChatSession& s, bool create) {
        if (const EndCode c = s.make_engine(); c != EndCode::None) return c;
        if (const EndCode c = s.init_and_search(1).end; c != EndCode::None) return c;
        // Joining takes the first session found, so a test on that road must put a name into
        // session_names beforehand.
        if (const EndCode c = create ? s.create_place() : s.join_place(0); c != EndCode::None)
            return c;
        if (const EndCode c = s.create_player("Taro"); c != EndCode::None) return c;
        return s.p_alllist();
    }

    std::shared_ptr<FakeState> state_ = std::make_shared<FakeState>();
    bool fail_create_ = false;
    int created_ = 0;
};

}  // namespace

TEST_F(SessionSetup, EndCodesOfEveryFailingStep) {
    struct Case {
        const char* fail;
        bool create;
        uint32_t code;
    };
    // The same failing open gives 5 when creating and 7 when joining; the road taken picks the
    // code, not the engine call.
    const Case cases[] = {
        {"enum_connections", true, 2},
        {"initialize", true, 3},
        {"open", true, 5},
        {"open", false, 7},
        {"create_player", true, 9},
        {"enum_players", false, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // A fresh state for each case keeps the failures and the call log of the previous one out
        // of the checks.
        state_ = std::make_shared<FakeState>();
        state_->session_names = {"Quillo:Ver1.2"};
        state_->fail = {c.fail};
        ChatSession s(factory());
        EXPECT_EQ(to_chat(s, c.create), EndCode{c.code});
        s.leave();
        // The end path closes and releases whatever engine exists.
        const auto calls = state_->call_log();
        // Guards the index below: with fewer than two calls, size minus 2 would wrap around to a
        // huge number.
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls[calls.size() - 2], "close");
        EXPECT_EQ(calls.back(), "release");
    }
}

TEST_F(SessionSetup, NoEngineIsCodeOneAtStartAndTwoAfterAFailedSearch) {
    fail_create_ = true;
    ChatSession s(factory());
    EXPECT_EQ(s.make_engine(), EndCode::NoEngine);
    // The same missing engine has another code here: make_engine reports NoEngine, while
    // remake_engine, used after a failed search, reports NoProviders.
    EXPECT_EQ(s.remake_engine(), EndCode::NoProviders);
    EXPECT_TRUE(s.providers().empty());
    s.leave();  // nothing to release
    // Searching without an engine must end with a code instead of using a null pointer.
    EXPECT_EQ(s.init_and_search(0).end, EndCode::ProviderInit);
    EXPECT_TRUE(state_->call_log().empty());
}

TEST_F(SessionSetup, ThreadThatCannotStartIsCodeEleven) {
    state_->session_names = {"Quillo:Ver1.2"};
    ChatSession s(factory());
    ASSERT_EQ(to_chat(s, true), EndCode::None);
    // Without a receiver for the events no thread is started. The refusal leaves nothing behind,
    // so the next call with a real receiver succeeds.
    EXPECT_EQ(s.start_receive(nullptr), EndCode::ThreadStart);
    RecordingEvents events;
    EXPECT_EQ(s.start_receive(&events), EndCode::None);
    EXPECT_EQ(s.start_receive(&events), EndCode::ThreadStart);  // one receive thread only
}

TEST_F(SessionSetup, FailedSearchReleasesTheEngineAndListsProvidersOnceAgain) {
    state_->fail = {"enum_sessions"};
    ChatSession s(factory());
    ASSERT_EQ(s.make_engine(), EndCode::None);
    ASSERT_EQ(s.providers().size(), 2u);
    // A failed search is not an end code: the end stays None and the second field reports the
    // failure, so the window can offer another try.
    EXPECT_EQ(s.init_and_search(1), (SearchResult{EndCode::None, true}));
    // The session closes and releases the engine by itself, without a call to leave. A retry
    // therefore has to go through remake_engine, which calls the factory a second time.
    EXPECT_EQ(state_->call_log(), (std::vector<std::string>{"enum_connections", "initialize local",
                                                            "enum_sessions", "close", "release"}));
    state_->fail.clear();
    EXPECT_EQ(s.remake_engine(), EndCode::None);
    EXPECT_EQ(created_, 2);
    // Two providers and not four: the new listing does not add to the old one.
    ASSERT_EQ(s.providers().size(), 2u);
    EXPECT_EQ(s.providers()[0].name, "TCP/IP");
    EXPECT_EQ(s.providers()[1].name, "local");
    EXPECT_EQ(s.init_and_search(0), SearchResult{});
}

TEST_F(SessionSetup, SearchAsksForOurSessionsAndStopsAtTheFirstTimeOut) {
    // Two sessions with the same name are both listed, so a name does not identify a session;
    // joining goes by index.
    state_->session_names = {"Quillo:Ver1.2", "Quillo:Ver1.2"};
    ChatSession s(factory());
    ASSERT_EQ(s.make_engine(), EndCode::None);
    ASSERT_EQ(s.init_and_search(0), SearchResult{});
    EXPECT_TRUE(s.providers().empty());  // freed once the provider is initialised
    EXPECT_EQ(s.sessions().size(), 2u);
    EXPECT_EQ(state_->searched.application, kQuilloApplication);
    EXPECT_EQ(state_->search_timeout, 0u);
    EXPECT_EQ(state_->search_flags, net::DPENUMSESSIONS_AVAILABLE);
    // The session's callback must return false at the time-out, or the engine would go on
    // searching and call it again.
    EXPECT_EQ(state_->session_callbacks_after_timeout, 0);
    EXPECT_EQ(s.init_and_search(5).end, EndCode::ProviderInit);  // no such provider left
}

TEST_F(SessionSetup, CreatePlaceOpensOurSessionAsHost) {
    ChatSession s(factory());
    ASSERT_EQ(to_chat(s, true), EndCode::None);
    EXPECT_EQ(state_->opened.flags, 68u);
    EXPECT_EQ(state_->opened.application, kQuilloApplication);
    EXPECT_EQ(state_->opened.max_players, 50u);
    EXPECT_EQ(state_->opened.name, "Quillo:Ver1.2");
    EXPECT_EQ(s.host(), 1);
    EXPECT_EQ(s.count(), 1);
    EXPECT_EQ(s.own_id(), 0x1234u);
    const auto calls = state_->call_log();
    // The engine is given the fixed name player, although the user is Taro.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "create_player player 0 0"), calls.end());
}

TEST_F(SessionSetup, JoinOpensTheChosenSessionAndCountsEveryPlayer) {
    state_->session_names = {"first", "second"};
    // The engine's listing of five includes the own player, so the count becomes 5 and not 6.
    state_->players = 5;
    ChatSession s(factory());
    ASSERT_EQ(s.make_engine(), EndCode::None);
    ASSERT_EQ(s.init_and_search(0), SearchResult{});
    // Two sessions have the indexes 0 and 1. A refused index keeps the list, so the join below
    // still finds its session; a successful join frees it.
    EXPECT_EQ(s.join_place(2), EndCode::PlaceJoin);  // no such session
    ASSERT_EQ(s.join_place(1), EndCode::None);
    EXPECT_EQ(state_->opened.name, "second");
    EXPECT_TRUE(s.sessions().empty());
    ASSERT_EQ(s.create_player("Hanako"), EndCode::None);
    ASSERT_EQ(s.p_alllist(), EndCode::None);
    EXPECT_EQ(s.count(), 5);
    EXPECT_EQ(s.host(), 0);
}

TEST_F(SessionSetup, LeaveDestroysThePlayerThenClosesAndReleasesOnce) {
    ChatSession s(factory());
    ASSERT_EQ(to_chat(s, true), EndCode::None);
    RecordingEvents events;
    ASSERT_EQ(s.start_receive(&events), EndCode::None);
    s.leave();
    // A second leave must do nothing. If it closed again, the last three calls checked below would
    // no longer be the single destroy, close and release.
    s.leave();
    EXPECT_FALSE(s.receiving());
    auto calls = state_->call_log();
    ASSERT_GE(calls.size(), 3u);
    // 4660 is the own id 0x1234 in decimal. The player goes first, since it can only be destroyed
    // while the engine is open.
    EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
              (std::vector<std::string>{"destroy_player 4660", "close", "release"}));
    EXPECT_EQ(s.send_line("Taro >late", 0), net::DPERR_UNINITIALIZED);
}
