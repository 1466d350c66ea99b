#pragma once
// One player's session, as a state machine that does no I/O: no sockets, no threads, no clock,
// no global randomness. The shell feeds it what happened (a link opened or closed, a frame, the
// application's calls, a tick), each with the time, and carries out what it asks for, which it
// polls as values (connect, send, close, deliver, ...), and ticks it again at next_tick().
//
// Membership is a sequence of numbered views. The host of a view proposes the next one (players
// in or out, a new host, a merge with another view); the players it lists acknowledge it, and
// it is installed once all of them have, so every player of a view lists the same players and
// host. A side cut off from the rest goes on as a view of its own under its oldest player; when
// the sides can reach each other again their hosts learn of each other and the older of the
// two hosts (by join order, then id) proposes their union.
//
// Every line carries its sender's view and sequence number. A sender keeps its lines until
// everyone it sent them to has said (in its heartbeats) that it has them, and sends them again
// whenever its way to a player changes (a new link, through the host, a new host); a receiver
// delivers a line once, in the sender's order, and only from a view it installed with the sender.
#include <deque>
#include <functional>
#include <map>
#include <set>

#include "frames.h"
#include "net/results.h"

namespace net::session {

using LinkId = uint64_t;
using namespace std::chrono_literals;

// Times that decide how fast faults are seen and mended.
struct Timings {
    std::chrono::milliseconds heartbeat = 900ms;
    std::chrono::milliseconds silence = 2000ms;   // a link this silent is cut
    std::chrono::milliseconds proposal = 600ms;   // acks not in by then are out of the view
    std::chrono::milliseconds connect = 2000ms;   // a join or link that has not formed
    std::chrono::milliseconds relink = 250ms;     // a missing link to a member is tried again
    std::chrono::milliseconds probe = 1000ms;     // players of other views are looked for
    std::chrono::milliseconds forget = 120000ms;  // players of other views are forgotten
};

// What the shell gives the core: randomness and the hello's proof.
class Env {
  public:
    virtual ~Env() = default;
    virtual uint64_t random() = 0;  // never guessable in the program
    virtual HelloProof prove(const Token& token, std::span<const uint8_t> link_key) = 0;
};

struct SessionInfo {
    Guid application;
    Guid instance;
    uint32_t flags = 0;
    uint32_t max_players = kMaxViewMembers;
    std::string name;
};

enum class CloseWhy { eof, reset, malformed, overflow, timeout, local };

// System messages to the application (the sender is DPID_SYSMSG).
constexpr uint32_t kSysCreatePlayer = 3;
constexpr uint32_t kSysDestroyPlayer = 5;
constexpr uint32_t kSysHost = 0x101;
// This player was host and is no longer: a merge gave the place to the other side's host.
constexpr uint32_t kSysNoLongerHost = 0x102;

// What the core asks the shell to do.
struct Connect {
    LinkId link;
    Address to;
};
struct Send {
    LinkId link;
    Bytes body;  // one frame's body; the shell adds the length
};
struct Close {
    LinkId link;
    bool flush;  // write what is queued first
};
struct PauseReading {
    LinkId link;
    bool paused;
};
struct Deliver {
    PlayerId from;
    std::vector<uint8_t> payload;
};
struct System {
    std::array<uint32_t, 4> words;  // {type, 1, player, players now}, or {type, 0, 0, 0}
};
enum class Operation { open, create_player };
struct Result {
    Operation op;
    HResult result;
};
struct MapPorts {};
using Output = std::variant<Connect, Send, Close, PauseReading, Deliver, System, Result, MapPorts>;

class Core {
  public:
    Core(Env& env, Timings timings = {});

    // ---- the application ----
    // Results come as Result outputs (open and create_player); send answers at once.
    void open_create(Time now, const SessionInfo& info, uint16_t listen_port);
    void open_join(Time now, const SessionInfo& info, const Address& host, uint16_t listen_port);
    void create_player(Time now, const std::string& name);
    HResult send(Time now, PlayerId to, std::span<const uint8_t> payload);
    void leave(Time now);

    // ---- the links ----
    LinkId accepted(Time now, const Address& from);  // an incoming connection
    // A link (ours or accepted) is up and keyed: own and peer are its two keys.
    void link_up(Time now, LinkId link, std::span<const uint8_t> own_key,
                 std::span<const uint8_t> peer_key);
    void frame(Time now, LinkId link, std::span<const uint8_t> body);
    void link_closed(Time now, LinkId link, CloseWhy why);  // also for a connect that failed
    // How many bytes sent on the link are not yet acknowledged by the other end.
    void unacknowledged(Time now, LinkId link, size_t bytes);
    // A search found a place of our session whose host listens at `at`. Hosts of places that
    // never shared a player meet this way, and the older of the two proposes their union.
    void found(Time now, const Address& at);

    void tick(Time now);
    std::optional<Time> next_tick() const;
    std::optional<Output> poll();
    bool has_output() const { return !out_.empty(); }

    // ---- what the application and tests read ----
    bool open() const { return open_; }
    PlayerId self() const { return self_; }
    bool is_host() const { return self_ != 0 && view_.id.host == self_; }
    const View& view() const { return view_; }  // the installed view
    std::vector<PlayerId> players() const;
    // For tests and tools: called with each decision, and with each view installed.
    std::function<void(const std::string&)> trace;
    std::function<void(const View&)> on_view;

  private:
    enum class Role { connecting, incoming, to_host, joiner, mesh, meet };
    struct LinkState {
        LinkId id = 0;
        Role role = Role::connecting;
        Address address;
        bool up = false;
        std::vector<uint8_t> own_key, peer_key;
        PlayerId player = 0;  // proven by its hello (or the join it made)
        bool outgoing = false;
        Time created{}, heard{}, sent{};
        Time pinged{};  // our last heartbeat on it
        size_t unacknowledged = 0;
        std::optional<Time> over_since;         // unacknowledged above the bound since then
        std::optional<HelloMsg> waiting_hello;  // from a player we do not know yet
    };
    struct Peer {  // another player we share a view with, or knew
        LinkId link = 0;
        bool relayed = false;  // through the host, for want of a link
        Time heard{};          // when we last heard it on any path
        Time came_back{};      // when its link spoke again after a silence
        Time relay_pinged{};   // our last heartbeat to it through the host
        Time relay_since{};    // when we began to reach it through the host
        Time next_try{};       // when a missing link is tried again
        Time grace{};          // counts as reachable until then, while links form
        std::string seen_at;   // the address its link came from or went to
        uint64_t acked = 0;    // our lines it has, through this sequence
        uint64_t base = 0;     // our last line before it came into our view
        uint64_t handled = 0;  // its lines we delivered or passed over, through this sequence
        size_t owed = 0;       // bytes of its lines we took since we last told it what we have
        uint64_t last_to = 0;  // our last line to it (0: none since it came into our view)
        uint64_t since = 0;    // we take its lines from views numbered from this on
        ViewId said_view;      // the view it says it is in
        Time said_since{};
        uint32_t deaf_ms = 0;  // how long it last said it has not heard us
        Time deaf_said{};
        Time resent{};              // when our lines last went again
        Time asked{};               // when we asked the host to have it dial us
        bool dial_back = false;     // we dial it, older or not: it could not dial us
        std::deque<Bytes> waiting;  // frames for it until a way opens
        size_t waiting_bytes = 0;
        std::map<uint64_t, DataMsg> early;  // its lines we cannot take yet, by sequence
        size_t early_bytes = 0;
    };
    struct Line {
        uint64_t seq;
        ViewId view;
        PlayerId to;
        std::shared_ptr<const std::vector<PlayerId>> audience;  // the view's members, sorted
        std::vector<uint8_t> payload;
        Time sent;
    };
    struct Proposal {
        View view;
        std::set<PlayerId> acked, refused;
        Time deadline{};
    };
    struct Promise {
        ViewId view;
        View proposed;
        Time deadline{};
    };
    struct Known {  // a player of another view, looked for so that the views can merge
        Member member;
        Time until{};
    };

    // Outputs.
    void emit(Output o) { out_.push_back(std::move(o)); }
    void send_link(LinkId link, const Bytes& body);
    void send_link(LinkId link, const Message& m);
    void close_link(LinkId link, bool flush);     // without a word to what depends on it
    void cut(Time now, LinkId link, bool flush);  // closes it, and the player is out of reach
    void system(uint32_t type, PlayerId id = 0);
    template <class F>
    void note(F&& what) {
        if (trace) trace(what());
    }
    static std::string describe(const View& v);

    // Links and peers.
    LinkState* link(LinkId id);
    LinkId connect(Time now, const Address& to, Role role, PlayerId player);
    void drop_link(Time now, LinkId id);
    void bind(Time now, LinkState& l, PlayerId id);
    bool made_by_us(const LinkState& l) const;
    void connect_player(Time now, const Member& m);
    const Member* find_member(PlayerId id) const;  // in the view, a proposal or known
    void retry_hellos(Time now);
    void evict(Time now, PlayerId id);
    Peer& peer(PlayerId id) { return peers_[id]; }
    bool reachable(Time now, PlayerId id) const;
    bool linked(Time now, const Peer& p) const;  // on a link heard lately
    std::string seen_at(PlayerId id) const;
    Time peer_heard(PlayerId id) const;
    bool fresh(Time now, PlayerId id) const;  // reachable and heard within a heartbeat or so
    bool moved_on(PlayerId id) const;
    bool astray(Time now, PlayerId id) const;
    bool deaf(Time now, PlayerId id) const;
    Time deaf_mark(const LinkState& l) const;  // when a link's silence is told to its other end
    static uint32_t unheard_ms(Time now, Time heard);
    // Sends to a player of the view: on its link, through the host, or held until a way opens.
    void send_player(Time now, PlayerId id, const Bytes& body, bool relayable);
    void path_changed(Time now, PlayerId id);
    void resend(Time now, PlayerId id);
    void flush_waiting(Time now, PlayerId id);
    void link_members(Time now);
    bool connects_to(PlayerId other) const;  // which end of a pair makes the link

    // Frames.
    void on_message(Time now, LinkState& l, Message&& m);
    void on_join(Time now, LinkState& l, const JoinMsg& m);
    void on_player_request(Time now, LinkState& l, const PlayerRequestMsg& m);
    void on_player_ok(Time now, LinkState& l, const PlayerOkMsg& m);
    void on_hello(Time now, LinkState& l, const HelloMsg& m);
    void on_data(Time now, PlayerId from, DataMsg&& m);
    void take_line(PlayerId from, DataMsg&& m);
    void take_early(PlayerId from);
    void acknowledge(Time now, PlayerId id);  // a heartbeat now, on its link or through the host
    void on_ping(Time now, PlayerId from, const PingMsg& m);
    void on_relay(Time now, LinkState& l, RelayMsg&& m);
    void on_propose(Time now, LinkState& l, ProposeMsg&& m);
    void on_ack(Time now, PlayerId from, const AckMsg& m);
    void on_install(Time now, PlayerId from, const InstallMsg& m);
    void on_info(Time now, PlayerId from, InfoMsg&& m);
    void on_leave(Time now, LinkState& l);
    void on_dial(Time now, PlayerId from, const DialMsg& m);
    void on_meet(Time now, LinkState& l, MeetMsg&& m);
    void dial_failed(Time now, PlayerId id);
    void go_relayed(Time now, PlayerId id);

    // Views.
    void install(Time now, const View& v);
    void propose(Time now, View v);
    void step(Time now);
    uint64_t promised_number(Time now) const;
    bool promised(Time now) const;
    static bool beats(const View& a, const View& b);  // which proposal a player takes
    bool acceptable(Time now, const View& v) const;
    void remember_tokens(Time now, const Member& m);
    View described() const;  // our view, with the addresses we reach its players at
    Bytes info();
    void check_view(Time now);  // as host: does the view still hold the players it should?
    void take_over(Time now);   // as a member whose host is gone
    void consider_merge(Time now, const View& other);
    void announce(Time now);  // tells our players of the view we will merge into
    bool wins_merge(const View& mine, const View& other) const;
    Member self_member() const;
    void remember(Time now, const Member& m);
    void probe(Time now);
    void heartbeats(Time now);
    void retransmit(Time now);
    void watch_silence(Time now);
    void trim_lines();
    void end_session(Time now);

    Env& env_;
    Timings t_;
    std::deque<Output> out_;
    Time now_{};  // of the input being handled
    bool open_ = false;
    bool joining_ = false;        // open_join until join_ok
    bool making_player_ = false;  // create_player until the view with us is installed
    Time op_deadline_{};
    SessionInfo info_;
    uint16_t listen_port_ = 0;
    std::string name_;
    PlayerId self_ = 0;
    uint64_t order_ = 0;
    Token token_{};
    LinkId host_link_ = 0;  // the join link, until our first view
    LinkId next_link_ = 1;
    std::map<LinkId, LinkState> links_;
    std::map<PlayerId, Peer> peers_;
    View view_;
    std::optional<Proposal> proposal_;
    std::optional<Promise> promise_;
    std::optional<View> taken_;  // the last proposal we took, until a view at least as late
    Time installed_at_{};
    uint64_t highest_number_ = 0;         // seen in any view or proposal
    std::map<PlayerId, Member> joiners_;  // as host: admitted, waiting for the next view
    std::map<PlayerId, LinkId> joiner_links_;
    std::map<PlayerId, Known> known_;
    std::optional<View> merge_with_;  // as host: a view we will propose our union with
    std::optional<View> announced_;   // as host: the view we last told our players we join
    Time announced_at_{};
    bool announce_due_ = false;               // announced_ changed since we last told our players
    std::map<PlayerId, ViewId> views_heard_;  // as host: the latest view of each other host
    std::set<PlayerId> left_;                 // players that said goodbye: never merged back
    std::set<PlayerId> evicted_;              // as host: too slow, out with the next view
    std::set<ViewId> installed_;              // lately: we deliver lines of these views only
    std::shared_ptr<const std::vector<PlayerId>> audience_;  // the view's members, sorted
    std::optional<Time> host_lost_;                          // since when we cannot reach our host
    uint64_t seq_ = 0;
    std::deque<Line> lines_;  // sent and not yet had by everyone
    size_t line_bytes_ = 0;
    Time next_probe_{};
    std::map<std::string, Time> met_at_;  // as host: places found by a search, when we last met
};

}  // namespace net::session
