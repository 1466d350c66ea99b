#pragma once
// Every timing, size and port constant of the session engine, in one place.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace net {

using namespace std::chrono_literals;

// UDP port on which hosts answer session searches; the TCP listener takes the same number by
// default, so that one firewall rule covers a host.
constexpr uint16_t kDiscoveryPort = 24713;
// A listener whose port is taken tries the next ones, this many in all, then any free port.
constexpr uint16_t kListenPortTries = 64;
// IPv6 link-local group that hosts join on every interface for LAN searches.
constexpr const char* kDiscoveryGroupV6 = "ff02::5155:494c";
// Broadcast on loopback reaches every engine of this machine that shares the port.
constexpr const char* kLoopbackBroadcast = "127.255.255.255";

// Session search: requests are repeated so that a lost datagram costs one interval only.
constexpr std::chrono::milliseconds kSearchRepeat = 100ms;
constexpr std::chrono::milliseconds kSearchDefaultTimeout = 1000ms;  // time-out 0
// With time-out 0 a search of the LAN ends this long after the last new session: the sessions
// of a LAN answer within a few milliseconds of each other, and this leaves two more repeats
// for an answer that was lost. A search of named machines ends kSearchSettle after the last
// new session: the copies on a machine answer its one request together, and one more repeat
// covers an answer lost or late. A search that hears nothing runs the whole time-out.
// bench/search_bench measures the answers these are chosen from.
constexpr std::chrono::milliseconds kSearchQuiet = 250ms;
constexpr std::chrono::milliseconds kSearchSettle = 150ms;
constexpr std::chrono::milliseconds kSearchMaxTimeout = 2000ms;
// Addresses a search keeps for one session (a session answers on each way it is reached, and
// anyone on the LAN can answer in its name): a join tries them in turn.
constexpr size_t kMaxHostsPerSession = 8;
// A host reads its interfaces for the addresses its answers list at most this often: a search
// storm must not make it ask the kernel for them with every request.
constexpr std::chrono::milliseconds kInterfacesFresh = 1000ms;

// Joining: connecting to the host and waiting for its answers.
constexpr std::chrono::milliseconds kConnectTimeout = 2000ms;
// A host's listener sends its key at once: while other addresses answered for the place, one
// that has not sent it within this is left for the next.
constexpr std::chrono::milliseconds kHostFirstWord = 500ms;
static_assert(kHostFirstWord < kConnectTimeout);
// An accepted connection must introduce itself (and be vouched for by the host) within this.
constexpr std::chrono::milliseconds kHelloTimeout = 2000ms;
// A link to an older player that failed to form or broke is tried again after this, for as
// long as that player is in the session.
constexpr std::chrono::milliseconds kMeshRetry = 250ms;

// Keep-alive: every link carries a heartbeat, unless it carried data; a link silent past the
// time-out is dropped. The tick runs when something falls due (a heartbeat, a player's silence,
// a time-out) and each interval while a player is out of reach; its timer is never set further
// ahead than the tick interval. A heartbeat that comes while ours on that link is due within
// half an interval is answered at once, and the two ends of a link take turns leading
// (kHeartbeatLead).
constexpr std::chrono::milliseconds kTickInterval = 1000ms;
constexpr std::chrono::milliseconds kHeartbeatInterval = 900ms;
constexpr std::chrono::milliseconds kKeepAliveTimeout = 2000ms;
// A heartbeat that follows our answer to the other end's goes this much before the interval is
// out, so that it arrives before the other end's own falls due (a round trip and the wake-ups
// on both ends must fit in it): the other end answers it, and the ends take turns leading. Then
// a heartbeat costs three wake-ups between the two ends, not four, and each end pays half.
constexpr std::chrono::milliseconds kHeartbeatLead = 50ms;
static_assert(kHeartbeatLead < kHeartbeatInterval / 2);
// A player whose heartbeat leaves a whole interval late (its process was busy) is still heard
// within the time-out, by the others and by its own check that it was not stopped.
static_assert(2 * kHeartbeatInterval < kKeepAliveTimeout);
// A host answers searches only while it has heard from most of the session this recently: cut
// off from the others, it stops looking like the session before they replace it. A host drops a
// silent player only once most of the session was heard after that player fell silent, so a
// host that was itself stopped, starved or cut off (the others all fell silent at once) drops
// nobody, however late it looks.
constexpr std::chrono::milliseconds kRecentlyHeard = 1500ms;
// Live players must count as recently heard, and a cut-off host must stop answering before the
// next host can have taken its place.
static_assert(kHeartbeatInterval < kRecentlyHeard && kRecentlyHeard < kKeepAliveTimeout);
// A host that took over from one most of the session no longer heard answers no search for this
// long: the old host may still hear the others and learn only now that it has been replaced, and
// a newcomer must never find two hosts of one session.
constexpr std::chrono::milliseconds kTakeOverQuiet = 1000ms;
// Nor does a host answer unless what it sent most of the session this recently has arrived (TCP
// acknowledged it). A player stops hearing its host only a keep-alive time-out after the last
// word arrived, and its next host answers a take-over's quiet after that: so an old host on a
// stalled network has stopped answering a whole quiet before a new one starts, even when what
// the others said of it is still on its way to it.
constexpr std::chrono::milliseconds kDeliveredRecently = kKeepAliveTimeout;
static_assert(kHeartbeatInterval < kDeliveredRecently && kDeliveredRecently <= kKeepAliveTimeout);
// How finely a link notes when it sent what (see Link::delivered_through).
constexpr std::chrono::milliseconds kSentMarkEvery = 100ms;
constexpr size_t kMaxSentMarks = 64;

// A link at rest is read at the keep-alive tick and whenever at least this many bytes wait (the
// socket's low-water mark): so the heartbeats of a session at rest wake nobody, and the tick
// reads them, with the time they arrived. Everything else is sealed onto the wire in at least
// this many bytes (in more, smaller records where it is shorter), and wakes the reader at once.
// A plain heartbeat's record is 29 bytes: two of them may wait between ticks.
constexpr size_t kWakeBytes = 64;

// A thread that reads the links while it waits for its player's event and then stays away this
// long (its application is busy) gives them back to the engine's I/O thread.
constexpr std::chrono::milliseconds kReadHandBack = 50ms;

// An application's line goes out at once and owes a flush on the I/O thread; what it sends
// while that flush is on its way waits for it, up to kMaxBurstBatch bytes on a link, and
// leaves in the same write: a stream of lines costs one wake-up of the I/O thread and one
// write per link and batch, not a write per link and line.
// Larger batches save few writes more and leave the plaintext of a broadcast to 49 links
// waiting in more memory than the caches hold (session_bench: 16 KiB costs about 7 % less CPU
// per line than 64 KiB, 8 KiB more again).
constexpr size_t kMaxBurstBatch = 16 * 1024;
// A line is part of a stream only when it follows the application's previous line this closely
// (a few flush cycles); a line after a longer pause (a person typing) goes out at once on the
// sending thread, as a lone line does, instead of waking the I/O thread to write it. Much
// shorter, a streaming sender that is only descheduled for a moment under load would write its
// next line at once to every link.
constexpr std::chrono::milliseconds kStreamGap = 2ms;

// Leaving: how long close() waits for the leave frames to be written.
constexpr std::chrono::milliseconds kLeaveFlushTimeout = 500ms;

// Port mappings on the home router (UPnP-IGD, else NAT-PMP/PCP). Leases run out by themselves
// when a process dies without removing them; a live one is checked (and renewed) every
// kPortMapCheck, or at half its lease when that is sooner. Each exchange with the router runs in
// a worker process that is killed at kPortMapWorkerDeadline and may grow by
// kPortMapWorkerMemory: what a router sends costs the program neither time nor memory.
constexpr std::chrono::seconds kPortMapLease = 1200s;
constexpr std::chrono::seconds kPortMapCheck = 60s;
constexpr std::chrono::milliseconds kUpnpDiscoverWait = 1000ms;
constexpr std::chrono::milliseconds kNatPmpWait = 2000ms;
constexpr std::chrono::seconds kPortMapWorkerDeadline = 10s;
constexpr size_t kPortMapWorkerMemory = 32u << 20;
// Without a router that maps ports, another try this often (one may appear, or come back).
constexpr std::chrono::seconds kPortMapRetry = 60s;
// External ports tried when the router already forwards ours to another machine.
constexpr uint16_t kExternalPortTries = 8;

// Limits that keep a misbehaving peer from growing our memory.
constexpr size_t kMaxFrameBytes = 64 * 1024;            // one frame's body
constexpr size_t kMaxLinkQueueBytes = 4 * 1024 * 1024;  // unsent bytes per link
constexpr size_t kMaxReceiveQueueBytes = 64 * 1024 * 1024;
constexpr size_t kMaxNameBytes = 256;
// The most players one frame lists (a player_ok names everyone already there), so the most a
// session can hold; an application sets its own maximum through EngineConfig and SessionDesc.
constexpr uint32_t kMaxRosterEntries = 50;
// Host frames (introduce, destroy) from the next host, kept until we see our host go.
constexpr size_t kMaxEarlyHostFrames = 256;

// Admission. Connections from one address that are not a player yet (nothing said, a join
// without its player, a hello nobody has vouched for); one more is closed at once.
constexpr size_t kMaxUnadmittedPerAddress = 4;
// Joins per address: a burst the size of a whole session, then one per interval.
constexpr std::chrono::milliseconds kJoinInterval = 100ms;
// Connections one address may open, before any key work is done for them: a burst (twice a
// whole session's joins, on the real clock), then one per interval. The key work of a connection
// (an X25519 key pair and exchange, about 60 us) is bounded in all too, shared among the
// addresses that connect, so that a flood from many addresses costs a few percent of a core and
// a newcomer still gets its turn at once.
constexpr std::chrono::milliseconds kConnectionInterval = 10ms;
constexpr size_t kMaxHandshakesPerSecond = 500;
// Unadmitted connections at least this old make room for new ones (from their own address, or
// from anywhere when out of descriptors): a real joiner has said who it is by then. Out of
// descriptors with none to close, accepting waits kAcceptBackoff instead of spinning.
constexpr std::chrono::milliseconds kShedAge = 250ms;
constexpr std::chrono::milliseconds kAcceptBackoff = 100ms;
// Connections accepted at most, in all: one that is turned away is dropped at once and made
// again at once, so a flood would otherwise cost as much work as it has connections to make.
// Beyond a burst, accepting pauses; what waits stays in the backlog, in order, so a real
// player behind a flood of kMaxAcceptsPerSecond / 4 connections at a time waits at most a
// quarter of a second.
constexpr size_t kMaxAcceptsPerSecond = 4000;
constexpr size_t kAcceptBurst = 200;
constexpr std::chrono::milliseconds kAcceptPause = 1000ms * kAcceptBurst / kMaxAcceptsPerSecond;
// A removed player's id is refused (and not handed out again) at least this long, past every
// time-out within which anyone could still speak for it; at most this many are remembered.
constexpr std::chrono::milliseconds kRemovedIdHold = 4 * kKeepAliveTimeout + kHelloTimeout;
constexpr size_t kMaxRemovedIds = 4096;
// Addresses a rate limiter follows at once; beyond them, newcomers are refused.
constexpr size_t kMaxRateSources = 1024;

// Discovery. A request is padded to this size, which holds the largest reply (a reply is
// never larger than the request that asked for it; see kMaxReplyBytes); shorter requests are
// ignored.
constexpr size_t kSearchRequestBytes = 368;
// Replies to one source address: a burst, then one per interval. Sealing a reply costs an
// X25519 exchange (about 57 us): all sources together get at most kMaxRepliesPerSecond, shared
// among them, so that a storm from many addresses costs a host a few percent of a core and a
// real searcher still gets its turn. Direct requests passed on to the other copies of the
// machine are limited alike.
constexpr size_t kReplyBurst = 20;
constexpr std::chrono::milliseconds kReplyInterval = 25ms;
constexpr size_t kMaxRepliesPerSecond = 1000;

}  // namespace net
