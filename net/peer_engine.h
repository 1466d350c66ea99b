#pragma once
// The session engine over TCP and UDP: every engine listens, the host answers searches,
// admits joiners and introduces each new player to the others, which then form a full mesh.
// Threads: the public operations lock mutex_; accepting, connecting, searching and the timers
// run on the engine's own I/O thread, whose handlers take the same lock. The links are read by
// the I/O thread, or by a thread waiting for the player's event while it waits (LinkPump).
// The engine's work is split by noun: reading the links in LinkPump, where newcomers reach us
// (the listener and the search answers) in Listener, the state every part reads in
// SessionState, admission and the mesh in Mesh, keep-alive and migration in KeepAlive, players
// reached through the host in Relay, and here the public operations, messages, the frame
// dispatch and leaving.
#include <asio.hpp>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "config.h"
#include "engine.h"
#include "freeze_gate.h"
#include "inbox.h"
#include "keep_alive.h"
#include "link.h"
#include "link_poller.h"
#include "link_pump.h"
#include "listener.h"
#include "mesh.h"
#include "port_mapper.h"
#include "provider.h"
#include "reach.h"
#include "relay.h"
#include "roster.h"
#include "session_calls.h"
#include "session_search.h"
#include "session_state.h"

namespace net {

class PeerEngine : public Engine,
                   public LinkHandler,
                   private Listener::Owner,
                   private SessionCalls {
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
    std::vector<std::string> host_box_addresses() const override;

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
    void arrive(std::function<void()> call) override;

    // All below run with mutex_ held, on the I/O thread or the thread reading the links.
    LinkPtr make_link(asio::ip::tcp::socket socket) override;
    void handle_frame(const LinkPtr& link, Frame&& frame) override;  // one handler per frame type
    void handle_closed(const LinkPtr& link, CloseReason reason);
    template <class F>
    auto run_on_io(F&& fn) -> decltype(fn());

    // Where newcomers reach us.
    bool start_listening();
    void map_ports() override;
    bool accepting() const override { return s_.open; }
    void admit(asio::ip::tcp::socket socket) override { mesh_.admit(std::move(socket)); }
    bool shed_unadmitted() override { return mesh_.shed_unadmitted(); }
    std::optional<SearchReply> answer_search(const SearchRequest& request);
    std::vector<ReachableAt> reachable_now() const;  // under mutex_
    // This machine's interfaces as reachable_now() last read them (under mutex_).
    mutable LanInterfaces interfaces_;
    mutable std::optional<Clock::TimePoint> interfaces_read_;
    void read_waiting_links();  // what waits on the links, reported or not

    // Messages and frames.
    void on_data(const LinkPtr& link, const DataView& m);
    void send_to(PlayerId id, const Bytes& frame) override;
    void send_to_players(const Bytes& frame, PlayerId except) override;
    void keep_unanswered(Link& link, const Bytes& frame) override;
    void queue_message(PlayerId from, std::span<const uint8_t> data) override;
    void queue_system(std::initializer_list<uint32_t> words) override;
    void tick_locked() override;

    // Leaving.
    void on_leave(const LinkPtr& link);
    void leave_session();
    void leave_links() override;

    EngineConfig config_;
    std::shared_ptr<Clock> clock_;
    LinkPoller poller_;  // outlives io_: handlers dropped with it may still hold links
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    Listener listener_;
    LinkPump reads_;
    std::thread thread_;

    // Lock order, outermost first: the chat's send lock (ChatSession), this one, the event's
    // pump lock (AutoResetEvent), the pump's own (LinkPump); the port mapper's (PortMapper) is
    // taken under this one too and takes nothing. Link, SessionState and the engine's parts
    // (KeepAlive, Mesh, Relay) have no lock of their own: they run under this one.
    mutable std::mutex mutex_;
    ProviderKind provider_ = ProviderKind::none;
    AddressPrompt prompt_;
    // Every address that answered for each place in the last search (see open).
    std::vector<SessionSearch::Answered> answered_;
    FreezeGate frozen_;
    // This player's port mapping on the home router. A mapper that goes joins its thread and forks
    // the worker that removes the mapping, so it is let go of outside the lock (see close()).
    std::unique_ptr<PortMapper> mapper_;
    std::vector<std::unique_ptr<PortMapper>> retired_mappers_;
    Inbox inbox_{kMaxReceiveQueueBytes};
    // The session and the parts of the engine that work on it; guarded by mutex_.
    SessionState s_;
    Relay relay_;
    KeepAlive keep_alive_;
    Mesh mesh_;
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
