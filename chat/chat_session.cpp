#include "chat_session.h"

#include <algorithm>
#include <system_error>

#include "chat_text.h"

namespace {

constexpr const char* kSessionName = "Quillo:Ver1.2";
// Every copy's engine player bears this name; the nickname travels in the packets only.
constexpr const char* kPlayerName = "player";

// Lowest byte first: 2C 01 00 00 gives 300. The caller must have checked that four bytes lie at
// that offset.
uint32_t read_u32(const std::vector<uint8_t>& data, std::size_t at) {
    uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(data[at + i]) << (8 * i);
    return v;
}

}  // namespace

ChatSession::ChatSession(EngineFactory factory) : factory_(std::move(factory)) {}

ChatSession::~ChatSession() {
    leave();
    // Catches up on the join that leave skips for a thread waiting in announce_failed; destroying
    // a std::thread that is still joinable would terminate the program.
    if (receiver_.joinable()) receiver_.join();
}

// The own player goes before the close, and all of it happens under the lock, so a send that was
// waiting for the lock finds no engine and returns DPERR_UNINITIALIZED. A repeated call does
// nothing.
void ChatSession::release_engine() {
    std::lock_guard lock(send_mutex_);
    if (!engine_) return;
    if (has_player_) engine_->destroy_player(own_id_);
    has_player_ = false;
    engine_->close();
    engine_.reset();
}

EndCode ChatSession::make_engine() { return replace_engine(EndCode::NoEngine); }

EndCode ChatSession::remake_engine() { return replace_engine(EndCode::NoProviders); }

// The old engine is gone before the factory runs. If the factory throws or gives nothing, engine_
// stays null and the later steps answer with their own failure codes.
EndCode ChatSession::replace_engine(EndCode cannot_make) {
    release_engine();
    providers_.clear();
    std::unique_ptr<net::Engine> engine;
    try {
        engine = factory_ ? factory_() : nullptr;
    } catch (const std::exception&) {
        engine = nullptr;
    }
    if (!engine) return cannot_make;
    {
        std::lock_guard lock(send_mutex_);
        engine_ = std::move(engine);
    }
    if (prompt_) engine_->set_address_prompt(prompt_);
    const net::HResult r = engine_->enum_connections([this](const net::Provider& p) {
        providers_.push_back(p);
        return true;
    });
    if (net::failed(r)) {
        providers_.clear();
        return EndCode::NoProviders;
    }
    return EndCode::None;
}

void ChatSession::set_address_prompt(net::AddressPrompt prompt) {
    // Kept as well as passed on, so that it can be set before there is an engine and so that
    // replace_engine can give it to each new one.
    prompt_ = std::move(prompt);
    if (engine_) engine_->set_address_prompt(prompt_);
}

SearchResult ChatSession::init_and_search(int provider) {
    // No provider chosen (none listed): nothing to initialise, which ends like a failure.
    if (!engine_ || provider < 0 || static_cast<std::size_t>(provider) >= providers_.size())
        return {EndCode::ProviderInit};
    if (net::failed(engine_->initialize_connection(providers_[provider].connection, 0)))
        return {EndCode::ProviderInit};
    // With the list empty, another call ends with ProviderInit until make_engine or remake_engine
    // has filled it again.
    providers_.clear();

    sessions_.clear();
    net::SessionDesc desc;
    desc.application = kQuilloApplication;
    const net::HResult r = engine_->enum_sessions(
        desc, 0,
        [this](const net::SessionDesc* found, uint32_t flags) {
            // The search ends at its first time-out; it is never extended.
            if (flags & net::DPESC_TIMEDOUT) return false;
            if (found) sessions_.push_back(*found);
            return true;
        },
        net::DPENUMSESSIONS_AVAILABLE);
    if (net::failed(r)) {
        sessions_.clear();
        release_engine();
        return {EndCode::None, true};
    }
    return {};
}

EndCode ChatSession::create_place() {
    if (!engine_) return EndCode::PlaceCreate;
    net::SessionDesc desc;
    desc.flags = net::DPSESSION_MIGRATEHOST | net::DPSESSION_KEEPALIVE;
    desc.application = kQuilloApplication;
    desc.max_players = kQuilloMaxPlayers;
    desc.name = kSessionName;
    if (net::failed(engine_->open(desc, net::DPOPEN_CREATE))) return EndCode::PlaceCreate;
    // Set only once the place is open. For a player who joined, host_ stays 0 until a DPSYS_HOST
    // message arrives in handle_system.
    host_ = 1;
    sessions_.clear();
    return EndCode::None;
}

EndCode ChatSession::join_place(int session) {
    if (!engine_ || session < 0 || static_cast<std::size_t>(session) >= sessions_.size())
        return EndCode::PlaceJoin;
    if (net::failed(engine_->open(sessions_[session], net::DPOPEN_JOIN))) return EndCode::PlaceJoin;
    // Cleared only after a successful join: open reads its descriptor from this list, and after a
    // failure the same indices still hold.
    sessions_.clear();
    return EndCode::None;
}

EndCode ChatSession::create_player(const std::string& own_name) {
    if (!engine_) return EndCode::PlayerCreate;
    own_name_ = own_name;
    try {
        event_ = std::make_shared<net::AutoResetEvent>();
    } catch (const std::bad_alloc&) {
        return EndCode::EventCreate;
    }
    net::Dpid id = 0;
    if (net::failed(engine_->create_player(&id, kPlayerName, event_, nullptr, 0, 0)))
        return EndCode::PlayerCreate;
    // Stored only on success, so release_engine never destroys a player that was not created.
    own_id_ = id;
    has_player_ = true;
    if (K_Players* me = table_.add()) {
        me->id = static_cast<int32_t>(id);
        me->name = own_name_;
        me->msg.clear();
    }
    return EndCode::None;
}

// Sets the starting count, which handle_system then moves by one per join or departure. It belongs
// before start_receive, because storing the total later could overwrite a change made by the
// receive thread.
EndCode ChatSession::p_alllist() {
    if (!engine_) return EndCode::PlayerList;
    int32_t n = 0;
    const net::HResult r = engine_->enum_players(
        [&n](net::Dpid, const std::string&) {
            ++n;
            return true;
        },
        0);
    if (net::failed(r)) return EndCode::PlayerList;
    count_ = n;
    return EndCode::None;
}

EndCode ChatSession::start_receive(ChatEvents* events) {
    if (!engine_ || !event_ || !events || receiver_.joinable()) return EndCode::ThreadStart;
    events_ = events;
    // Set before the thread exists: set afterwards, it could overwrite the false that a quickly
    // ending thread has already stored.
    receiving_ = true;
    try {
        receiver_ = std::thread(&ChatSession::receive_loop, this);
    } catch (const std::system_error&) {
        receiving_ = false;
        return EndCode::ThreadStart;
    }
    return EndCode::None;
}

// fill runs under the lock because the window's thread and the receive thread share one packet.
// Fields it leaves alone keep their values from the previous packet, and it must not take
// send_mutex_ itself, which is not recursive.
template <typename Fill>
net::HResult ChatSession::send_packet(Fill fill) {
    std::lock_guard lock(send_mutex_);
    if (!engine_ || stopping_) return net::DPERR_UNINITIALIZED;
    fill(send_packet_);
    const auto bytes = send_packet_.encode();
    return engine_->send(own_id_, net::DPID_ALLPLAYERS, 0, bytes.data(), kPacketSize);
}

net::HResult ChatSession::send_line(const std::string& echo_cp932, int32_t colour) {
    return send_packet([&](K_Players& p) {
        p.kind = kChatLine;
        // The line must already name its speaker, since handle_player shows msg alone.
        p.msg = echo_cp932;
        p.name = own_name_;
        p.color = colour;
        p.color_ok = kColorOk;
    });
}

std::vector<std::string> ChatSession::host_box_addresses() {
    std::lock_guard lock(send_mutex_);
    return engine_ && !stopping_ ? engine_->host_box_addresses() : std::vector<std::string>{};
}

void ChatSession::leave() {
    bool parked = false;
    {
        // Setting one flag and reading the other under a single lock leaves no gap: either the
        // receive thread sees stopping_ and never starts waiting for the box, or parked is true
        // here and the join is left to the destructor.
        std::lock_guard lock(send_mutex_);
        stopping_ = true;
        parked = in_announce_failed_;
    }
    // The thread now makes no further engine call; closing the event ends its wait.
    if (event_) event_->close();
    // A thread waiting in announce_failed is the owner's to release; it leaves the engine
    // alone from here on, and the destructor joins it.
    if (receiver_.joinable() && !parked) receiver_.join();
    release_engine();
}

// One signal may stand for several messages, so each wake-up drains the queue. Every message takes
// two calls: the first, without a buffer, learns the size, and the second takes the message out.
void ChatSession::receive_loop() {
    const std::shared_ptr<net::AutoResetEvent> event = event_;
    while (event->wait()) {
        for (;;) {
            net::Dpid from = 0;
            net::Dpid to = 0;
            uint32_t size = 0;
            net::HResult r;
            {
                std::lock_guard lock(send_mutex_);
                if (stopping_) break;
                r = engine_->receive(&from, &to, net::DPRECEIVE_ALL, nullptr, &size);
            }
            // Anything but "buffer too small" means the queue is empty or unusable.
            if (r != net::DPERR_BUFFERTOOSMALL) break;
            // Never an empty buffer: without one, an empty message could never be taken out
            // and would hold back every message behind it.
            std::vector<uint8_t> data(std::max<uint32_t>(size, 1));
            {
                std::lock_guard lock(send_mutex_);
                if (stopping_) break;
                r = engine_->receive(&from, &to, net::DPRECEIVE_ALL, data.data(), &size);
            }
            if (net::failed(r)) break;
            // Cuts off the spare byte of an empty message: size 0 was given a buffer of 1, which
            // shrinks back to 0.
            data.resize(std::min<std::size_t>(size, data.size()));
            // Called without the lock, because handle_system sends an announcement and send_packet
            // takes the lock again.
            r = from == net::DPID_SYSMSG ? handle_system(data) : handle_player(from, data);
            if (net::failed(r)) break;
        }
    }
    receiving_ = false;
}

net::HResult ChatSession::handle_system(const std::vector<uint8_t>& data) {
    if (data.size() < 4) return net::DP_OK;
    const uint32_t type = read_u32(data, 0);
    if (type == net::DPSYS_HOST) {
        host_ = 1;
        events_->caption_changed();
        return net::DP_OK;
    }
    if (type != net::DPSYS_CREATEPLAYERORGROUP && type != net::DPSYS_DESTROYPLAYERORGROUP)
        return net::DP_OK;
    if (data.size() < 12) return net::DP_OK;
    const auto id = static_cast<int32_t>(read_u32(data, 8));

    if (type == net::DPSYS_DESTROYPLAYERORGROUP) {
        if (table_.remove(id)) --count_;
        if (!table_.find(id)) unnamed_.erase(id);
        events_->caption_changed();
        return net::DP_OK;
    }

    // A player joined: enter it (a full table leaves it out), then tell everyone who we are.
    if (K_Players* p = table_.add()) {
        p->id = id;
        unnamed_.insert(id);
        ++count_;
    }
    events_->caption_changed();
    const net::HResult r = send_packet([&](K_Players& p) {
        p.kind = kAnnouncement;
        p.name = own_name_;
        p.msg.clear();
        p.id = static_cast<int32_t>(own_id_);
    });
    if (net::failed(r)) {
        {
            std::lock_guard lock(send_mutex_);
            if (stopping_) return r;
            in_announce_failed_ = true;
        }
        events_->announce_failed();
        std::lock_guard lock(send_mutex_);
        in_announce_failed_ = false;
    }
    return r;
}

net::HResult ChatSession::handle_player(net::Dpid from, const std::vector<uint8_t>& data) {
    const auto packet = K_Players::decode(data.data(), data.size());
    if (!packet) return net::DP_OK;  // not a chat record: dropped
    const auto sender = static_cast<int32_t>(from);
    if (K_Players* known = table_.find(sender)) {
        const bool line = packet->kind == kPlainLine || packet->kind == kChatLine;
        if ((line || packet->kind == kAnnouncement) && unnamed_.erase(sender))
            known->name = packet->name;
        // Shown under the name it gave us, whatever name its line puts in front.
        if (line)
            events_->append_line(
                line_under_name(packet->msg, known->name),
                packet->kind == kChatLine && packet->color_ok == kColorOk ? packet->color : 0);
        return net::DP_OK;
    }
    // An announcement is taken only for the player that sent it, so no peer can fill the
    // table with records for ids that are not its own.
    if (packet->kind == kAnnouncement && packet->id == sender) {
        if (K_Players* p = table_.add()) {
            p->id = packet->id;
            p->name = packet->name;
            p->msg = packet->msg;
        }
    }
    return net::DP_OK;
}
