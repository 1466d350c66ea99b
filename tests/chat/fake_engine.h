#pragma once
// An engine that lives in memory: the test scripts what arrives, injects failures and reads
// back every call the session made.
#include <deque>
#include <mutex>

#include "net/engine.h"

// A system message as the engine writes it: {type, 1, player, 0} (the host message: {type}).
std::vector<uint8_t> system_message(uint32_t type, net::Dpid player);

struct FakeState {
    std::mutex m;
    // Failure switches, one per operation.
    bool fail_enum_connections = false;
    bool fail_initialize = false;
    bool fail_enum_sessions = false;
    bool fail_open = false;
    bool fail_create_player = false;
    bool fail_enum_players = false;
    bool fail_send = false;

    std::vector<std::string> provider_names{"TCP/IP", "local"};
    std::vector<std::string> session_names;  // found by a search
    int players = 1;                         // what enum_players lists
    net::Dpid own_id = 0x1234;

    std::vector<std::string> calls;  // in order, e.g. "open 2", "destroy_player 4660"
    net::SessionDesc searched, opened;
    uint32_t search_flags = 0, search_timeout = 99;
    int session_callbacks_after_timeout = 0;
    struct Sent {
        net::Dpid from, to;
        uint32_t flags;
        std::vector<uint8_t> data;
    };
    std::vector<Sent> sent;
    std::deque<std::pair<net::Dpid, std::vector<uint8_t>>> inbox;
    std::shared_ptr<net::AutoResetEvent> event;
    bool released = false;
    int engine_calls_after_release = 0;

    // Queues a message for the own player and signals its event, as the engine does.
    void deliver(net::Dpid from, std::vector<uint8_t> data);
    void deliver_system(uint32_t type, net::Dpid player);
    std::vector<std::string> call_log();
    std::vector<Sent> sent_packets();
};

class FakeEngine : public net::Engine {
public:
    explicit FakeEngine(std::shared_ptr<FakeState> state) : s_(std::move(state)) {}
    ~FakeEngine() override;

    net::HResult enum_connections(const std::function<bool(const net::Provider&)>& cb) override;
    net::HResult initialize_connection(const std::vector<uint8_t>& connection,
                                       uint32_t flags) override;
    void set_address_prompt(net::AddressPrompt) override {}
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

private:
    void log(std::string call);
    std::shared_ptr<FakeState> s_;
};
