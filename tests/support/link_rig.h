#pragma once
// One Link over a socketpair, read the way the engine reads its links, with a handler the test
// scripts: the link reader on its own, for unit tests and the link fuzz target. The other end
// speaks the link's record stream, keyed as soon as the rig is made.
#include <asio.hpp>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "net/link.h"
#include "net/link_pump.h"

namespace net::testing {

class LinkRig : public LinkHandler {
  public:
    explicit LinkRig(size_t max_frame = kMaxFrameBytes, size_t max_queue = kMaxLinkQueueBytes);
    ~LinkRig() override;
    LinkRig(const LinkRig&) = delete;
    LinkRig& operator=(const LinkRig&) = delete;

    // The other end: seals the bytes as one record and writes what the socket takes now.
    void peer_write(std::span<const uint8_t> bytes);
    // Bytes as they are, after what waits: a peer that does not keep to the record stream.
    void peer_write_raw(std::span<const uint8_t> bytes);
    // Seals and writes all of it, pumping while the socket is full; false once the link takes
    // no more.
    bool peer_send(std::span<const uint8_t> bytes);
    void peer_shutdown();  // ends the other end's direction
    // Reads and writes what the link has ready and runs what it posted, reading what it sent
    // at the other end, until nothing moves (at most `rounds` times).
    void pump(int rounds = 64);
    // Runs f under the owner's mutex, as the engine calls its links.
    void locked(const std::function<void()>& f);
    // A pump over the rig's poller, for sending as the engine sends (made on first use).
    LinkPump& link_pump();

    // Called for each frame after it is recorded, under the owner's mutex.
    std::function<void(const LinkPtr&, const Frame&)> on_frame_do;
    LinkPtr link;  // the engine's reference to it; a handler may drop it
    std::vector<Frame> frames;
    std::vector<CloseReason> failures;   // as reported to the handler
    std::vector<uint8_t> peer_received;  // what the link sent, opened, up to the first MiB
    size_t peer_wire_bytes = 0;          // what the link sent, as it came off the socket
    bool peer_eof = false;
    bool peer_broken = false;  // what the link sent did not open

  private:
    void on_frame(const LinkPtr& link, Frame&& frame) override;
    void on_link_closed(const LinkPtr& link, CloseReason reason) override;
    bool peer_read();
    bool peer_flush();  // true when the socket took something

    asio::io_context io_;
    LinkPoller poller_;
    std::mutex mutex_;
    SteadyClock clock_;
    int peer_ = -1;
    RecordStream peer_record_;
    std::vector<uint8_t> peer_out_, peer_plain_;
    std::unique_ptr<LinkPump> link_pump_;
};

}  // namespace net::testing
