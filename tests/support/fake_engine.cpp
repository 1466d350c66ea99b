/*
 * Plays the session engine from the scripted fields of a FakeState that test and engine share.
 * Apart from receive and host_box_addresses, engine calls first go through log, which records the
 * call and runs the test's hook, and those that can be made to fail then ask fails before giving
 * their scripted result. Incoming messages take the other way: the deliver functions queue them in
 * inbox and set the event that create_player stored, and receive takes them out one by one. The
 * state's mutex guards the log, the inbox and the event, and is released before a hook runs or the
 * event is set.
 */
#include "fake_engine.h"

#include <algorithm>
#include <iterator>

std::vector<uint8_t> system_message(uint32_t type, net::Dpid player) {
    std::vector<uint8_t> d(16, 0);
    const uint32_t values[4] = {type, 1, player, 0};
    // Lowest byte first: player 0x1234 becomes 34 12 00 00 at offset 8.
    for (int v = 0; v < 4; ++v)
        for (int i = 0; i < 4; ++i) d[v * 4 + i] = static_cast<uint8_t>(values[v] >> (8 * i));
    if (type == net::DPSYS_HOST) d.resize(4);
    return d;
}

void FakeState::deliver_together(std::vector<Message> messages) {
    std::shared_ptr<net::AutoResetEvent> e;
    {
        std::lock_guard lock(m);
        for (auto& message : messages) inbox.push_back(std::move(message));
        e = event;
    }
    // Before create_player there is no event, so the messages just wait in the inbox. One signal
    // covers the whole batch, so a reader has to go on receiving until DPERR_NOMESSAGES.
    if (e) e->set();
}

void FakeState::deliver(net::Dpid from, std::vector<uint8_t> data) {
    deliver_together({{from, std::move(data)}});
}

void FakeState::deliver_system(uint32_t type, net::Dpid player) {
    deliver(net::DPID_SYSMSG, system_message(type, player));
}

std::vector<std::string> FakeState::call_log(const std::string& op) {
    std::lock_guard lock(m);
    if (op.empty()) return calls;
    std::vector<std::string> of_op;
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(of_op), [&](const auto& c) {
        // The name must end where op ends: "open" finds "open 2 Quillo:Ver1.2", but "enum" does
        // not find "enum_players".
        return c.rfind(op, 0) == 0 && (c.size() == op.size() || c[op.size()] == ' ');
    });
    return of_op;
}

std::vector<FakeState::Sent> FakeState::sent_packets() {
    std::lock_guard lock(m);
    return sent;
}

bool FakeState::fails(const std::string& op) {
    // The mutex is not recursive, so callers ask this before they take the lock themselves.
    std::lock_guard lock(m);
    return fail.count(op) != 0;
}

FakeEngine::~FakeEngine() {
    std::lock_guard lock(s_->m);
    s_->released = true;
    s_->calls.push_back("release");
}

void FakeEngine::log(std::string call) {
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard lock(s_->m);
        if (s_->released) ++s_->engine_calls_after_release;
        s_->calls.push_back(call);
        // Copied under the lock and run after it, so the hook can itself call deliver or call_log,
        // which lock the same mutex.
        hook = s_->on_call;
    }
    if (hook) hook(call);
}

net::HResult FakeEngine::enum_connections(const std::function<bool(const net::Provider&)>& cb) {
    log("enum_connections");
    if (s_->fails("enum_connections")) return net::DPERR_GENERIC;
    for (const auto& name : s_->provider_names) {
        net::Provider p;
        p.name = name;
        p.connection.assign(name.begin(), name.end());
        if (!cb(p)) break;
    }
    return net::DP_OK;
}

net::HResult FakeEngine::initialize_connection(const std::vector<uint8_t>& connection, uint32_t) {
    // Kept even when the call is told to fail; enum_sessions compares it with "TCP/IP" to decide
    // whether to prompt.
    provider_.assign(connection.begin(), connection.end());
    log("initialize " + provider_);
    return s_->fails("initialize") ? net::DPERR_GENERIC : net::DP_OK;
}

net::HResult FakeEngine::enum_sessions(
    const net::SessionDesc& desc, uint32_t timeout_ms,
    const std::function<bool(const net::SessionDesc*, uint32_t)>& cb, uint32_t flags) {
    log("enum_sessions");
    s_->searched = desc;
    s_->search_flags = flags;
    s_->search_timeout = timeout_ms;
    if (provider_ == "TCP/IP" && prompt_ && s_->ask_host) {
        const std::optional<std::string> host = prompt_();
        if (!host) return net::DPERR_USERCANCEL;
        log("prompt " + *host);
        if (*host == "nohost") return net::DPERR_GENERIC;
    }
    // Checked after the prompt, so a search told to fail still asks for the address first.
    if (s_->fails("enum_sessions")) return net::DPERR_GENERIC;
    for (std::size_t i = 0; i < s_->session_names.size(); ++i) {
        net::SessionDesc d = desc;
        d.name = s_->session_names[i];
        d.host_port = static_cast<uint16_t>(i);
        if (!cb(&d, 0)) return net::DP_OK;
    }
    // A provider may report its time-out more than once; the search must stop at the first.
    for (int i = 0; i < 3; ++i) {
        // A callback that returns false at the first time-out leaves the counter at 0; one that
        // keeps returning true brings it to 3.
        if (!cb(nullptr, net::DPESC_TIMEDOUT)) return net::DP_OK;
        ++s_->session_callbacks_after_timeout;
    }
    return net::DP_OK;
}

net::HResult FakeEngine::open(const net::SessionDesc& desc, uint32_t flags) {
    log("open " + std::to_string(flags) + " " + desc.name);
    s_->opened = desc;
    return s_->fails("open") ? net::DPERR_GENERIC : net::DP_OK;
}

net::HResult FakeEngine::create_player(net::Dpid* id, const std::string& name,
                                       std::shared_ptr<net::AutoResetEvent> event, const void*,
                                       uint32_t size, uint32_t flags) {
    log("create_player " + name + " " + std::to_string(size) + " " + std::to_string(flags));
    // A failure leaves both the id and the stored event untouched.
    if (s_->fails("create_player")) return net::DPERR_GENERIC;
    std::lock_guard lock(s_->m);
    *id = s_->own_id;
    s_->event = std::move(event);
    return net::DP_OK;
}

net::HResult FakeEngine::enum_players(const std::function<bool(net::Dpid, const std::string&)>& cb,
                                      uint32_t) {
    log("enum_players");
    if (s_->fails("enum_players")) return net::DPERR_GENERIC;
    // With players = 2 this lists ids 1 and 2; the callback's answer does not end the listing.
    for (int i = 0; i < s_->players; ++i) cb(static_cast<net::Dpid>(i + 1), "player");
    return net::DP_OK;
}

net::HResult FakeEngine::send(net::Dpid from, net::Dpid to, uint32_t flags, const void* data,
                              uint32_t size) {
    log("send");
    if (s_->fails("send")) return net::DPERR_GENERIC;
    std::lock_guard lock(s_->m);
    const auto* p = static_cast<const uint8_t*>(data);
    s_->sent.push_back({from, to, flags, std::vector<uint8_t>(p, p + size)});
    return net::DP_OK;
}

net::HResult FakeEngine::receive(net::Dpid* from, net::Dpid* to, uint32_t, void* buf,
                                 uint32_t* size) {
    std::lock_guard lock(s_->m);
    // Not logged, so polling neither fills the call log nor runs the hook, yet a call after
    // release still counts.
    if (s_->released) ++s_->engine_calls_after_release;
    if (s_->inbox.empty()) return net::DPERR_NOMESSAGES;
    auto& [sender, data] = s_->inbox.front();
    // The message stays queued: a 4-byte buffer for a 16-byte message gets size 16 back, and a
    // second call with 16 bytes takes it.
    if (!buf || *size < data.size()) {
        *size = static_cast<uint32_t>(data.size());
        return net::DPERR_BUFFERTOOSMALL;
    }
    std::copy(data.begin(), data.end(), static_cast<uint8_t*>(buf));
    *size = static_cast<uint32_t>(data.size());
    *from = sender;
    *to = s_->own_id;
    // Last, because sender and data refer into the front element.
    s_->inbox.pop_front();
    return net::DP_OK;
}

net::HResult FakeEngine::destroy_player(net::Dpid id) {
    log("destroy_player " + std::to_string(id));
    return net::DP_OK;
}

net::HResult FakeEngine::close() {
    log("close");
    return net::DP_OK;
}

std::vector<std::string> FakeEngine::host_box_addresses() const {
    std::lock_guard lock(s_->m);
    return s_->host_box;
}
