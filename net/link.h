#pragma once
// One TCP connection between two engines: reads whole frames, writes a bounded queue, both
// through the link's own encrypted record stream (see RecordStream). Every member function runs
// under the owner's mutex, on whichever thread reads the links (see LinkPoller) or sends; only
// connecting and closing go through the I/O thread.
#include <asio.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "clock.h"
#include "frame.h"
#include "link_poller.h"
#include "record.h"

namespace net {

class Link;
using LinkPtr = std::shared_ptr<Link>;
using Bytes = std::shared_ptr<const std::vector<uint8_t>>;

// How a link names the other end's address: IPv4-mapped addresses made IPv4.
std::string address_text(const asio::ip::address& address);
// Closes a connection that is turned away with a reset: nothing is owed to it, and no state
// lingers here for it.
void reset_connection(asio::ip::tcp::socket& socket);

// Why a link was closed; the engine counts them.
enum class CloseReason { eof, error, malformed, oversized, unexpected, overflow, timeout, local };

// Called with the owner's mutex held, on whichever thread reads the links: the I/O thread, or a
// thread waiting for its player's event (see LinkPump); a failed link is reported on the I/O
// thread.
class LinkHandler {
  public:
    virtual ~LinkHandler() = default;
    virtual void on_frame(const LinkPtr& link, Frame&& frame) = 0;
    // Called once, when the link fails; a local close() calls nothing.
    virtual void on_link_closed(const LinkPtr& link, CloseReason reason) = 0;
};

// What the engine knows about the other end; owned by the engine's logic.
enum class LinkRole {
    incoming,    // accepted, first frame not seen yet
    connecting,  // our outgoing connection, not connected yet
    member,      // host side of a joiner's link
    to_host,     // joiner side of the link to the host it joined
    mesh,        // player to player
    hello_wait,  // accepted hello waiting for the host to vouch for the player
};

class Link : public std::enable_shared_from_this<Link> {
  public:
    // A connected socket becomes the link's own; an unopened one is for connecting first.
    Link(asio::ip::tcp::socket socket, LinkHandler& handler, LinkPoller& poller,
         std::mutex& owner_mutex, const Clock& clock, size_t max_frame, size_t max_queue);
    ~Link();

    void start();  // start reading frames
    // Any thread: written at once, together with whatever waits before it. `now` is the
    // link's clock, read once by a caller that sends the frame on many links.
    void send(const Bytes& frame, Clock::TimePoint now);
    void send(const Bytes& frame) { send(frame, clock_.now()); }
    void send(std::vector<uint8_t> frame) {
        send(std::make_shared<const std::vector<uint8_t>>(std::move(frame)));
    }
    // A heartbeat: a reader at rest takes it at its next tick, it is not woken for it (see
    // kWakeBytes). Everything else sent wakes the other end.
    void send_quietly(const Bytes& frame);
    // Queues a frame for the next flush(), so that frames sent close together leave in one
    // write; true when nothing waited for a flush before (the caller then owes one).
    bool defer(const Bytes& frame, Clock::TimePoint now);
    bool defer(const Bytes& frame) { return defer(frame, clock_.now()); }
    Clock::TimePoint now() const { return clock_.now(); }
    // Writes what is queued, in as few calls as the socket takes; the rest waits for
    // write_ready(), and so does everything while the socket is full.
    void flush();
    // What the poller reported: read and hand over whole frames, write what is queued.
    void read_ready();
    // Reads what waits, reported or not, and takes the time its last bytes arrived as the time
    // the other end was last heard. `rest`: from now on the poller reports the link only once
    // kWakeBytes wait (or it ends), until bytes are left behind that would not reach that.
    void read_waiting(bool rest);
    void write_ready();
    // Stop handing frames over until resume_reading(); TCP then holds back the sender.
    void pause_reading();
    void resume_reading();
    // Close now, without calling the handler.
    void close();
    // Write what is queued, then end our direction and drop whatever still arrives until the
    // other end closes too; closing at once could reset the connection and lose the last frames.
    void close_after_flush();
    // Any thread: stop using the link; the I/O thread closes it and tells the handler why.
    void fail(CloseReason reason);
    bool closed() const { return closed_; }
    // Failed, and the handler not told yet: the report is on its way.
    bool failing() const { return failing_; }
    // Written yet to come: frames waiting for the keys or a flush, and sealed bytes.
    size_t queued_bytes() const { return pending_.size() + out_.size() - out_pos_; }
    // The keys are agreed with the other end.
    bool keyed() const { return record_.ready(); }
    // The public keys the link's keys were made from (the other end's once keyed()).
    std::span<const uint8_t> own_key() const { return record_.own_key(); }
    std::span<const uint8_t> peer_key() const { return record_.peer_key(); }

    // For connecting only: a connected link reads and writes its descriptor itself.
    asio::ip::tcp::socket& socket() { return socket_; }
    Clock::TimePoint last_heard() const { return last_heard_; }
    Clock::TimePoint last_sent() const { return last_sent_; }
    // The latest moment by which everything sent on the link had reached the other end (its
    // TCP acknowledged it), give or take kSentMarkEvery; the link's start before anything did.
    Clock::TimePoint delivered_through();
    // Everything handed to the link so far, as a point in its byte stream (frames waiting for a
    // flush are sealed now); nullopt before the keys are agreed. delivered(mark): the other
    // end's TCP has acknowledged all of it.
    std::optional<uint64_t> sent_mark();
    bool delivered(uint64_t mark) const;
    Clock::TimePoint created() const { return created_; }

    // The engine's bookkeeping.
    LinkRole role = LinkRole::incoming;
    PlayerId player = 0;         // the player bound to this link (the sender it speaks for)
    uint16_t listen_port = 0;    // the member's listener, from its join frame
    std::string remote_address;  // as seen from here, IPv4-mapped addresses made IPv4
    std::optional<HelloMsg> pending_hello;
    // A link we opened to a player keeps what went out on it until the player is first heard
    // on it: a player that turned the link away had read none of it.
    std::optional<std::vector<Bytes>> unanswered;
    size_t unanswered_bytes = 0;
    // Our last heartbeat on the link answered the other end's: our next one leads.
    bool heartbeat_answered = false;

  private:
    void parse();  // hands over the whole frames in the read buffer
    // Takes a frame to send, at `at`: sealed into out_ at once when `now` and nothing waits
    // before it, else kept in pending_ for seal_pending().
    bool enqueue(std::span<const uint8_t> frame, bool now, Clock::TimePoint at, bool wakes = true);
    void seal_pending();
    void write_frame(std::span<const uint8_t> frame, Clock::TimePoint now, bool wakes);
    void seal(std::span<const uint8_t> plain, Clock::TimePoint at);
    // One read; true when it may have left bytes behind (a part of a record or frame, or more
    // than the buffer took).
    bool read(bool waiting);
    void set_resting(bool rest);
    Clock::TimePoint last_arrival() const;  // of the other end's bytes, as TCP saw them
    void write_out();
    bool unsent() const { return !pending_.empty() || out_pos_ < out_.size(); }
    void update_watch();
    void start_draining();
    void close_socket();
    void note_sent(size_t bytes, Clock::TimePoint at);
    std::optional<uint64_t> acknowledged_bytes() const;

    asio::ip::tcp::socket socket_;
    int fd_ = -1;           // the connected socket, out of Asio's hands
    uint64_t key_ = 0;      // in the poller, once started
    uint32_t watched_ = 0;  // the readiness the poller reports for it
    LinkHandler& handler_;
    LinkPoller& poller_;
    std::mutex& owner_mutex_;
    const Clock& clock_;
    size_t max_frame_;
    size_t max_queue_;
    RecordStream record_;
    std::vector<uint8_t> in_;       // opened bytes, not whole frames yet
    std::vector<uint8_t> pending_;  // frames not sealed yet
    std::vector<uint8_t> out_;      // sealed bytes; out_[0, out_pos_) is written
    size_t out_pos_ = 0;
    // The frame being handed over; a handler that only reads it leaves its buffer to the next.
    Frame frame_;
    bool writing_ = false;    // the socket is full: the poller reports when it takes more
    bool deferred_ = false;   // queued frames wait for a flush() owed by whoever deferred them
    bool wake_owed_ = false;  // what waits to be sealed must wake the other end
    bool resting_ = false;    // the socket's low-water mark is kWakeBytes
    bool paused_ = false;
    bool closed_ = false;
    bool failing_ = false;
    bool socket_closed_ = false;
    bool close_when_flushed_ = false;
    bool draining_ = false;
    bool parsing_ = false;
    Clock::TimePoint last_heard_, last_sent_, created_;
    // Bytes handed to the link so far, and when: a mark each kSentMarkEvery at most, at most
    // kMaxSentMarks of them (the last one then takes in what follows).
    uint64_t sent_bytes_ = 0;
    std::deque<std::pair<Clock::TimePoint, uint64_t>> sent_marks_;
    Clock::TimePoint delivered_at_;
};

}  // namespace net
