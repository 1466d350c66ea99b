#pragma once
// A session engine that lives in memory, for driving the chat without a network: the test
// scripts what it finds and what arrives, names the operations that fail, and reads back
// every call made.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "net/engine.h"

// A system message as the engine writes it: {type, 1, player, 0} (the host message: {type}).
std::vector<uint8_t> system_message(uint32_t type, net::Dpid player);

// Shared by the test and every engine made from it; it outlives them.
struct FakeState {
    using Message = std::pair<net::Dpid, std::vector<uint8_t>>;
    struct Sent {
        net::Dpid from, to;
        uint32_t flags;
        std::vector<uint8_t> data;
    };

    std::mutex m;
    // Operations that fail, named as in the call log: "enum_connections", "initialize",
    // "enum_sessions", "open", "create_player", "enum_players", "send".
    std::set<std::string> fail;
    std::vector<std::string> provider_names{"TCP/IP", "local"};
    std::vector<std::string> session_names;  // found by a search; each one's index is its port
    int players = 1;                         // what enum_players lists
    net::Dpid own_id = 0x1234;
    // A search on "TCP/IP" asks the address prompt first, as the real engine does; the answer
    // is logged as "prompt <host>", and the host "nohost" cannot be found.
    bool ask_host = false;
    std::vector<std::string> host_box;  // what host_box_addresses gives

    std::vector<std::string> calls;  // in order, e.g. "open 2 Quillo:Ver1.2", "release"
    // Runs on the calling thread as each call is logged (outside the lock), e.g. to act while
    // the window waits for that call.
    std::function<void(const std::string& call)> on_call;
    net::SessionDesc searched, opened;
    uint32_t search_flags = 0, search_timeout = 99;
    int session_callbacks_after_timeout = 0;
    std::vector<Sent> sent;
    std::deque<Message> inbox;
    std::shared_ptr<net::AutoResetEvent> event;
    bool released = false;
    int engine_calls_after_release = 0;

    // Queues messages for the own player and signals its event once, as when they arrive
    // together.
    void deliver_together(std::vector<Message> messages);
    void deliver(net::Dpid from, std::vector<uint8_t> data);
    void deliver_system(uint32_t type, net::Dpid player);
    // Every call, or only those of one operation ("open", "prompt", ...).
    std::vector<std::string> call_log(const std::string& op = {});
    std::vector<Sent> sent_packets();
    bool fails(const std::string& op);
};

class FakeEngine : public net::Engine {
  public:
    explicit FakeEngine(std::shared_ptr<FakeState> state) : s_(std::move(state)) {}
    ~FakeEngine() override;

    net::HResult enum_connections(const std::function<bool(const net::Provider&)>& cb) override;
    net::HResult initialize_connection(const std::vector<uint8_t>& connection,
                                       uint32_t flags) override;
    void set_address_prompt(net::AddressPrompt prompt) override { prompt_ = std::move(prompt); }
    net::HResult enum_sessions(const net::SessionDesc& desc, uint32_t timeout_ms,
                               const std::function<bool(const net::SessionDesc*, uint32_t)>& cb,
                               uint32_t flags) override;
    net::HResult open(const net::SessionDesc& desc, uint32_t flags) override;
    net::HResult create_player(net::Dpid* id, const std::string& name,
                               std::shared_ptr<net::AutoResetEvent> event, const void* data,
                               uint32_t size, uint32_t flags) override;
    net::HResult enum_players(const std::function<bool(net::Dpid, const std::string&)>& cb,
                              uint32_t flags) override;
    net::HResult send(net::Dpid from, net::Dpid to, uint32_t flags, const void* data,
                      uint32_t size) override;
    net::HResult receive(net::Dpid* from, net::Dpid* to, uint32_t flags, void* buf,
                         uint32_t* size) override;
    net::HResult destroy_player(net::Dpid id) override;
    net::HResult close() override;
    std::vector<std::string> host_box_addresses() const override;

  private:
    void log(std::string call);
    std::shared_ptr<FakeState> s_;
    std::string provider_;  // the initialised connection
    net::AddressPrompt prompt_;
};
