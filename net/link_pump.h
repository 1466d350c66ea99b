#pragma once
// Who reads the links: the engine's I/O thread, or a thread waiting for the player's event
// while it waits (EventPump), so that a message needs no second thread to reach its receiver.
// A waiter that stays away for a while hands the links back to the I/O thread.
#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "auto_reset_event.h"
#include "link.h"
#include "link_poller.h"

namespace net {

class LinkPump {
  public:
    // `mutex` is the engine's; every member function but the constructor and detach() runs
    // with it held.
    LinkPump(asio::io_context& io, LinkPoller& poller, std::mutex& mutex);
    ~LinkPump();
    LinkPump(const LinkPump&) = delete;
    LinkPump& operator=(const LinkPump&) = delete;

    // The waiter the links go to; null for none.
    void set_event(std::shared_ptr<AutoResetEvent> event);
    // A message for the player arrived: wakes the waiter, or, while the I/O thread hands over
    // what the links read, once the mutex is free again.
    void notify();
    // Reads and writes what the links have ready now, without sleeping.
    void service_ready();
    // Sends a frame on a link. While a reader is awake from the poller the frame waits for the
    // flush that reader owes before it sleeps again, so that the frames of a busy engine leave
    // together, in one write per link. An application's line goes out at once, unless it
    // follows another closely with nothing read in between: then it waits for a flush on the
    // I/O thread (see owe_flush).
    void send(const LinkPtr& link, const Bytes& frame);
    // Between these two, the sends are the application's, all at `now` (the clock is read
    // once for a broadcast, not once per link).
    void begin_application_send(Clock::TimePoint now);
    void end_application_send();
    bool waiter_reads() const { return reader_ == Reader::waiter; }
    void reads_to_io();
    // Without the mutex, before the engine goes: lets go of the waiters inside.
    void detach();
    // Once the I/O thread is gone.
    void close();

  private:
    class Pump;
    enum class Reader { io, waiter };
    void service(std::span<const epoll_event> events);
    // Called once by each reader that woke (readers_awake_) before it sleeps again or leaves
    // the links to another.
    void flush_deferred();
    void flush_links();
    void owe_flush();
    void watch_links();
    void on_links_ready(uint64_t watch, asio::error_code ec);
    void reads_to_waiter();
    bool check_hand_back();  // true while the waiter keeps the links
    void arm_hand_back();
    // A thread waiting for `event` reads the links until it is set; see EventPump.
    bool lead_reads(AutoResetEvent& event, EventPump::Deadline deadline,
                    std::atomic<int>& sleeping);

    LinkPoller& poller_;
    std::mutex& mutex_;
    asio::io_context& io_;
    // The poller as the I/O thread watches it, while that thread reads the links.
    int io_watch_fd_ = -1;
    asio::posix::stream_descriptor io_watch_;
    asio::steady_timer hand_back_timer_;  // runs once the waiter has left the pump
    bool hand_back_armed_ = false;
    std::shared_ptr<Pump> pump_;
    std::shared_ptr<AutoResetEvent> event_;
    Reader reader_ = Reader::io;
    uint64_t watches_ = 0;  // the I/O thread's waits on the poller, the newest one live
    int pumps_inside_ = 0;
    uint64_t pump_entries_ = 0, pump_entries_seen_ = 0;
    // Messages that arrive while the I/O thread hands over what the links read wake the
    // receiver once the mutex is free again, so that it does not wake only to wait for the lock.
    bool handing_over_ = false;
    bool wake_pending_ = false;
    std::atomic<int> readers_awake_{0};
    std::vector<LinkPtr> deferred_;  // links owed a flush
    bool in_application_send_ = false;
    bool flush_owed_ = false;  // the I/O thread flushes the links deferred to it
    // The application sent a line, at last_line_at_, and since then nothing was read and the
    // I/O thread had no turn at the links: its next line, if it comes within kStreamGap, is part
    // of a stream (see owe_flush).
    bool line_sent_ = false;
    Clock::TimePoint last_line_at_{};
    bool in_stream_ = false;  // the application's send now is
    Clock::TimePoint application_now_{};
};

}  // namespace net
