#pragma once
// The session engine over TCP and UDP: every engine listens, the host answers searches,
// admits joiners and introduces each new player to the others, which then form a full mesh.
// Threads: the public operations lock mutex_; accepting, connecting, searching and the timers
// run on the engine's own I/O thread, whose handlers take the same lock. The links are read by
// the I/O thread, or by a thread waiting for the player's event while it waits (LinkPump).
// The engine's work is split by noun: reading the links in link_pump, where newcomers reach us
// (the listener and the search answers) in listener, admission and the mesh in peer_mesh.cpp,
// keep-alive and migration in peer_keepalive.cpp, and here the session's state, the public
// operations, messages, the frame dispatch and leaving.
#include <asio.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "config.h"
#include "engine.h"
#include "freeze_gate.h"
#include "link.h"
#include "link_poller.h"
#include "link_pump.h"
#include "listener.h"
#include "port_mapper.h"
#include "provider.h"
#include "roster.h"
#include "session_state.h"

namespace net {

class PeerEngine : public Engine, public LinkHandler, private Listener::Owner {
  public:
    explicit PeerEngine(const EngineConfig& config);
    ~PeerEngine() override;

    HResult enum_connections(const std::function<bool(const Provider&)>& cb) override;
    HResult initialize_connection(const std::vector<uint8_t>& connection, uint32_t flags) override;
    void set_address_prompt(AddressPrompt prompt) override;
    HResult enum_sessions(const SessionDesc& desc, uint32_t timeout_ms,
                          const std::function<bool(const SessionDesc*, uint32_t)>& cb,
                          uint32_t flags) override;
    HResult open(const SessionDesc& desc, uint32_t flags) override;
    HResult create_player(Dpid* id, const std::string& name, std::shared_ptr<AutoResetEvent> event,
                          const void* data, uint32_t size, uint32_t flags) override;
    HResult enum_players(const std::function<bool(Dpid, const std::string&)>& cb,
                         uint32_t flags) override;
    // A message to the sender's own id is delivered to itself.
    HResult send(Dpid from, Dpid to, uint32_t flags, const void* data, uint32_t size) override;
    HResult receive(Dpid* from, Dpid* to, uint32_t flags, void* buf, uint32_t* size) override;
    // An engine has one player; destroying it leaves the session.
    HResult destroy_player(Dpid id) override;
    HResult close() override;

    // For tests and tools.
    EngineStats stats() const;
    void tick();  // one keep-alive tick on the I/O thread; returns when done
    // A frozen engine stands for a stopped process: no ticks, no heartbeats, no search
    // answers, and what arrives waits until it thaws.
    void freeze(bool frozen);
    bool is_host() const;
    uint16_t listen_port() const;  // the TCP listener; 0 when not in a session
    Dpid host_player() const;
    Guid session_instance() const;

  private:
    // The links' entry points: a frozen engine holds what they bring (see FreezeGate).
    void on_frame(const LinkPtr& link, Frame&& frame) override;
    void on_link_closed(const LinkPtr& link, CloseReason reason) override;
    LinkPtr make_link(asio::ip::tcp::socket socket);

    // All below run with mutex_ held, on the I/O thread or the thread reading the links.
    void handle_frame(const LinkPtr& link, Frame&& frame);  // one handler per frame type
    void handle_closed(const LinkPtr& link, CloseReason reason);
    template <class F>
    auto run_on_io(F&& fn) -> decltype(fn());

    // Admission and the mesh (peer_mesh.cpp).
    bool start_listening();
    void map_ports();
    // Not a player yet: nothing said, a join without its player, a hello nobody vouched for.
    static bool unadmitted(const Link& link);
    bool accepting() const override { return s_.open; }
    void admit(asio::ip::tcp::socket socket) override;
    bool shed_unadmitted() override;
    void connect_to_host(const asio::ip::tcp::endpoint& host, std::optional<Bytes> after);
    bool rejoin();
    void on_join(const LinkPtr& link, const JoinMsg& m);
    void on_join_ok(const LinkPtr& link, const JoinOkMsg& m);
    void on_refused(const LinkPtr& link, const RefusedMsg& m);
    void on_hello(const LinkPtr& link, const HelloMsg& m);
    void on_player_request(const LinkPtr& link, const PlayerRequestMsg& m);
    void on_player_ok(const LinkPtr& link, const PlayerOkMsg& m);
    void on_introduce(const LinkPtr& link, const IntroduceMsg& m);
    void refuse(const LinkPtr& link, RefuseReason reason);
    void bind(const LinkPtr& link, PlayerId id);
    void connect_to_player(const RosterPlayer& p);
    // Our link to `id` failed to form or broke while both of us are in the session: linked
    // again, so that nothing waits in the pending queue for a link that would never come.
    void relink_later(PlayerId id);
    void relink();
    RosterEntry entry_of(const RosterPlayer& p) const;

    // Messages and frames (peer_engine.cpp).
    void on_data(const LinkPtr& link, DataMsg&& m);
    void send_to(PlayerId id, const Bytes& frame);
    void send_to_players(const Bytes& frame, PlayerId except);
    void keep_unanswered(Link& link, const Bytes& frame);

    // Players with no link of their own, through the host (peer_relay.cpp).
    void route_through_host(PlayerId id);
    void relay_to(PlayerId id, FrameType inner, std::span<const uint8_t> payload);
    void on_relay(const LinkPtr& link, RelayMsg&& m);
    void on_relayed(const LinkPtr& link, Frame&& frame);
    void relay_heartbeats(Clock::TimePoint now, bool view_changed);
    void queue_message(PlayerId from, std::vector<uint8_t> data);
    void queue_system(std::initializer_list<uint32_t> words);
    std::optional<SearchReply> answer_search(const SearchRequest& request);
    void on_leave(const LinkPtr& link);
    void leave_session();
    void leave_links();

    // Keep-alive and migration (peer_keepalive.cpp).
    void on_ping(const LinkPtr& link, const PingMsg& m);
    void on_destroy(const LinkPtr& link, Frame&& frame);
    // `left`: the link ended for good (closed, reset, a goodbye); otherwise the player has only
    // become unreachable, which is no proof that it is gone.
    void link_lost(const LinkPtr& link, bool left);
    void on_dropped(const LinkPtr& link);
    bool silent_past_deadline(const Link& link) const;
    void lose_session();
    void remove_player(PlayerId id);
    void migrate();
    void become_host();
    // Reachability: a player that may still be there, as opposed to one known to have left.
    std::optional<Clock::TimePoint> last_heard(PlayerId id) const;
    bool heard_within(PlayerId id, std::chrono::milliseconds within) const;
    // Most of the session was heard after `id` fell silent (a heartbeat past its last word).
    bool heard_since_silence_of(PlayerId id) const;
    bool in_grace(PlayerId id) const;
    bool reachable(const RosterPlayer& p) const;  // heard lately, or still linking to us
    // True when the players for which `ours` holds are most of the session; a tie goes to the
    // side of the oldest player, so that two halves never both carry on.
    bool most_of_session(const std::function<bool(const RosterPlayer&)>& ours) const;
    bool heard_by_most() const;  // most of the session heard recently
    PlayerId hears() const;      // the host we hear now, as our heartbeats tell the others
    PlayerId next_host() const;  // who takes over from the host
    void check_reachability();
    void take_over();
    // The next host may see our host go before we do: its host frames wait until it is ours.
    bool is_next_host(const LinkPtr& link) const;
    void early_host_frame(const LinkPtr& link, Frame&& frame);
    void replay_early_host_frames();
    void tick_locked();
    // The real timer ticks when something falls due (next_due), at the latest after the tick
    // interval; tick_within makes it tick no later than `delay` from now.
    void tick_within(std::chrono::milliseconds delay);
    std::optional<Clock::TimePoint> next_due() const;

    EngineConfig config_;
    std::shared_ptr<Clock> clock_;
    LinkPoller poller_;  // outlives io_: handlers dropped with it may still hold links
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    Listener listener_;
    asio::steady_timer timer_;
    std::optional<std::chrono::steady_clock::time_point> timer_at_;  // when it is set to run
    asio::steady_timer relink_timer_;  // links to players to try again (relink_)
    std::set<PlayerId> relink_;
    LinkPump reads_;
    std::thread thread_;

    // Lock order, outermost first: the chat's send lock (ChatSession), this one, the event's
    // pump lock (AutoResetEvent), the pump's own (LinkPump); the port mapper's (PortMapper) is
    // taken under this one too and takes nothing. Link has no lock of its own: it runs under
    // this one.
    mutable std::mutex mutex_;
    ProviderKind provider_ = ProviderKind::none;
    AddressPrompt prompt_;
    FreezeGate frozen_;
    SessionState s_;  // guarded by mutex_
    // The host's port mapping on the home router. A mapper that goes waits for its router, so
    // it is let go of outside the lock (see close()).
    std::unique_ptr<PortMapper> mapper_;
    std::vector<std::unique_ptr<PortMapper>> retired_mappers_;
    std::string pending_name_;
    // Players we are still linking to (newly introduced, or to a new host) count as reachable
    // until then.
    std::map<PlayerId, Clock::TimePoint> grace_;
    std::map<PlayerId, PlayerId> views_;  // the host each player last said it hears
    PlayerId view_ = 0;                   // what our heartbeats say
    std::vector<std::pair<LinkPtr, Frame>> early_host_frames_;
    // Players reached through the host, and when each was last heard that way.
    std::set<PlayerId> relayed_;
    std::map<PlayerId, Clock::TimePoint> relay_heard_;
    Clock::TimePoint relay_pinged_{};
    struct Message {
        PlayerId from;
        std::vector<uint8_t> data;
    };
    std::deque<Message> inbox_;
    size_t inbox_bytes_ = 0;
    bool rejoined_ = false;  // create_player has joined again once
    std::mt19937_64 rng_;
};

// Runs fn on the I/O thread with the mutex held, and returns what it returns.
template <class F>
auto PeerEngine::run_on_io(F&& fn) -> decltype(fn()) {
    using R = decltype(fn());
    std::packaged_task<R()> task([this, &fn] {
        std::lock_guard lock(mutex_);
        return fn();
    });
    auto result = task.get_future();
    asio::post(io_, [&task] { task(); });
    return result.get();
}

}  // namespace net
