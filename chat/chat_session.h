#pragma once
// The chat's session side, without any window: providers and places, the own player, the
// player table, sending, and the receive thread. quillo's window and the headless peer both
// drive it.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chat_engine.h"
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

class ChatSession {
public:
    // factory makes the engine (tests inject faults); nullptr from it is end code 1 / 2.
    using EngineFactory = std::function<std::unique_ptr<net::Engine>()>;
    explicit ChatSession(EngineFactory factory = make_chat_engine);
    ~ChatSession();

    // `set` / `dp_set`: (re)creates the engine and lists the providers. Returns 0 or the end
    // code (1 or 2; dp_set gives 2 for both failures).
    uint32_t set(bool again);
    const std::vector<net::Provider>& providers() const { return providers_; }
    // The TCP/IP provider asks for a host through this hook.
    void set_address_prompt(net::AddressPrompt prompt);

    // Button1Click's engine part: initialise provider i (end code 3 on failure), then search.
    // Returns 0 with sessions() filled, 3, or -1 when the search failed (the caller goes back
    // to the provider choice: the engine has been released; call set(true)).
    int init_and_search(int provider);
    const std::vector<net::SessionDesc>& sessions() const { return sessions_; }

    // Button2Click's engine part: create (end code 5) or join session i (end code 7).
    uint32_t create_place();
    uint32_t join_place(int session);
    int32_t host() const { return host_.load(); }

    // Entering the chat: the own player (end code 9), its table slot, p_alllist (end code 10).
    uint32_t create_player(const std::string& own_name);
    uint32_t p_alllist();
    int32_t count() const { return count_.load(); }
    net::Dpid own_id() const { return own_id_; }
    // The own name as create_player took it (CP932); it goes into every packet.
    const std::string& own_name() const { return own_name_; }

    // Starts the receive thread (end code 11 when it cannot start). events must outlive the
    // thread; the session's destructor waits for it, so announce_failed must return by then.
    uint32_t start_receive(ChatEvents* events);
    // Whether the receive thread is running (it ends when the session is left).
    bool receiving() const { return receiving_.load(); }

    // msg_iup's packet part: a chat line with the echo line and colour to every player.
    // Any thread. Returns the engine's result (negative: the send failed).
    net::HResult send_line(const std::string& echo_cp932, int32_t colour);

    // The end path's engine part: keeps the receive thread out of the engine, then destroy
    // player, close and release. Safe to call in any phase, more than once.
    void leave();

private:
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
