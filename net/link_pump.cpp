#include "link_pump.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <system_error>

#include "link.h"
#include "timings.h"

namespace net {

// Lets a thread that waits for the player's event read the links meanwhile. It outlives the
// engine in the events it was given, so it lets go of the engine before the engine goes.
class LinkPump::Pump : public EventPump {
  public:
    explicit Pump(LinkPump& engine) : engine_(&engine) {}

    bool pump(AutoResetEvent& event, Deadline deadline) override {
        LinkPump* engine;
        {
            std::lock_guard lock(mutex_);
            if (!engine_) return false;
            engine = engine_;
            ++inside_;
        }
        bool led = engine->lead_reads(event, deadline, sleeping_);
        std::lock_guard lock(mutex_);
        if (--inside_ == 0) left_.notify_all();
        return led;
    }

    void interrupt() override {
        if (sleeping_.load() == 0) return;
        std::lock_guard lock(mutex_);
        if (engine_) engine_->poller_.interrupt();
    }

    // The engine has taken the links back (reads_to_io): whoever is inside leaves soon.
    void detach() {
        std::unique_lock lock(mutex_);
        engine_ = nullptr;
        left_.wait(lock, [&] { return inside_ == 0; });
    }

  private:
    // The innermost lock: taken after the engine's mutex and the event's pump lock.
    std::mutex mutex_;
    std::condition_variable left_;
    LinkPump* engine_;
    int inside_ = 0;
    std::atomic<int> sleeping_{0};
};

LinkPump::LinkPump(asio::io_context& io, LinkPoller& poller, std::mutex& mutex)
    : poller_(poller),
      mutex_(mutex),
      io_(io),
      io_watch_(io),
      hand_back_timer_(io),
      pump_(std::make_shared<Pump>(*this)) {
    io_watch_fd_ = ::dup(poller_.io_fd());
    if (io_watch_fd_ < 0) throw std::system_error(errno, std::generic_category(), "dup");
    io_watch_.assign(io_watch_fd_);
    watch_links();
}

LinkPump::~LinkPump() {
    close();
    ::close(io_watch_fd_);
}

void LinkPump::detach() { pump_->detach(); }

void LinkPump::close() {
    hand_back_timer_.cancel();
    if (io_watch_.is_open()) io_watch_.release();
}

void LinkPump::notify() {
    if (handing_over_)
        wake_pending_ = true;
    else if (event_)
        event_->set();
}

void LinkPump::service(std::span<const epoll_event> events) {
    if (!events.empty()) line_sent_ = false;
    for (const auto& ev : events) {
        auto link = poller_.find(ev.data.u64);
        if (!link || link->closed()) continue;
        if (ev.events & EPOLLOUT) link->write_ready();
        if (ev.events & ~uint32_t(EPOLLOUT)) link->read_ready();
    }
}

// Reads and writes what the links have ready now, without sleeping.
void LinkPump::service_ready() {
    line_sent_ = false;  // the I/O thread's turn (a tick, or links ready) ends a stream
    std::array<epoll_event, 64> events;
    service(std::span(events.data(), size_t(poller_.ready(events))));
}

// The I/O thread reads the links whenever the poller has something for it.
void LinkPump::watch_links() {
    // A wait that completed before a waiter took the links (and they came back) is stale:
    // only the newest one goes on watching.
    uint64_t watch = ++watches_;
    io_watch_.async_wait(asio::posix::descriptor_base::wait_read,
                         [this, watch](asio::error_code ec) { on_links_ready(watch, ec); });
}

void LinkPump::on_links_ready(uint64_t watch, asio::error_code ec) {
    if (ec) return;
    std::shared_ptr<AutoResetEvent> wake;
    {
        readers_awake_.fetch_add(1);
        std::lock_guard lock(mutex_);
        if (reader_ != Reader::io || watch != watches_) return flush_deferred();
        handing_over_ = true;
        service_ready();
        handing_over_ = false;
        flush_deferred();
        if (std::exchange(wake_pending_, false)) wake = event_;
        watch_links();
    }
    if (wake) wake->set();
}

void LinkPump::reads_to_io() {
    if (reader_ == Reader::io) return;
    reader_ = Reader::io;
    hand_back_timer_.cancel();
    hand_back_armed_ = false;
    asio::error_code ec;
    io_watch_.assign(io_watch_fd_, ec);
    watch_links();
    poller_.interrupt();  // a waiter asleep in the poller lets go
}

void LinkPump::reads_to_waiter() {
    reader_ = Reader::waiter;
    // Out of the I/O thread's loop altogether: a descriptor that loop still watches would wake
    // it for every message too.
    if (io_watch_.is_open()) io_watch_.release();
}

// A waiting thread that stops waiting for a while (its application is busy) must not hold up
// the links: the I/O thread takes them back when a whole period passed without a wait. Looked
// at only once the waiter has left, so that a thread asleep in the pump costs no wake-ups.
// True while the waiter keeps the links.
bool LinkPump::check_hand_back() {
    if (reader_ != Reader::waiter) return false;
    if (pumps_inside_ == 0 && pump_entries_ == pump_entries_seen_) {
        reads_to_io();
        return false;
    }
    pump_entries_seen_ = pump_entries_;
    return true;
}

void LinkPump::arm_hand_back() {
    if (hand_back_armed_) return;
    hand_back_armed_ = true;
    pump_entries_seen_ = pump_entries_;
    hand_back_timer_.expires_after(kReadHandBack);
    hand_back_timer_.async_wait([this](asio::error_code ec) {
        if (ec) return;
        std::lock_guard lock(mutex_);
        hand_back_armed_ = false;
        if (check_hand_back() && pumps_inside_ == 0) arm_hand_back();
    });
}

bool LinkPump::lead_reads(AutoResetEvent& event, EventPump::Deadline deadline,
                          std::atomic<int>& sleeping) {
    std::unique_lock lock(mutex_);
    if (event_.get() != &event) return false;
    if (reader_ == Reader::io) reads_to_waiter();
    ++pump_entries_;
    ++pumps_inside_;
    std::array<epoll_event, 64> events;
    bool led = true;
    while (!event.signalled()) {
        int timeout_ms = -1;
        if (deadline) {
            auto left = *deadline - std::chrono::steady_clock::now();
            if (left <= left.zero()) break;
            timeout_ms = int(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        }
        lock.unlock();
        // Paired with the event's set(): either it sees us asleep and interrupts, or we see it.
        sleeping.fetch_add(1);
        int n = event.signalled() ? 0 : poller_.wait(events, timeout_ms);
        sleeping.fetch_sub(1);
        readers_awake_.fetch_add(1);
        lock.lock();
        // Taken back meanwhile: what the poller reported stays ready for the I/O thread.
        if (reader_ != Reader::waiter || event_.get() != &event) {
            flush_deferred();
            led = false;
            break;
        }
        service(std::span(events.data(), size_t(n)));
        flush_deferred();
    }
    if (--pumps_inside_ == 0 && reader_ == Reader::waiter) arm_hand_back();
    return led;
}

void LinkPump::send(const LinkPtr& link, const Bytes& frame) {
    const auto now = in_application_send_ ? application_now_ : link->now();
    // A reader awake from the poller flushes before it sleeps again.
    if (readers_awake_.load() > 0) {
        if (link->defer(frame, now)) deferred_.push_back(link);
        return;
    }
    if (in_application_send_ && in_stream_) owe_flush();
    if (!flush_owed_) return link->send(frame, now);
    // Past a batch, the frame goes at once, with what waits before it.
    if (link->queued_bytes() + frame->size() > kMaxBurstBatch)
        link->send(frame, now);
    else if (link->defer(frame, now))
        deferred_.push_back(link);
}

// The application sends again soon after its last line (within kStreamGap), and nothing was read
// and the I/O thread had no turn since: a stream of lines, which waits for a flush on the I/O
// thread, together with what comes while that flush is on its way. So the batches keep pace with
// the sender by themselves, as large as what comes meanwhile; a line after a pause, or one that
// answers what was read, goes at once, without waking the I/O thread.
void LinkPump::owe_flush() {
    if (flush_owed_) return;
    flush_owed_ = true;
    asio::post(io_, [this] {
        std::lock_guard lock(mutex_);
        flush_owed_ = false;
        flush_links();
    });
}

void LinkPump::begin_application_send(Clock::TimePoint now) {
    in_application_send_ = true;
    in_stream_ = line_sent_ && now - last_line_at_ < kStreamGap;
    application_now_ = now;
}

void LinkPump::end_application_send() {
    in_application_send_ = false;
    line_sent_ = true;
    last_line_at_ = application_now_;
}

void LinkPump::flush_links() {
    for (const auto& link : deferred_) link->flush();
    deferred_.clear();
}

void LinkPump::flush_deferred() {
    flush_links();
    readers_awake_.fetch_sub(1);
}

void LinkPump::set_event(std::shared_ptr<AutoResetEvent> event) {
    if (event_ && event_ != event) event_->set_pump(nullptr);
    event_ = std::move(event);
    if (event_) event_->set_pump(pump_);
}

}  // namespace net
