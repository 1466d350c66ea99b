#pragma once
// The chat's session side, without any window: providers and places, the own player, the
// player table, sending, and the receive thread. quillo's window and the headless peer both
// drive it.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "chat_engine.h"
#include "end_code.h"
#include "net/engine.h"
#include "player_table.h"

// What the receive thread tells its owner. Comments say which thread calls what.
class ChatEvents {
  public:
    virtual ~ChatEvents() = default;
    // Receive thread; the owner shows the line on its own thread, in order, without making
    // the receive thread wait. line is CP932; colour is a colour-table index.
    virtual void append_line(const std::string& line, int32_t colour) = 0;
    // Receive thread; the owner recomposes the caption from count() and host() on its own
    // thread, in order with the lines, without making the receive thread wait.
    virtual void caption_changed() = 0;
    // Receive thread; blocks until the user has closed the warning box (announcement failed).
    virtual void announce_failed() = 0;
};

// What init_and_search ends with.
struct SearchResult {
    EndCode end = EndCode::None;  // ProviderInit: the provider could not be initialised
    // The search failed: the engine has been released, and the caller goes back to the
    // provider choice with remake_engine().
    bool failed = false;

    bool operator==(const SearchResult&) const = default;
};

class ChatSession {
  public:
    // factory makes the engine (tests inject faults); nullptr from it: no engine can be made.
    using EngineFactory = std::function<std::unique_ptr<net::Engine>()>;
    explicit ChatSession(EngineFactory factory = make_chat_engine);
    ~ChatSession();

    // Makes the engine, releasing any earlier one, and lists its providers (NoEngine or
    // NoProviders on failure).
    EndCode make_engine();
    // The same for an engine made again after a search: one that cannot be made is
    // NoProviders as well.
    EndCode remake_engine();
    const std::vector<net::Provider>& providers() const { return providers_; }
    // The TCP/IP provider asks for a host through this hook.
    void set_address_prompt(net::AddressPrompt prompt);

    // Initialises provider i, then searches for places; on success sessions() holds them.
    SearchResult init_and_search(int provider);
    const std::vector<net::SessionDesc>& sessions() const { return sessions_; }

    // Opens a new place as its host (PlaceCreate on failure) or joins found place i
    // (PlaceJoin).
    EndCode create_place();
    EndCode join_place(int session);
    int32_t host() const { return host_.load(); }

    // Entering the chat: the own player (EventCreate, PlayerCreate), its table slot, and the
    // player count (PlayerList).
    EndCode create_player(const std::string& own_name);
    EndCode p_alllist();
    int32_t count() const { return count_.load(); }
    net::Dpid own_id() const { return own_id_; }
    // The own name as create_player took it (CP932); it goes into every packet.
    const std::string& own_name() const { return own_name_; }

    // Starts the receive thread (ThreadStart when it cannot start). events must outlive the
    // thread; the session's destructor waits for it, so announce_failed must return by then.
    EndCode start_receive(ChatEvents* events);
    // Whether the receive thread is running (it ends when the session is left).
    bool receiving() const { return receiving_.load(); }

    // Sends a chat line, the echo line with its colour, to every player. Any thread. Returns the
    // engine's result (negative: the send failed).
    net::HResult send_line(const std::string& echo_cp932, int32_t colour);

    // What friends type into the host box to find this place (see net::Engine), the router's
    // public address first once it forwards a port; empty outside a place. Any thread.
    std::vector<std::string> host_box_addresses();

    // Leaves the session: keeps the receive thread out of the engine, then destroys the own
    // player, closes and releases the engine. Safe to call in any phase, more than once.
    void leave();

  private:
    EndCode replace_engine(EndCode cannot_make);
    void release_engine();
    void receive_loop();
    // Each returns the last result: negative stops the drain.
    net::HResult handle_system(const std::vector<uint8_t>& data);
    net::HResult handle_player(net::Dpid from, const std::vector<uint8_t>& data);
    // Fills the send packet through fill and sends it to all players, under send_mutex_.
    template <typename Fill>
    net::HResult send_packet(Fill fill);

    EngineFactory factory_;
    std::unique_ptr<net::Engine> engine_;
    std::vector<net::Provider> providers_;
    std::vector<net::SessionDesc> sessions_;
    net::AddressPrompt prompt_;
    std::atomic<int32_t> host_{0};
    std::atomic<int32_t> count_{0};
    net::Dpid own_id_ = 0;
    bool has_player_ = false;
    std::string own_name_;
    // Written by the owner's thread before the receive thread starts, then by that thread only.
    PlayerTable table_;
    // Players the table holds from the system message alone: each gives its name in its first
    // packet (its announcement or a line), and keeps it.
    std::set<int32_t> unnamed_;
    // Guards the send packet, the engine's lifetime against other threads, and the two flags:
    // the receive thread holds it around each engine call, so leave() can shut it out. The
    // outermost lock: the engine's own are taken inside it, never the other way round.
    std::mutex send_mutex_;
    K_Players send_packet_;
    bool stopping_ = false;
    bool in_announce_failed_ = false;
    std::shared_ptr<net::AutoResetEvent> event_;
    ChatEvents* events_ = nullptr;
    std::atomic<bool> receiving_{false};
    std::thread receiver_;
};
