// Keep-alive and host migration on a manual clock: time moves only when the test says so.
#include <array>
#include <asio.hpp>
#include <set>
#include <thread>

#include "net/discovery.h"
#include "net/provider.h"
#include "tests/support/net_fixture.h"

namespace net::testing {
namespace {

class KeepAliveTest : public ManualTimeTest {
  protected:
    // Moves time on by more than a heartbeat, ticks the running engines and waits until each
    // has the heartbeat of every other running engine, so that only the frozen fall silent.
    // Heartbeats wake nobody: an engine reads them at its tick, so it ticks again until it has.
    void step(std::initializer_list<Peer*> running) {
        std::vector<uint64_t> before;
        for (Peer* p : running) before.push_back(p->engine->stats().pings_received);
        manual_->advance(kHeartbeatInterval + std::chrono::milliseconds(50));
        for (Peer* p : running) p->engine->tick();
        size_t i = 0;
        for (Peer* p : running) {
            uint64_t want = before[i++] + running.size() - 1;
            ASSERT_TRUE(eventually([&] {
                if (p->engine->stats().pings_received >= want) return true;
                p->engine->tick();
                return false;
            })) << "player "
                << p->id << " pings " << p->engine->stats().pings_received << " want " << want
                << " timeouts " << p->engine->stats().timeouts << " unexpected "
                << p->engine->stats().unexpected_frames << " host " << p->engine->is_host();
        }
    }

    // Steps until cond holds; a bound keeps a fault from looping for ever.
    bool step_until(std::initializer_list<Peer*> running, const std::function<bool()>& cond) {
        for (int i = 0; i < 40; ++i) {
            for (Peer* p : running) p->drain();
            if (cond()) return true;
            step(running);
        }
        return false;
    }

    // A woken engine that the others dropped has lost the session: it hears each of them
    // destroyed once, never becomes host, and its sends fail.
    void expect_lost(Peer& ghost, std::initializer_list<Peer*> others) {
        for (Peer* p : others) {
            bool destroyed = ghost.wait_for(
                [&](auto&) { return ghost.count_system(DPSYS_DESTROYPLAYERORGROUP, p->id) == 1; });
            EXPECT_TRUE(destroyed) << "player " << p->id;
        }
        EXPECT_EQ(ghost.count_system(DPSYS_DESTROYPLAYERORGROUP), others.size());
        EXPECT_EQ(ghost.count_system(DPSYS_HOST), 0u);
        EXPECT_FALSE(ghost.engine->is_host());
        EXPECT_EQ(ghost.send_text(DPID_ALLPLAYERS, "boo"), DPERR_NOCONNECTION);
    }

    // The listening ports of the hosts that answer one search. A search lists a session once
    // however many copies of it answer, so this counts the answers themselves.
    std::set<uint16_t> answering_hosts() {
        using asio::ip::udp;
        std::vector<udp::endpoint> targets;
        EXPECT_EQ(search_targets(ProviderKind::local, "", port_, false, targets), DP_OK);
        asio::io_context io;
        udp::socket socket(io, udp::endpoint(udp::v4(), 0));
        socket.set_option(asio::socket_base::broadcast(true));
        const auto request = test_request(4711);
        const auto datagram = encode_request(request);
        asio::error_code ec;
        for (const auto& t : targets)
            if (t.address().is_v4()) socket.send_to(asio::buffer(datagram), t, 0, ec);
        std::set<uint16_t> ports;
        std::array<uint8_t, kMaxDatagramBytes> buffer{};
        udp::endpoint from;
        std::function<void(asio::error_code, size_t)> on_reply = [&](asio::error_code e, size_t n) {
            if (e) return;
            auto reply = decode_reply(std::span(buffer.data(), n), test_search_keys());
            if (reply && reply->nonce == request.nonce) ports.insert(reply->port);
            socket.async_receive_from(asio::buffer(buffer), from, on_reply);
        };
        socket.async_receive_from(asio::buffer(buffer), from, on_reply);
        io.run_for(std::chrono::milliseconds(500));
        return ports;
    }

    // While the ghost still runs, only the real host answers a search, and a newcomer joins the
    // real session and meets its players only.
    void newcomer_joins(const Peer& host, std::initializer_list<Peer*> members, Peer& ghost) {
        EXPECT_EQ(answering_hosts(), std::set<uint16_t>{host.engine->listen_port()});
        auto e = std::make_unique<Peer>();
        e->engine = make();
        auto found = search(*e->engine, 500);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].instance, host.engine->session_instance());
        EXPECT_EQ(found[0].host_port, host.engine->listen_port());
        ASSERT_EQ(e->engine->open(found[0], DPOPEN_JOIN), DP_OK);
        ASSERT_EQ(e->engine->create_player(&e->id, "player", e->event, nullptr, 0, 0), DP_OK);
        ASSERT_EQ(e->send_text(DPID_ALLPLAYERS, "hi all"), DP_OK);
        for (Peer* p : members)
            ASSERT_TRUE(p->wait_for([&](auto&) {
                return p->count_system(DPSYS_CREATEPLAYERORGROUP, e->id) == 1 &&
                       p->lines_from(e->id).size() == 1;
            }));
        ghost.drain();
        EXPECT_EQ(ghost.count_system(DPSYS_CREATEPLAYERORGROUP, e->id), 0u);
        EXPECT_TRUE(ghost.lines_from(e->id).empty());
    }

    // A member stopped for longer than the time-out wakes up, either after the others dropped
    // it (it finds their word in its sockets) or just before they noticed (its own heartbeats
    // are overdue). Either way it is out of the session, and the session goes on without it.
    void frozen_member_wakes(bool others_noticed_first) {
        auto a = host();
        auto b = join(*a);
        auto c = join(*a);
        meshed({a.get(), b.get(), c.get()});
        c->engine->freeze(true);
        if (others_noticed_first) {
            ASSERT_TRUE(step_until({a.get(), b.get()}, [&] {
                return a->count_system(DPSYS_DESTROYPLAYERORGROUP, c->id) == 1 &&
                       b->count_system(DPSYS_DESTROYPLAYERORGROUP, c->id) == 1;
            }));
            c->engine->freeze(false);
        } else {
            // The others tick just short of the time-out, so they have not dropped it yet; then
            // time passes it and the frozen one wakes and ticks first.
            const auto step_length = kHeartbeatInterval + std::chrono::milliseconds(50);
            auto frozen_for = std::chrono::milliseconds(0);
            for (; frozen_for + step_length < kKeepAliveTimeout; frozen_for += step_length)
                step({a.get(), b.get()});
            for (Peer* p : {a.get(), b.get()}) {
                p->drain();
                ASSERT_EQ(p->count_system(DPSYS_DESTROYPLAYERORGROUP), 0u);
            }
            manual_->advance(kKeepAliveTimeout - frozen_for + std::chrono::milliseconds(50));
            c->engine->freeze(false);
            c->engine->tick();  // before the others tick
        }
        expect_lost(*c, {a.get(), b.get()});
        // Both have handled its goodbye before time moves on: whatever a sends in answer counts
        // as its heartbeat for the next step.
        for (Peer* p : {a.get(), b.get()})
            ASSERT_TRUE(p->wait_for(
                [&](auto&) { return p->count_system(DPSYS_DESTROYPLAYERORGROUP, c->id) >= 1; }));
        for (int i = 0; i < 10; ++i) step({a.get(), b.get()});
        for (Peer* p : {a.get(), b.get()}) {
            p->drain();
            EXPECT_EQ(p->count_system(DPSYS_DESTROYPLAYERORGROUP, c->id), 1u);
            EXPECT_EQ(p->count_system(DPSYS_DESTROYPLAYERORGROUP), 1u);
            EXPECT_EQ(p->count_system(DPSYS_HOST), 0u);
        }
        EXPECT_TRUE(a->engine->is_host());
        newcomer_joins(*a, {a.get(), b.get()}, *c);
        // It can still leave and start over.
        EXPECT_EQ(c->engine->close(), DP_OK);
        EXPECT_EQ(c->engine->open(desc_of(*a), DPOPEN_JOIN), DP_OK);
    }
};

TEST_F(KeepAliveTest, HeartbeatsKeepAQuietSessionAlive) {
    auto a = host();
    auto b = join(*a);
    auto c = join(*a);
    meshed({a.get(), b.get(), c.get()});
    for (int i = 0; i < 20; ++i) step({a.get(), b.get(), c.get()});  // 6 s, twice the time-out
    for (Peer* p : {a.get(), b.get(), c.get()}) {
        p->drain();
        EXPECT_EQ(p->count_system(DPSYS_DESTROYPLAYERORGROUP), 0u);
        EXPECT_EQ(p->engine->stats().timeouts, 0u);
    }
}

// A heartbeat waits in the socket for the receiver's tick; anything else, down to a message of
// one byte, is read at once.
TEST_F(KeepAliveTest, AHeartbeatWaitsForTheTickAndALineDoesNot) {
    auto a = host();
    auto b = join(*a);
    meshed({a.get(), b.get()});
    step({a.get(), b.get()});  // both have told the other what they hear, and rest
    auto pings = [](const Peer& p) { return p.engine->stats().pings_received; };
    const uint64_t before = pings(*b);
    manual_->advance(kHeartbeatInterval + std::chrono::milliseconds(50));
    a->engine->tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(pings(*b), before);
    b->engine->tick();
    EXPECT_EQ(pings(*b), before + 1);
    ASSERT_EQ(a->send_text(DPID_ALLPLAYERS, "!"), DP_OK);
    EXPECT_TRUE(b->wait_for([&](auto&) { return b->lines_from(a->id).back() == "!"; }));
}

// The heartbeats a host has not read yet count when it decides whether to answer a search.
TEST_F(KeepAliveTest, AHostAnswersSearchesOnTheHeartbeatsWaitingInItsSockets) {
    auto a = host();
    auto b = join(*a);
    auto c = join(*a);
    meshed({a.get(), b.get(), c.get()});
    step({a.get(), b.get(), c.get()});
    manual_->advance(kHeartbeatInterval + std::chrono::milliseconds(50));
    b->engine->tick();
    c->engine->tick();
    // What a read last is older than kRecentlyHeard now; what waits for it is not.
    manual_->advance(kRecentlyHeard - kHeartbeatInterval);
    EXPECT_EQ(answering_hosts(), std::set<uint16_t>{a->engine->listen_port()});
}

TEST_F(KeepAliveTest, AFrozenPlayerIsDestroyedForEveryoneOnce) {
    auto a = host();
    auto b = join(*a);
    auto c = join(*a);
    meshed({a.get(), b.get(), c.get()});
    c->engine->freeze(true);
    ASSERT_TRUE(step_until({a.get(), b.get()}, [&] {
        return a->count_system(DPSYS_DESTROYPLAYERORGROUP, c->id) == 1 &&
               b->count_system(DPSYS_DESTROYPLAYERORGROUP, c->id) == 1;
    }));
    for (int i = 0; i < 10; ++i) step({a.get(), b.get()});
    for (Peer* p : {a.get(), b.get()}) {
        p->drain();
        EXPECT_EQ(p->count_system(DPSYS_DESTROYPLAYERORGROUP), 1u);
        EXPECT_EQ(p->count_system(DPSYS_HOST), 0u);
    }
    EXPECT_TRUE(a->engine->is_host());
    EXPECT_GE(a->engine->stats().timeouts, 1u);
}

// Players that leave are gone, not out of reach: two of three leaving together leave the host
// the whole of its session, which it goes on hosting.
TEST_F(KeepAliveTest, TwoOfThreePlayersLeavingAtOnceLeaveTheHostItsSession) {
    auto a = host();
    auto b = join(*a);
    auto c = join(*a);
    meshed({a.get(), b.get(), c.get()});
    b->engine->close();
    c->engine->close();
    ASSERT_TRUE(
        a->wait_for([&](auto&) { return a->count_system(DPSYS_DESTROYPLAYERORGROUP) == 2; }));
    for (int i = 0; i < 4; ++i) step({a.get()});
    EXPECT_TRUE(a->engine->is_host());
    EXPECT_EQ(a->send_text(DPID_ALLPLAYERS, "still here"), DP_OK);
    EXPECT_EQ(answering_hosts(), std::set<uint16_t>{a->engine->listen_port()});
}

TEST_F(KeepAliveTest, AFrozenPlayerWakesOutOfTheSessionAfterTheOthersDroppedIt) {
    frozen_member_wakes(true);
}

TEST_F(KeepAliveTest, AFrozenPlayerWakesOutOfTheSessionBeforeTheOthersNoticed) {
    frozen_member_wakes(false);
}

TEST_F(KeepAliveTest, AFrozenHostIsReplacedByTheOldestPlayer) {
    auto a = host();
    auto b = join(*a);
    auto c = join(*a);
    auto d = join(*a);
    meshed({a.get(), b.get(), c.get(), d.get()});
    a->engine->freeze(true);
    const Dpid old_host = a->id;
    ASSERT_TRUE(step_until({b.get(), c.get(), d.get()}, [&] {
        return b->count_system(DPSYS_DESTROYPLAYERORGROUP, old_host) == 1 &&
               c->count_system(DPSYS_DESTROYPLAYERORGROUP, old_host) == 1 &&
               d->count_system(DPSYS_DESTROYPLAYERORGROUP, old_host) == 1 &&
               b->count_system(DPSYS_HOST) == 1;
    }));
    a->engine->freeze(false);
    expect_lost(*a, {b.get(), c.get(), d.get()});
    for (int i = 0; i < 10; ++i) step({b.get(), c.get(), d.get()});
    for (Peer* p : {b.get(), c.get(), d.get()}) {
        p->drain();
        EXPECT_EQ(p->count_system(DPSYS_DESTROYPLAYERORGROUP), 1u);
        EXPECT_EQ(p->engine->host_player(), b->id);
    }
    EXPECT_EQ(b->count_system(DPSYS_HOST), 1u);
    EXPECT_EQ(c->count_system(DPSYS_HOST) + d->count_system(DPSYS_HOST), 0u);

    // The new host admits a newcomer, who meets everyone but the old host.
    newcomer_joins(*b, {b.get(), c.get(), d.get()}, *a);
}

// With the real timer, at rest: each end hears a heartbeat about once an interval, never fewer
// than one in two intervals (the ends taking turns still send each way), and answers do not
// bounce back and forth.
using QuietSessionTest = NetTest;

TEST_F(QuietSessionTest, HeartbeatsGoEachWayAboutOnceAnInterval) {
    auto a = host();
    auto b = join(*a);
    auto c = join(*a);
    meshed({a.get(), b.get(), c.get()});
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the joins' aftermath dies down
    std::vector<uint64_t> before;
    for (Peer* p : {a.get(), b.get(), c.get()}) before.push_back(p->engine->stats().pings_received);
    const auto quiet = 4 * kHeartbeatInterval;
    std::this_thread::sleep_for(quiet);
    size_t i = 0;
    for (Peer* p : {a.get(), b.get(), c.get()}) {
        uint64_t heard = p->engine->stats().pings_received - before[i++];
        // From each of the two others.
        EXPECT_GE(heard, 2u * (quiet / (2 * kHeartbeatInterval))) << "player " << p->id;
        EXPECT_LE(heard, 2u * (quiet / (kHeartbeatInterval / 2) + 1)) << "player " << p->id;
        p->drain();
        EXPECT_EQ(p->count_system(DPSYS_DESTROYPLAYERORGROUP), 0u);
    }
}

}  // namespace
}  // namespace net::testing
