#pragma once
// Engines in one process over loopback, each test with a discovery port of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/config.h"
#include "net/peer_engine.h"
#include "tests/net/test_session.h"
#include "tests/support/free_port.h"
#include "tests/support/sealed_socket.h"

namespace net::testing {

// Polls cond until it holds or the generous deadline passes.
bool eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds deadline = std::chrono::seconds(10));

struct Received {
    Dpid from = 0;
    std::vector<uint8_t> data;
    uint32_t word(size_t i) const;  // little-endian 32-bit value i of a system message
};

// One engine with its player and its own receive side, as the chat uses it.
struct Peer {
    std::unique_ptr<PeerEngine> engine;
    std::shared_ptr<AutoResetEvent> event = std::make_shared<AutoResetEvent>();
    Dpid id = 0;
    // Takes every waiting message with the two-call pattern.
    std::vector<Received> drain();
    // Drains until cond holds for the messages gathered so far (kept in `got`).
    bool wait_for(const std::function<bool(const std::vector<Received>&)>& cond,
                  std::chrono::milliseconds deadline = std::chrono::seconds(10));
    std::vector<Received> got;
    size_t count_system(uint32_t type, Dpid player = 0) const;
    std::vector<std::string> lines_from(Dpid sender) const;
    HResult send_text(Dpid to, const std::string& text);
};

// Sends a marker from `from` to all and waits until each listener has it: what `from` sent
// before is then handled everywhere.
void settle(Peer& from, std::initializer_list<Peer*> listeners);
// Every player has heard every other: the links of the full mesh are up.
void meshed(std::initializer_list<Peer*> players);

// What the engines of one test said about who is in the session, for a failure to show.
class TraceLog : public std::enable_shared_from_this<TraceLog> {
  public:
    // A trace for one more engine: its lines are marked with its number and the time.
    std::function<void(const std::string&)> for_engine();
    void print() const;

  private:
    static constexpr size_t kKeptLines = 20000;  // the newest; a long test says more
    mutable std::mutex mutex_;
    std::deque<std::string> lines_;
    int engines_ = 0;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

class NetTest : public ::testing::Test {
  protected:
    void SetUp() override;
    // A failed test prints every engine's trace.
    void TearDown() override;
    EngineConfig config() const;
    std::unique_ptr<PeerEngine> make(ProviderKind provider = ProviderKind::local);
    static std::vector<uint8_t> connection(ProviderKind provider);
    // Searches with the engine's provider; returns the sessions found.
    std::vector<SessionDesc> search(PeerEngine& e, uint32_t timeout_ms = 0);
    // A host with its player.
    std::unique_ptr<Peer> host(uint32_t max_players = 50,
                               ProviderKind provider = ProviderKind::local);
    // Joins the session that `host` leads, by its address, and creates the player.
    std::unique_ptr<Peer> join(const Peer& host, ProviderKind provider = ProviderKind::local);
    SessionDesc desc_of(const Peer& host) const;

    uint16_t port_ = 0;
    std::shared_ptr<Clock> clock_;
    std::chrono::milliseconds tick_ = kTickInterval;
    size_t link_queue_ = kMaxLinkQueueBytes;
    std::shared_ptr<TraceLog> trace_ = std::make_shared<TraceLog>();
};

// Engines on a manual clock and without a timer: time moves, and the engines tick, only when
// the test says so.
class ManualTimeTest : public NetTest {
  protected:
    void SetUp() override {
        NetTest::SetUp();
        clock_ = manual_;
        tick_ = std::chrono::milliseconds(0);
    }
    std::shared_ptr<ManualClock> manual_ = std::make_shared<ManualClock>();
};

// A hand-driven connection to an engine, for what no engine would send.
class RawClient {
  public:
    // Connects to the engine's port on 127.0.0.1 from `source` (any loopback address).
    explicit RawClient(uint16_t port, const char* source = "127.0.0.1");
    ~RawClient();
    // Sealed in the link's record stream, as one record.
    void send_bytes(const std::vector<uint8_t>& bytes);
    void send(FrameType type, const std::vector<uint8_t>& payload = {});
    // Bytes outside the record stream.
    void send_raw(const std::vector<uint8_t>& bytes);
    // The next frame other than a heartbeat; nullopt when the engine closed the connection
    // (or nothing came within the deadline).
    std::optional<Frame> read(std::chrono::milliseconds deadline = std::chrono::seconds(10));
    // A hello for `id` that proves `secret` (see pair_secret) for this connection's key.
    void send_hello(const Guid& instance, PlayerId id, const Token& secret);
    // True once the engine has closed the connection.
    bool closed_by_engine(std::chrono::milliseconds deadline = std::chrono::seconds(10));
    // Ends the connection with a reset, as a process that dies does; nothing may follow.
    void reset();

  private:
    std::unique_ptr<SealedSocket> socket_;
};

// Joins `host` by hand and gets a player id and token as any joiner would; it says it listens
// on port 1, where nobody reaches it.
std::optional<PlayerOkMsg> raw_player(RawClient& raw, PeerEngine& host);

}  // namespace net::testing
