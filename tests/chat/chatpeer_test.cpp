// The headless peer as a real process, talking with a ChatSession in this process.
#include <gtest/gtest.h>
#include <signal.h>

#include "common/cp932.h"
#include "loopback_party.h"
#include "tests/support/peer_process.h"

namespace {

// A peer searches on this test's own discovery port.
ChildProcess::Options peer_env() {
    return {.env = {"QUILLO_DISCOVERY_PORT=" + std::to_string(own_discovery_port())}};
}

// "ready id <id> count <count> host <host>" once the peer is in the chat.
bool wait_ready(PeerProcess& peer, int count, int host) {
    const std::string l = wait_chatpeer_start(peer);
    const std::string tail = " count " + std::to_string(count) + " host " + std::to_string(host);
    return l.starts_with("ready id ") && l.size() > tail.size() &&
           l.compare(l.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

TEST(Chatpeer, HostsAPlaceChatsAndLeavesOnEndOfInput) {
    PeerProcess peer({CHATPEER_PATH, "--name", "ぼっと", "--colour", "9", "--create"}, peer_env());
    ASSERT_TRUE(wait_ready(peer, 1, 1));
    EXPECT_TRUE(peer.wait_exact("caption ◆Rarezu◇　 1/ 50　HOST"));
    EXPECT_TRUE(peer.wait_exact("line [9] ぼっと　さん、いらっしゃい♪"));

    Party taro("Taro");
    ASSERT_EQ(taro.join(), EndCode::None);
    EXPECT_EQ(taro.session.count(), 2);
    EXPECT_TRUE(peer.wait_exact("join 2"));
    EXPECT_TRUE(peer.wait_exact("caption ◆Rarezu◇　 2/ 50　HOST"));

    // Taro shows the peer's lines, in its colour, once its announcement has reached him (a
    // line typed right after the join may overtake it and is dropped, so type until shown).
    ASSERT_TRUE(eventually([&] {
        peer.write_line("こんにちは");
        return taro.events.wait_lines(1, std::chrono::seconds(1));
    }));
    EXPECT_TRUE(peer.wait_exact("line [9] ぼっと >こんにちは"));
    EXPECT_EQ(taro.events.lines()[0].text, *to_cp932("ぼっと >こんにちは"));
    EXPECT_EQ(taro.events.lines()[0].colour, 9);

    taro.say("hi", 13);
    EXPECT_TRUE(peer.wait_exact("line [13] Taro >hi"));
    peer.write_line("");  // an empty line is neither shown nor sent
    const auto shown = taro.events.lines().size();

    peer.close_stdin();
    EXPECT_TRUE(peer.wait_exact("left"));
    EXPECT_EQ(peer.wait_exit(), 0);
    ASSERT_TRUE(eventually([&] { return taro.session.count() == 1; }));
    ASSERT_TRUE(eventually([&] { return taro.session.host() == 1; }));
    EXPECT_EQ(taro.events.lines().size(), shown);
}

TEST(Chatpeer, JoinsAPlaceAndLeavesOnSigterm) {
    Party hanako("Hanako");
    ASSERT_EQ(hanako.create(), EndCode::None);
    PeerProcess peer({CHATPEER_PATH, "--name", "bot", "--join", "--tries", "10"}, peer_env());
    ASSERT_TRUE(wait_ready(peer, 2, 0));
    EXPECT_TRUE(peer.wait_exact("caption ◆Rarezu◇　 2/ 50"));
    ASSERT_TRUE(hanako.events.wait_captions(1));
    EXPECT_EQ(hanako.session.count(), 2);
    // Hanako's announcement makes her known to the peer: her line shows there.
    ASSERT_TRUE(hanako.say_until("welcome", 4, [&] {
        return peer
            .wait_line([](const std::string& l) { return l.starts_with("line [4]"); },
                       std::chrono::seconds(0))
            .has_value();
    }));
    EXPECT_TRUE(peer.wait_exact("line [4] Hanako >welcome"));

    peer.signal(SIGTERM);
    EXPECT_TRUE(peer.wait_exact("left"));
    EXPECT_EQ(peer.wait_exit(), 0);
    ASSERT_TRUE(eventually([&] { return hanako.session.count() == 1; }));
}

TEST(Chatpeer, JoinWithNoPlaceEndsWithCodeSeven) {
    PeerProcess peer({CHATPEER_PATH, "--join"}, peer_env());
    EXPECT_TRUE(peer.wait_line([](const std::string& l) { return l.starts_with("end 7 "); }));
    EXPECT_EQ(peer.wait_exit(), 7);
}
