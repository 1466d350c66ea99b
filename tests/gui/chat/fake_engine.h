/*
 * A test fills a FakeScript and shares it with a FakeEngine, which consults it on each scripted
 * operation and writes back what the window did. Incoming messages travel from deliver through the
 * inbound queue to receive, with the event handed over in create_player as the wake-up. Opens,
 * prompts and sent data flow the other way, into calls and sent, for the test to check.
 */
#pragma once
// A session engine without a network, for driving the chat window in one process: it lists
// two providers, finds a given number of places, fails the operations a test names, and
// hands the receive thread the messages a test queues.
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "chat/k_players.h"
#include "net/engine.h"

struct FakeScript {
    // Operations that fail: "enum_connections", "initialize", "enum_sessions", "create",
    // "join", "create_player", "enum_players", "send".
    std::set<std::string> fail;
    int sessions = 0;       // places a search finds
    int players = 1;        // players enum_players lists
    bool ask_host = false;  // TCP/IP asks the address prompt, as the real engine does

    // Held here around inbound, sent, calls and event, which the test and the receive thread both
    // touch. The settings above are read without it, so choose them before the engine is in use.
    std::mutex m;
    std::deque<std::pair<net::Dpid, std::vector<uint8_t>>> inbound;
    std::vector<std::vector<uint8_t>> sent;
    std::vector<std::string> calls;  // "open-create", "open-join 1", ...
    std::shared_ptr<net::AutoResetEvent> event;

    // Queues a message for the own player and wakes the receive thread (once it exists).
    void deliver(net::Dpid from, std::vector<uint8_t> data) {
        // Queueing and signalling under one lock pairs with create_player: either the event is
        // already there to set, or create_player finds the message waiting and sets it.
        std::lock_guard lock(m);
        inbound.emplace_back(from, std::move(data));
        if (event) event->set();
    }
    void deliver(net::Dpid from, const K_Players& p) {
        auto bytes = p.encode();
        deliver(from, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    }
    void deliver_system(uint32_t type, uint32_t player) {
        std::vector<uint8_t> data;
        // Four 32-bit words, low byte first, make a 16-byte message: type, 1, player, 0. Player 2
        // goes out as 02 00 00 00.
        for (uint32_t v : {type, 1u, player, 0u})
            for (int i = 0; i < 4; ++i) data.push_back(static_cast<uint8_t>(v >> (8 * i)));
        deliver(net::DPID_SYSMSG, std::move(data));
    }
    bool fails(const std::string& op) { return fail.count(op) != 0; }
    void record(std::string call) {
        std::lock_guard lock(m);
        calls.push_back(std::move(call));
    }
};

class FakeEngine : public net::Engine {
  public:
    explicit FakeEngine(std::shared_ptr<FakeScript> s) : s_(std::move(s)) {}

    net::HResult enum_connections(const std::function<bool(const net::Provider&)>& cb) override {
        if (s_->fails("enum_connections")) return net::DPERR_GENERIC;
        for (const char* name : {"TCP/IP", "このコンピュータ"}) {
            net::Provider p;
            // The first byte of the name serves as the connection data, so TCP/IP is 'T', which
            // initialize_connection looks for.
            p.connection = {static_cast<uint8_t>(name[0])};
            p.name = name;
            if (!cb(p)) break;
        }
        return net::DP_OK;
    }
    net::HResult initialize_connection(const std::vector<uint8_t>& c, uint32_t) override {
        // Remembered even when the call is told to fail; enum_sessions needs it to decide whether
        // to prompt.
        tcp_ = c == std::vector<uint8_t>{'T'};
        return s_->fails("initialize") ? net::DPERR_GENERIC : net::DP_OK;
    }
    void set_address_prompt(net::AddressPrompt prompt) override { prompt_ = std::move(prompt); }
    // TCP/IP asks for a host, as the real engine does; "nohost" cannot be found.
    net::HResult enum_sessions(const net::SessionDesc&, uint32_t,
                               const std::function<bool(const net::SessionDesc*, uint32_t)>& cb,
                               uint32_t) override {
        // The prompt comes before the scripted failure, and its answer is recorded first, so a
        // search for "nohost" still leaves "prompt nohost" in calls.
        if (tcp_ && prompt_ && s_->ask_host) {
            const std::optional<std::string> host = prompt_();
            if (!host) return net::DPERR_USERCANCEL;
            s_->record("prompt " + *host);
            if (*host == "nohost") return net::DPERR_GENERIC;
        }
        if (s_->fails("enum_sessions")) return net::DPERR_GENERIC;
        for (int i = 0; i < s_->sessions; ++i) {
            net::SessionDesc d;
            d.name = "Quillo:Ver1.2";
            // The port carries the index of the place, so that open can record which one was
            // joined: the second gives "open-join 1".
            d.host_port = static_cast<uint16_t>(i);
            if (!cb(&d, 0)) return net::DP_OK;
        }
        // A null description with the timeout flag marks the end of the search, also when no place
        // was found. A callback that returned false above never gets it.
        cb(nullptr, net::DPESC_TIMEDOUT);
        return net::DP_OK;
    }
    net::HResult open(const net::SessionDesc& d, uint32_t flags) override {
        const bool create = flags & net::DPOPEN_CREATE;
        // Checked before recording, so calls lists only the opens that succeeded.
        if (s_->fails(create ? "create" : "join")) return net::DPERR_GENERIC;
        s_->record(create ? "open-create" : "open-join " + std::to_string(d.host_port));
        return net::DP_OK;
    }
    net::HResult create_player(net::Dpid* id, const std::string&,
                               std::shared_ptr<net::AutoResetEvent> event, const void*, uint32_t,
                               uint32_t) override {
        if (s_->fails("create_player")) return net::DPERR_GENERIC;
        *id = 1;
        std::lock_guard lock(s_->m);
        s_->event = std::move(event);
        // Messages delivered before the player existed had no event to set; without this the
        // receive thread would not be woken for them.
        if (!s_->inbound.empty()) s_->event->set();
        return net::DP_OK;
    }
    net::HResult enum_players(const std::function<bool(net::Dpid, const std::string&)>& cb,
                              uint32_t) override {
        if (s_->fails("enum_players")) return net::DPERR_GENERIC;
        // Ids run from 1, so the first one listed is the own player that create_player hands out.
        for (int i = 0; i < s_->players; ++i) cb(static_cast<net::Dpid>(i + 1), "player");
        return net::DP_OK;
    }
    net::HResult send(net::Dpid, net::Dpid, uint32_t, const void* data, uint32_t size) override {
        if (s_->fails("send")) return net::DPERR_GENERIC;
        std::lock_guard lock(s_->m);
        auto* bytes = static_cast<const uint8_t*>(data);
        // Copied, because the buffer belongs to the caller and may be gone when the test looks.
        s_->sent.emplace_back(bytes, bytes + size);
        return net::DP_OK;
    }
    net::HResult receive(net::Dpid* from, net::Dpid* to, uint32_t, void* buf,
                         uint32_t* size) override {
        std::lock_guard lock(s_->m);
        if (s_->inbound.empty()) return net::DPERR_NOMESSAGES;
        auto& [sender, data] = s_->inbound.front();
        // With no buffer or one too small, the caller learns the needed size and the message stays
        // queued, so a second call with enough room gets it.
        if (!buf || *size < data.size()) {
            *size = static_cast<uint32_t>(data.size());
            return net::DPERR_BUFFERTOOSMALL;
        }
        std::copy(data.begin(), data.end(), static_cast<uint8_t*>(buf));
        *size = static_cast<uint32_t>(data.size());
        *from = sender;
        *to = 1;
        // Removed last, since sender and data refer into the front element.
        s_->inbound.pop_front();
        return net::DP_OK;
    }
    net::HResult destroy_player(net::Dpid) override { return net::DP_OK; }
    net::HResult close() override { return net::DP_OK; }

  private:
    std::shared_ptr<FakeScript> s_;
    bool tcp_ = false;
    net::AddressPrompt prompt_;
};
