/*
 * Plays a scenario of players joining, failing and losing their network against real session
 * cores, all on one thread and in simulated time. A queue of timed events moves the clock.
 * Handling an event calls into a player's core, and drain() then carries out what that core asks
 * for, which queues segments on simulated links and so makes further events. Views and delivered
 * lines are judged as they appear, hosts and agreement between players at a regular check, and
 * missing lines at the end. The first broken promise stops the run. The random draws here come
 * from generators seeded by the caller's seed, so a schedule can be played again.
 */
#include "simulator.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <set>
#include <utility>

#include "net/session/core.h"

namespace sim {

using namespace net::session;
using std::chrono::duration_cast;
using Dur = std::chrono::nanoseconds;

namespace {

// Players share this one port and differ by address; a connect to another port is refused in
// carry_out().
constexpr uint16_t kPort = 24713;
// A cut side or a healed network settles within this; so does a woken player.
constexpr auto kSettle = std::chrono::milliseconds(3000);
// A player whose host is out of reach has a new one within this (detection and take-over).
constexpr auto kHostless = std::chrono::milliseconds(3500);
// A promise that depends on elapsed time can be found broken up to this much after its limit has
// passed.
constexpr auto kCheckEvery = std::chrono::milliseconds(100);
// Each host searches for places of its session this often; a search reaches the hosts it can.
constexpr auto kSearchEvery = std::chrono::milliseconds(1000);
// What the shell tells a core of a link's unacknowledged bytes, once there are this many.
constexpr size_t kReportUnacked = 64 * 1024;
// Four payloads of this size come to 64 KiB, the level of kReportUnacked, so a flood soon brings a
// slow link to that report.
constexpr size_t kFloodLineBytes = 16 * 1024;
// Bounds both the event queue and the segments waiting in one direction of a link.
constexpr size_t kMaxQueued = 1'000'000;
constexpr uint64_t kMaxEvents = 2'000'000;  // a schedule of 50 players runs some 100 000
constexpr size_t kMaxLinks = 100'000;

// Cuts off below a nanosecond: 0.25 gives 250 000 000 ns.
Dur secs(double s) { return Dur(static_cast<int64_t>(s * 1e9)); }
double secs_of(Dur d) { return static_cast<double>(d.count()) / 1e9; }

// What a core gets from outside itself: random numbers and hello proofs. Every join attempt gets
// its own generator, so how much one core draws does not shift the numbers the world or another
// core sees.
class SimEnv : public Env {
  public:
    explicit SimEnv(uint64_t seed) : rng_{seed} {}
    uint64_t random() override { return rng_.next(); }
    HelloProof prove(const Token& token, std::span<const uint8_t> key) override {
        HelloProof p{};
        // A simple running hash in the style of FNV, xor then multiply, not a cryptographic one.
        // It depends on nothing but token and key, so two players holding the same pair compute
        // the same proof.
        uint64_t h = 1469598103934665603ull;
        auto mix = [&](uint8_t b) { h = (h ^ b) * 1099511628211ull; };
        for (size_t i = 0; i < p.size(); ++i) {
            // The state h is carried over from one output byte to the next, and token, key and
            // index are mixed in again for each.
            for (uint8_t b : token) mix(b);
            for (uint8_t b : key) mix(b);
            mix(static_cast<uint8_t>(i));
            p[i] = static_cast<uint8_t>(h >> 24);
        }
        return p;
    }

  private:
    Rng rng_;
};

// One unit on its way in one direction. Only a frame has a body; fin and rst are queued with a
// null one. They wait in the same queue as the frames, so a fin arrives after the data sent before
// it.
struct Seg {
    enum Kind : uint8_t { frame, fin, rst };
    Time at;
    Kind kind;
    Bytes body;
};

struct Dir {  // one way of a link
    std::deque<Seg> q;
    // Arrival time of the newest segment queued here; send_seg() lets no later segment arrive
    // before it.
    Time last{};
    bool paused = false;  // the receiver does not read
    bool shut = false;    // the sender wrote its last
    // A dir event is waiting for this direction. schedule() adds no other while it is set, and
    // pump() clears it first thing.
    bool scheduled = false;
    size_t bytes = 0;   // of the frames on their way: what the sender's kernel has not had acked
    Time busy_until{};  // a slow reader is still on the last frame it took from here
    bool reported = false;  // the sender was told of its unacknowledged bytes
};

// A connection between two players. end[0] dialled and end[1] was dialled, so only end[0] starts
// open. Each core has its own id for the link, and id[1] stays 0 until the dialled core has
// accepted, which other code reads as "not connected yet".
struct SimLink {
    int end[2];
    LinkId id[2] = {0, 0};
    bool open[2] = {true, false};
    Dir dir[2];  // dir[k]: from end[k] to the other
};

// One player and what the checks remember of it. A join goes from joining to in, or to failed,
// which is tried again a second later; killed and left are final. A player that left still counts
// as live, so its core goes on being served.
struct Player {
    enum State { absent, joining, in, left, killed, failed };
    // Declared before core and so destroyed after it, because the core is built on this object.
    std::unique_ptr<SimEnv> env;
    std::unique_ptr<Core> core;
    State state = absent;
    bool frozen = false;
    // The event queue cannot take an event back. A newer wake or tick raises its number here, and
    // an event that carries an older one is ignored when it comes up.
    uint64_t wake_gen = 0;
    uint64_t tick_gen = 0;
    // The time the waiting tick event was made for; drain() queues another only when the core
    // names a different one.
    std::optional<Time> tick_at;
    // From this core's id of a link to the link's index in World::links_.
    std::map<LinkId, int> links;
    PlayerId id = 0;
    // The views installed, oldest first. together_from() and the delivery check read it to learn
    // what this player had agreed to.
    std::vector<View> history;
    // Number of the last line sent. The first line is 1, so line c stands at sent_[i][c - 1].
    uint32_t counter = 0;
    // When the host of hostless_view was first found out of reach; empty while all is well. A new
    // view without a good host starts the time again.
    std::optional<Time> hostless_since;
    ViewId hostless_view;
    int joins = 0;
    bool firewalled = false;
    std::vector<int> pending;  // connects to it while it was frozen: its kernel holds them
    Time slow_until{};
    double slow_rate = 0;  // bytes a second from each link while slow
    Time flood_until{};
    double flood_rate = 0;  // lines a second while flooding
};

// Something due at a time. a is a player, a link or an action, depending on the kind, and b is the
// direction for a dir event. gen holds the generation of a tick or wake, but for starve it holds
// the end time in nanoseconds.
struct Ev {
    enum Kind : uint8_t {
        dir,
        tick,
        connect,
        action,
        line,
        check,
        wake,
        join,
        starve,
        search,
        flood
    };
    Time at;
    uint64_t seq;
    Kind kind;
    int a;
    int b;
    uint64_t gen;
    // Turned round by std::greater, this puts the earliest event on top. Events of the same time
    // come out in the order they were pushed: seq 7 before seq 9. Without that tie-break their
    // order would be up to the heap.
    bool operator>(const Ev& o) const { return at != o.at ? at > o.at : seq > o.seq; }
};

// What a sender saw when it typed a line. final_checks() expects the line at those members that
// stayed together with the sender from that view on.
struct LineRec {
    uint32_t counter;
    ViewId view;
    std::vector<PlayerId> members;
};

// The whole simulated world: clock, event queue, players, links and the record the promises are
// judged by. It keeps a reference to the scenario, which must outlive it.
class World {
  public:
    World(const Scenario& s, uint64_t seed, bool trace) : s_(s), rng_{seed}, tracing_(trace) {
        // The clock starts well after the epoch, so that a default Time{} in fields such as
        // busy_until, slow_until or stalled_ reads as long past, that is, as not in force.
        start_ = Time(std::chrono::seconds(1000));
        now_ = start_;
        end_ = start_ + secs(s.seconds);
        info_.application.bytes[0] = 0x74;
        info_.instance.bytes[0] = static_cast<uint8_t>(seed);
        info_.name = "Quillo:Ver1.2";
        // An action may name a player beyond the starting ones, who then has a slot but stays
        // absent until a join action. With 3 players and an action on player 4 there are 5 slots.
        // Only a is looked at here, so b and the group must stay within that size.
        size_t most = s.players;
        for (const auto& a : s.actions)
            if (a.a >= 0) most = std::max<size_t>(most, a.a + 1);
        players_.resize(most);
        blocked_.assign(most, std::vector<bool>(most, false));
        stalled_.assign(most, std::vector<Time>(most, Time{}));
        // Joins come 50 ms apart with player 0 first, since only it may create the place.
        for (int i = 0; i < s.players; ++i) push(start_ + secs(0.05 * i), Ev::join, i);
        for (size_t i = 0; i < s.actions.size(); ++i)
            push(start_ + secs(s.actions[i].at), Ev::action, static_cast<int>(i));
        // Checks and searches push themselves again each time they are handled, so one of each is
        // enough to start them.
        push(start_ + kCheckEvery, Ev::check, 0);
        push(start_ + kSearchEvery, Ev::search, 0);
    }

    Outcome run() {
        while (!q_.empty() && out_.ok) {
            Ev e = q_.top();
            q_.pop();
            // Segments that TCP is still sending again arrive before the promises are judged.
            if (e.at > std::max(end_, unsettled_until_ + kSettle)) break;
            now_ = e.at;
            // pump() counts the segments it delivers here too, so a loop inside a single event
            // also reaches the limit.
            ++out_.events;
            handle(e);
            // A storm of events is a fault of its own: something loops, or grows without bound.
            if (q_.size() > kMaxQueued || out_.events > kMaxEvents || links_.size() > kMaxLinks)
                fail("runaway: " + std::to_string(q_.size()) + " events waiting, " +
                     std::to_string(out_.events) + " run, " + std::to_string(links_.size()) +
                     " links made");
        }
        if (out_.ok) final_checks();
        if (tracing_) {
            std::string ids = "ids:";
            for (const auto& [id, i] : by_id_)
                ids += " " + std::to_string(id) + "=p" + std::to_string(i);
            note(-1, ids);
        }
        // Hands the result away, so a World can run only once.
        return std::move(out_);
    }

  private:
    // ---- events ----
    void push(Time at, Ev::Kind k, int a, int b = 0, uint64_t gen = 0) {
        q_.push(Ev{at, seq_++, k, a, b, gen});
    }

    void handle(const Ev& e) {
        switch (e.kind) {
            case Ev::dir:
                return pump(e.a, e.b);
            case Ev::tick: {
                Player& p = players_[e.a];
                // Drops a tick that a newer one has replaced, or one for a player that cannot run
                // now.
                if (e.gen != p.tick_gen || !live(e.a)) return;
                // Must be cleared before drain(), or a core that names the same time again would
                // get no new event for it.
                p.tick_at.reset();
                note(e.a, "tick");
                p.core->tick(now_);
                return drain(e.a);
            }
            case Ev::connect:
                return connected(e.a);
            case Ev::action:
                return act(s_.actions[e.a]);
            case Ev::line:
                return type_line(e.a);
            case Ev::check:
                check();
                return push(now_ + kCheckEvery, Ev::check, 0);
            case Ev::wake:
                // A later freeze has raised wake_gen, and then only the wake of that freeze
                // counts.
                if (players_[e.a].wake_gen == e.gen) wake(e.a);
                return;
            case Ev::join:
                return join(e.a);
            case Ev::starve:
                return starve_step(e.a, e.gen);
            case Ev::search:
                search();
                return push(now_ + kSearchEvery, Ev::search, 0);
            case Ev::flood:
                return flood_line(e.a);
        }
    }

    // Whether the player's core can run now. This holds for players that are joining, have failed
    // or have left too, so callers that mean members also ask in_session().
    bool live(int i) const {
        const Player& p = players_[i];
        return p.core && !p.frozen && p.state != Player::killed && p.state != Player::absent;
    }
    bool in_session(int i) const { return players_[i].state == Player::in; }
    // Both ways must be open: a one-way cut already counts as out of reach, as a connection needs
    // both.
    bool reach(int i, int j) const { return !blocked_[i][j] && !blocked_[j][i]; }
    // Gives -1 for an id that no player has registered; an id is known from the moment its player
    // is created in the place.
    int index_of(PlayerId id) const {
        auto it = by_id_.find(id);
        return it == by_id_.end() ? -1 : it->second;
    }
    // The last number is the index plus one, so player 0 has 1. carry_out() for a Connect turns it
    // back.
    static std::string address_of(int i) { return "10.0.0." + std::to_string(i + 1); }

    void note(int i, const std::string& what) {
        if (!tracing_) return;
        char head[64];
        std::snprintf(head, sizeof head, "%9.3f p%d ", secs_of(now_ - start_), i);
        if (live_) {
            std::fprintf(stderr, "%s%s\n", head, what.c_str());
            return;
        }
        out_.trace += head + what + "\n";
    }
    // Keeps the first violation only, as later ones may just follow from it. It does not throw:
    // the caller must return, and run() stops before the next event.
    void fail(const std::string& what) {
        if (!out_.ok) return;
        out_.ok = false;
        char head[32];
        std::snprintf(head, sizeof head, "at %.3f s: ", secs_of(now_ - start_));
        out_.violation = head + what;
        note(-1, "VIOLATION " + what);
    }
    // Reads the core's view, so the player must have a core. Ids that are not registered show as
    // p-1.
    std::string describe(int i) {
        const Player& p = players_[i];
        std::string s = "p" + std::to_string(i) + " id " + std::to_string(p.id) + " view ";
        const View& v = p.core->view();
        s += std::to_string(v.id.number) + "/p" + std::to_string(index_of(v.id.host)) + " {";
        for (const auto& m : v.members) s += " p" + std::to_string(index_of(m.id));
        return s + " }";
    }

    // ---- the players ----
    void join(int i) {
        // Starts an attempt to get into the place. It may be called again at any time: a player
        // already in, on its way, gone or dead is left alone, while an absent or failed one goes
        // on.
        Player& p = players_[i];
        if (p.state == Player::in || p.state == Player::joining || p.state == Player::killed ||
            p.state == Player::left)
            return;
        if (p.frozen) return push(now_ + secs(0.5), Ev::join, i);
        // Each attempt starts from a new core with its own seed, so nothing of a failed attempt is
        // carried over in the core.
        p.env = std::make_unique<SimEnv>(rng_.next());
        p.core = std::make_unique<Core>(*p.env);
        p.links.clear();
        if (tracing_) p.core->trace = [this, i](const std::string& w) { note(i, w); };
        // Only noted here, since the callback runs inside the core; drain() judges the view once
        // the core has returned.
        p.core->on_view = [this, i](const View& v) { installs_.push_back({i, v}); };
        p.state = Player::joining;
        ++p.joins;
        changed();
        // The first player creates the place; the others join a host they find.
        bool any = false;
        // Only player 0 at its first attempt may create, and only while nobody is in. Later
        // attempts must find a host, so a retry does not make a second place.
        for (const auto& q : players_) any |= q.state == Player::in;
        if (!any && i == 0 && p.joins == 1) {
            p.core->open_create(now_, info_, kPort);
        } else {
            // Looks for the reachable host with the most members. The comparison is strict, so
            // among equals the lowest index wins.
            int host = -1;
            size_t biggest = 0;
            for (int j = 0; j < static_cast<int>(players_.size()); ++j)
                if (j != i && live(j) && in_session(j) && players_[j].core->is_host() &&
                    reach(i, j) && players_[j].core->view().members.size() > biggest)
                    host = j, biggest = players_[j].core->view().members.size();
            // With no host in reach the player waits a second and looks again.
            if (host < 0) {
                p.state = Player::failed;
                return push(now_ + secs(1), Ev::join, i);
            }
            note(i, "joins p" + std::to_string(host));
            p.core->open_join(now_, info_, Address{address_of(host), kPort}, kPort);
        }
        drain(i);
    }

    void type_line(int i) {
        Player& p = players_[i];
        // Returning without a new event ends the typing for good, here once the player is no
        // longer in or the scenario asked for quiet.
        if (p.state != Player::in || quiet_) return;
        // A frozen player types nothing, but the chain of events goes on so that it types again
        // after waking.
        if (!p.frozen) {
            // Eight bytes hold just the index and the number, with no padding.
            send_line(i, 8);
        }
        // The wait spreads evenly from 0.2 to 1.8 times typing_s and averages typing_s: with 0.5
        // s, from 0.1 to 0.9 s.
        push(now_ + secs(s_.typing_s * (0.2 + 1.6 * rng_.uniform())), Ev::line, i);
    }

    // A line starts with its sender's index and number; a long one is padded after them.
    void send_line(int i, size_t size) {
        // Records the line and hands it to the core. size must be at least 8, for the index and
        // number that delivered() reads back.
        Player& p = players_[i];
        uint32_t c = ++p.counter;
        std::vector<uint8_t> payload(size, 0x55);
        std::memcpy(payload.data(), &i, 4);
        std::memcpy(payload.data() + 4, &c, 4);
        // The record is made before send(), so it holds the view and members as they were when the
        // line was typed.
        const View& v = p.core->view();
        LineRec rec{c, v.id, {}};
        for (const auto& m : v.members) rec.members.push_back(m.id);
        sent_[i].push_back(std::move(rec));
        net::HResult r = p.core->send(now_, 0, payload);
        ++out_.lines_sent;
        if (net::failed(r)) fail(describe(i) + ": a line typed in the place failed");
        drain(i);
    }

    void flood_line(int i) {
        Player& p = players_[i];
        // Ends when the flood's time is up or the player is no longer in. Unlike typing, it goes
        // on after quiet.
        if (now_ >= p.flood_until || p.state != Player::in) return;
        if (!p.frozen) send_line(i, kFloodLineBytes);
        // The rate must be above zero. At 10 lines a second the next comes after 0.1 s.
        push(now_ + secs(1 / p.flood_rate), Ev::flood, i);
    }

    // Every host hears of the hosts its search reaches (not itself).
    void search() {
        int n = static_cast<int>(players_.size());
        for (int i = 0; i < n; ++i) {
            if (!live(i) || !in_session(i) || !players_[i].core->is_host()) continue;
            for (int j = 0; j < n; ++j) {
                if (j == i || !live(j) || !in_session(j) || !players_[j].core->is_host() ||
                    !reach(i, j))
                    continue;
                // The core may answer by asking for connects, so it is drained after each host it
                // hears of.
                players_[i].core->found(now_, Address{address_of(j), kPort});
                drain(i);
                if (!out_.ok) return;
            }
        }
    }

    void freeze(int i, double length) {
        // Stops a player's core without closing anything: its links stay and segments for it wait.
        // Freezing a frozen player replaces the wake: frozen at 2 s for 5 s and at 3 s for 1 s, it
        // wakes at 4 s and the event at 7 s is ignored.
        Player& p = players_[i];
        if (!p.core || p.state == Player::killed) return;
        p.frozen = true;
        changed();
        push(now_ + secs(length), Ev::wake, i, 0, ++p.wake_gen);
    }

    void wake(int i) {
        Player& p = players_[i];
        p.frozen = false;
        changed();
        note(i, "wakes");
        // Taken out before the loop, because connected() can put links on pending lists.
        auto pending = std::move(p.pending);
        p.pending.clear();
        for (int li : pending) connected(li);
        for (auto& [lid, li] : p.links) {
            SimLink& l = links_[li];
            // pump() gave up on the incoming directions while the player was frozen and left no
            // event behind, so they must be scheduled again here. The incoming one is dir[1] where
            // this player dialled.
            schedule(li, l.end[0] == i ? 1 : 0);
        }
        // Ticks that fell due during the freeze were dropped, so the core learns the time now.
        p.core->tick(now_);
        drain(i);
    }

    void starve_step(int i, uint64_t until_ns) {
        // Makes a player run in short bursts until the given time, in nanoseconds since the
        // clock's epoch, by freezing it again and again.
        Player& p = players_[i];
        if (!p.core || p.state == Player::killed) return;
        Time until(Dur(static_cast<int64_t>(until_ns)));
        if (now_ >= until) return;
        // Short bursts of the CPU between longer waits.
        double wait = 0.3 + 0.6 * rng_.uniform();
        // Each round freezes for 0.3 to 0.9 s and leaves 0.05 to 0.15 s awake before the next. The
        // last freeze can outlast the end time by up to 0.9 s, which is why the action adds a
        // second to unsettled_until_.
        freeze(i, wait);
        push(now_ + secs(wait + 0.05 + 0.1 * rng_.uniform()), Ev::starve, i, 0, until_ns);
    }

    void kill(int i) {
        // Ends a player as when its process dies: the core is not told, unsent data is lost and
        // the other ends get a reset. There is no drain(), so nothing more the core wants is done.
        Player& p = players_[i];
        if (!p.core || p.state == Player::killed) return;
        note(i, "killed");
        p.state = Player::killed;
        changed();
        for (auto& [lid, li] : p.links) {
            SimLink& l = links_[li];
            int k = l.end[0] == i ? 0 : 1;
            l.open[k] = false;
            drop_queue(l.dir[k]);
            if (!l.dir[k].shut) send_seg(li, k, Seg::rst, nullptr);
            l.dir[k].shut = true;
        }
        p.links.clear();
    }

    // ---- the network ----
    void act(const Action& a) {
        if (tracing_) {
            // Indexed by the kind of action, so the order must match the enum and a new kind needs
            // its name here.
            static const char* const names[] = {
                "join",   "cut",   "cut_one",  "cut_pair", "heal",  "freeze",
                "kill",   "leave", "stall",    "loss",     "reset", "half_close",
                "starve", "quiet", "firewall", "slow",     "flood"};
            std::string what = std::string("action ") + names[a.kind] + " a=p" +
                               std::to_string(a.a) + " b=p" + std::to_string(a.b);
            if (a.length > 0) what += " for " + std::to_string(a.length) + " s";
            if (a.percent) what += " " + std::to_string(a.percent) + " %";
            if (!a.group.empty()) {
                what += " group {";
                for (int g : a.group) what += " p" + std::to_string(g);
                what += " }";
            }
            note(-1, what);
        }
        size_t n = players_.size();
        switch (a.kind) {
            case Action::join:
                return join(a.a);
            case Action::cut: {
                std::vector<bool> in(n, false);
                for (int g : a.group) in[g] = true;
                // Blocks both ways between the group and the rest, on top of earlier cuts. With
                // four players and the group 0 and 1, the pairs 0-2, 0-3, 1-2 and 1-3 are cut.
                for (size_t i = 0; i < n; ++i)
                    for (size_t j = 0; j < n; ++j)
                        if (in[i] != in[j]) blocked_[i][j] = true;
                return changed();
            }
            case Action::cut_one:
                blocked_[a.a][a.b] = true;
                return changed();
            case Action::cut_pair:
                blocked_[a.a][a.b] = blocked_[a.b][a.a] = true;
                return changed();
            case Action::heal:
                // Lifts cuts, stalls and loss, but not a firewall or a slow reader. Segments
                // already queued keep the arrival times they were given.
                for (auto& row : blocked_) row.assign(n, false);
                for (auto& row : stalled_) row.assign(n, Time{});
                loss_until_ = Time{};
                changed();
                // The list is emptied first, since connected() may add to it.
                for (int li : std::exchange(unanswered_, {})) connected(li);
                for (size_t li = 0; li < links_.size(); ++li) {
                    // Segments held by a cut have no event waiting, so each direction is started
                    // again.
                    schedule(static_cast<int>(li), 0);
                    schedule(static_cast<int>(li), 1);
                }
                return;
            case Action::freeze:
                return freeze(a.a, a.length);
            case Action::kill:
                return kill(a.a);
            case Action::leave:
                if (!live(a.a) || !in_session(a.a)) return;
                // Set before leave(), so that drain() does not take the closing core for a player
                // that lost its place.
                players_[a.a].state = Player::left;
                players_[a.a].core->leave(now_);
                drain(a.a);
                return changed();
            case Action::stall:
                // One way only, from a to b, and for segments sent from now on; those already
                // queued are not held.
                stalled_[a.a][a.b] = now_ + secs(a.length);
                unsettled_until_ = std::max(unsettled_until_, now_ + secs(a.length));
                return changed();
            case Action::loss:
                loss_until_ = now_ + secs(a.length);
                loss_ = a.percent / 100.0;
                unsettled_until_ = std::max(unsettled_until_, loss_until_);
                return changed();
            case Action::reset:
            case Action::half_close:
                // Called before the links are touched: the time to settle counts from here, though
                // what can reach what stays the same.
                changed();
                for (size_t li = 0; li < links_.size(); ++li) {
                    SimLink& l = links_[li];
                    for (int k = 0; k < 2; ++k) {
                        // Finds the links between a and b whichever of them dialled, if a's end is
                        // open and can still send.
                        if (l.end[k] != a.a || l.end[1 - k] != a.b || !l.open[k] || l.dir[k].shut)
                            continue;
                        if (a.kind == Action::reset) {
                            // Both ends hear a reset; neither can write again.
                            for (int e = 0; e < 2; ++e) {
                                drop_queue(l.dir[e]);
                                if (!l.dir[e].shut)
                                    send_seg(static_cast<int>(li), e, Seg::rst, nullptr);
                                l.dir[e].shut = true;
                            }
                        } else {
                            // Only a's direction ends. When the fin arrives, pump() closes b's end
                            // and sends a fin back.
                            send_seg(static_cast<int>(li), k, Seg::fin, nullptr);
                            l.dir[k].shut = true;
                        }
                    }
                }
                return;
            case Action::starve:
                // The extra second covers the last freeze, which may run past the end.
                unsettled_until_ = std::max(unsettled_until_, now_ + secs(a.length + 1));
                return starve_step(
                    a.a, static_cast<uint64_t>((now_ + secs(a.length)).time_since_epoch().count()));
            case Action::quiet:
                quiet_ = true;
                return;
            case Action::firewall:
                // Nothing lifts this, heal included. Connects to the player get no answer, while
                // its own go out as usual.
                players_[a.a].firewalled = true;
                return changed();
            case Action::slow: {
                Player& p = players_[a.a];
                p.slow_until = now_ + secs(a.length);
                // percent is read as KiB a second here: 50 gives 51 200 bytes a second, at which a
                // body of 16 KiB takes 0.32 s.
                p.slow_rate = a.percent * 1024.0;
                unsettled_until_ = std::max(unsettled_until_, p.slow_until);
                return changed();
            }
            case Action::flood: {
                Player& p = players_[a.a];
                p.flood_until = now_ + secs(a.length);
                // percent is read as lines a second here; the first goes out at once.
                p.flood_rate = a.percent;
                return flood_line(a.a);
            }
        }
    }

    // A player that loses touch with someone it reached is hit by a fault of its own: the time to
    // find a host runs again from then.
    void changed() {
        // To be called after whatever changes who runs or who can reach whom. It restarts the time
        // to settle and brings reached_ up to date.
        last_change_ = now_;
        size_t n = players_.size();
        if (reached_.size() != n) reached_.assign(n, std::vector<bool>(n, false));
        if (lost_touch_.size() != n) lost_touch_.assign(n, Time{});
        for (size_t i = 0; i < n; ++i)
            for (size_t j = 0; j < n; ++j) {
                bool now = i != j && live(static_cast<int>(j)) &&
                           reach(static_cast<int>(i), static_cast<int>(j));
                // Only a loss counts. Regaining touch with someone gives no new time to find a
                // host.
                if (reached_[i][j] && !now) lost_touch_[i] = now_;
                reached_[i][j] = now;
            }
    }

    Dur one_way() { return secs(s_.delay_ms / 1000 + s_.jitter_ms / 1000 * rng_.uniform()); }

    void send_seg(int li, int k, Seg::Kind kind, Bytes body) {
        // Works out when a segment arrives and queues it. Stall and loss only make it later:
        // nothing is dropped, as TCP would send it again.
        SimLink& l = links_[li];
        Dir& d = l.dir[k];
        int from = l.end[k], to = l.end[1 - k];
        Time at = now_ + one_way();
        // A stalled segment sets out only when the stall ends.
        if (stalled_[from][to] > now_) at = stalled_[from][to] + one_way();
        if (loss_until_ > now_) {
            // A lost segment waits for its retransmission, and everything behind it too.
            Dur rto = std::chrono::milliseconds(200);
            while (rng_.chance(loss_) && rto < std::chrono::seconds(8)) at += rto, rto *= 2;
            // Two losses in a row add 200 + 400 ms. The wait doubles until it reaches 8 s, so
            // there are at most six losses, 12.6 s together. The promises are not judged until
            // such a segment could have arrived.
            unsettled_until_ = std::max(unsettled_until_, at);
        }
        // Keeps the byte stream in order: a segment that would arrive at 5.1 s behind one due at
        // 5.6 s arrives at 5.6 s.
        at = std::max(at, d.last);
        d.last = at;
        if (body) d.bytes += body->size();
        d.q.push_back(Seg{at, kind, std::move(body)});
        schedule(li, k);
    }

    // Forgets what is on its way. An event already waiting for the direction stays and finds the
    // queue empty, and last is kept, so later segments still come in order.
    static void drop_queue(Dir& d) {
        d.q.clear();
        d.bytes = 0;
    }

    void schedule(int li, int k) {
        Dir& d = links_[li].dir[k];
        if (d.scheduled || d.q.empty()) return;
        d.scheduled = true;
        // The front may have been due long ago if a cut or freeze held it; then it is due now.
        push(std::max(d.q.front().at, now_), Ev::dir, li, k);
    }

    void pump(int li, int k) {
        // Hands the receiver what has arrived in one direction. The links are in a deque, so l and
        // d stay valid while the calls below add new links.
        SimLink& l = links_[li];
        Dir& d = l.dir[k];
        d.scheduled = false;
        int from = l.end[k], to = l.end[1 - k];
        Player& r = players_[to];
        // The conditions are tested again for each segment, because the drain() after one may
        // pause this direction or drop its queue.
        while (!d.q.empty() && d.q.front().at <= now_) {
            if (blocked_[from][to] || r.frozen || d.paused) return;  // heal, wake, resume
            // A slow reader takes the next segment only when it is done with the last; this comes
            // back at that moment.
            if (d.busy_until > now_) {
                d.scheduled = true;
                return push(d.busy_until, Ev::dir, li, k);
            }
            if (++out_.events > kMaxEvents || d.q.size() > kMaxQueued)
                return fail("runaway: " + std::to_string(d.q.size()) +
                            " segments waiting on a link");
            // Taken off the queue before any core runs, since what the core asks for may change
            // the queue.
            Seg seg = std::move(d.q.front());
            d.q.pop_front();
            if (seg.body) d.bytes -= seg.body->size();
            // Taking the segment stands for its acknowledgement. A sender that was told of a
            // backlog hears once that it has fallen below the limit.
            if (d.reported && d.bytes < kReportUnacked && l.open[k] && live(from)) {
                d.reported = false;
                players_[from].core->unacknowledged(now_, l.id[k], d.bytes);
                drain(from);
            }
            if (seg.body && r.slow_until > now_)
                d.busy_until = now_ + secs(static_cast<double>(seg.body->size()) / r.slow_rate);
            // A segment for a closed end or a dead player is swallowed, but it was taken off the
            // sender's bytes above.
            if (!l.open[1 - k] || r.state == Player::killed || !r.core) continue;
            LinkId id = l.id[1 - k];
            if (seg.kind == Seg::frame) {
                r.core->frame(now_, id, *seg.body);
            } else {
                // The end is closed before the core hears of it, so a Close or Send from the core
                // for this link finds nothing and does nothing.
                l.open[1 - k] = false;
                r.links.erase(id);
                // The shell closes its socket too.
                if (!l.dir[1 - k].shut) {
                    drop_queue(l.dir[1 - k]);
                    send_seg(li, 1 - k, Seg::fin, nullptr);
                    l.dir[1 - k].shut = true;
                }
                r.core->link_closed(now_, id,
                                    seg.kind == Seg::fin ? CloseWhy::eof : CloseWhy::reset);
            }
            drain(to);
        }
        // What is left is due later and needs an event of its own; schedule() does nothing if one
        // is already waiting.
        schedule(li, k);
    }

    void connected(int li) {
        // The connect reaches the dialled player, who takes it, refuses it or cannot answer yet.
        // It also runs again after a heal or a wake for connects that were held, so each condition
        // is tested afresh.
        SimLink& l = links_[li];
        int c = l.end[0], t = l.end[1];
        // The dialler gave up in the meantime.
        if (!l.open[0]) return;
        Player& cp = players_[c];
        Player& tp = players_[t];
        if (tp.firewalled) return;  // no answer
        if (blocked_[c][t] || blocked_[t][c]) {
            // TCP sends the connect again: it gets through once the cut heals.
            unanswered_.push_back(li);
            return;
        }
        if (tp.core && tp.frozen && tp.state != Player::killed && tp.core->open()) {
            // Its kernel takes the connection; it is accepted when the player wakes.
            tp.pending.push_back(li);
            return;
        }
        // Nobody listens there, so the dialler is refused and told with a reset.
        if (!tp.core || tp.state == Player::killed || !tp.core->open()) {
            l.open[0] = false;
            cp.links.erase(l.id[0]);
            if (live(c)) {
                cp.core->link_closed(now_, l.id[0], CloseWhy::reset);
                drain(c);
            }
            return;
        }
        if (cp.frozen) {  // it takes the connection when it wakes
            cp.pending.push_back(li);
            return;
        }
        // Two random values for the new link. Both ends get the same pair but in opposite order,
        // so that each one's first is the other's second.
        std::array<uint8_t, 16> ka, kb;
        for (auto& b : ka) b = static_cast<uint8_t>(rng_.next());
        for (auto& b : kb) b = static_cast<uint8_t>(rng_.next());
        // The dialled core gives its own id here, and the link must be entered under it before the
        // drain, as the core may at once send on it or close it.
        l.id[1] = tp.core->accepted(now_, Address{address_of(c), kPort});
        l.open[1] = true;
        tp.links[l.id[1]] = li;
        drain(t);
        cp.core->link_up(now_, l.id[0], ka, kb);
        drain(c);
        // Either drain above may have closed this end, and then its core must not hear that the
        // link is up.
        if (l.open[1] && tp.links.count(l.id[1])) {
            tp.core->link_up(now_, l.id[1], kb, ka);
            drain(t);
        }
    }

    // ---- what a core asks for ----
    void drain(int i) {
        // Carries out what a core asks for until it has nothing more, then plans its next tick.
        // Calls into a core are followed by this, or its requests would stay in it.
        Player& p = players_[i];
        auto views = [&] {
            for (auto& [who, v] : installs_) watch_views(who, v);
            installs_.clear();
        };
        while (auto o = p.core->poll()) {
            // Views are judged before each request, so that a line delivered in a view is checked
            // against a history that already holds it.
            views();
            std::visit([&](auto&& v) { carry_out(i, v); }, *o);
            if (!out_.ok) return;
        }
        views();
        if (p.state == Player::killed) return;
        auto t = p.core->next_tick();
        // Raising tick_gen makes an earlier tick event void. When the core names no time, the old
        // event stays.
        if (t && t != p.tick_at) {
            p.tick_at = t;
            push(std::max(*t, now_), Ev::tick, i, 0, ++p.tick_gen);
        }
        if (p.state == Player::in && !p.core->open()) fail(describe(i) + ": lost the place");
    }

    void carry_out(int i, const Connect& c) {
        // The number after the prefix is the index plus one: 3 means player 2.
        int t = std::atoi(c.to.host.c_str() + 7) - 1;  // "10.0.0.N"
        if (c.to.host.rfind("10.0.0.", 0) != 0 || t < 0 || t >= static_cast<int>(players_.size()) ||
            c.to.port != kPort) {
            players_[i].core->link_closed(now_, c.link, CloseWhy::reset);
            return;
        }
        SimLink l;
        l.end[0] = i;
        l.end[1] = t;
        l.id[0] = c.link;
        links_.push_back(std::move(l));
        // Links are not removed from the list, so this index stays good for the whole run.
        int li = static_cast<int>(links_.size()) - 1;
        players_[i].links[c.link] = li;
        // The connect is answered after a round trip, hence two delays.
        push(now_ + one_way() + one_way(), Ev::connect, li);
    }
    void carry_out(int i, const Send& s) {
        // A core never sends what another would refuse (the hot data frames aside).
        if ((*s.body)[0] != static_cast<uint8_t>(Kind::data) && !decode(*s.body))
            return fail(describe(i) + ": sent a malformed frame of kind " +
                        std::to_string((*s.body)[0]));
        // The link may have closed while the request waited in the core; the frame is then
        // dropped.
        auto it = players_[i].links.find(s.link);
        if (it == players_[i].links.end()) return;
        SimLink& l = links_[it->second];
        // Tells which end this core holds. The id is compared too, as it is what the core knows
        // the link by.
        int k = l.end[0] == i && l.id[0] == s.link ? 0 : 1;
        if (!l.open[k] || l.dir[k].shut) return;
        if (k == 0 && !l.open[1] && l.id[1] == 0) return;  // not connected yet: the core waits
        send_seg(it->second, k, Seg::frame, s.body);
        // Told at each send while the backlog is this large. The flag makes pump() tell the sender
        // when it has shrunk.
        if (l.dir[k].bytes >= kReportUnacked) {
            l.dir[k].reported = true;
            players_[i].core->unacknowledged(now_, s.link, l.dir[k].bytes);
        }
    }
    void carry_out(int i, const Close& c) {
        auto it = players_[i].links.find(c.link);
        if (it == players_[i].links.end()) return;
        int li = it->second;
        players_[i].links.erase(it);
        SimLink& l = links_[li];
        int k = l.end[0] == i && l.id[0] == c.link ? 0 : 1;
        l.open[k] = false;
        // Nothing goes out if this direction has ended or the dialled side never accepted;
        // connected() then finds end 0 closed and stops.
        if (l.dir[k].shut || (k == 0 && l.id[1] == 0)) return;
        if (!c.flush) drop_queue(l.dir[k]);
        // With flush the fin follows the data still queued; without it that data is dropped and
        // the other end sees a reset.
        send_seg(li, k, c.flush ? Seg::fin : Seg::rst, nullptr);
        l.dir[k].shut = true;
    }
    void carry_out(int i, const PauseReading& p) {
        auto it = players_[i].links.find(p.link);
        if (it == players_[i].links.end()) return;
        SimLink& l = links_[it->second];
        int k = l.end[0] == i && l.id[0] == p.link ? 0 : 1;
        // Pausing concerns the other end's direction. Its segments stay queued and count as
        // unacknowledged, so the sender comes to feel it.
        l.dir[1 - k].paused = p.paused;
        if (!p.paused) schedule(it->second, 1 - k);
    }
    void carry_out(int i, const Deliver& d) { delivered(i, d); }
    void carry_out(int i, const System& s) {
        note(i,
             "system " + std::to_string(s.words[0]) + " p" + std::to_string(index_of(s.words[2])));
    }
    // Entering takes two steps: a successful open asks for the player, and its success puts the
    // player in. A failure before that leads to a new attempt after a second; once in, any failure
    // breaks a promise.
    void carry_out(int i, const Result& r) {
        Player& p = players_[i];
        note(i, std::string(r.op == Operation::open ? "open" : "create player") +
                    (net::failed(r.result) ? " failed" : " ok"));
        if (net::failed(r.result)) {
            if (p.state == Player::in)
                return fail(describe(i) + ": an operation failed in the place");
            p.state = Player::failed;
            changed();
            return push(now_ + secs(1), Ev::join, i);
        }
        if (r.op == Operation::open)
            return p.core->create_player(now_, "player" + std::to_string(i));
        p.state = Player::in;
        p.id = p.core->self();
        if (by_id_.count(p.id)) return fail("two players drew the id " + std::to_string(p.id));
        // Entries are not taken out, so the id of a player who left or died can still be named.
        by_id_[p.id] = i;
        changed();
        // Starts this player's chain of typing events.
        push(now_ + secs(s_.typing_s * rng_.uniform()), Ev::line, i);
    }
    // The simulated network has no ports to map, so the request is dropped.
    void carry_out(int, const MapPorts&) {}

    // ---- the promises ----

    // (b) A view is one list of players and one host, whoever installed it; each player
    // installs views in order, and only views that list it.
    void watch_views(int i, const View& v) {
        Player& p = players_[i];
        ++out_.views_installed;
        if (!v.contains(p.core->self()))
            return fail(describe(i) + ": installed a view without itself");
        if (!p.history.empty() && p.history.back().id.number >= v.id.number)
            return fail(describe(i) + ": views out of order");
        // The first to install a view sets what it must hold; everyone after must have installed
        // an equal one under that id.
        auto [it, fresh] = views_.try_emplace(v.id, v);
        if (!fresh && it->second != v)
            return fail(describe(i) + ": a view another player installed with other players");
        // The scenario may name one player as the only one that may be dropped. A view of anyone
        // else must then keep every other known member of the view before it.
        if (s_.only_out >= 0 && i != s_.only_out && !p.history.empty())
            for (const auto& m : p.history.back().members)
                if (int j = index_of(m.id); j >= 0 && j != s_.only_out && !v.contains(m.id))
                    return fail(describe(i) + ": took p" + std::to_string(j) + " out");
        p.history.push_back(v);
    }

    bool installed(int i, ViewId v) const {
        for (const auto& h : players_[i].history)
            if (h.id == v) return true;
        return false;
    }

    // (c) Once, in the sender's order, only from a view the receiver installed, as the sender.
    void delivered(int r, const Deliver& d) {
        ++out_.lines_delivered;
        if (d.payload.size() < 8) return fail("p" + std::to_string(r) + ": a line not sent");
        int s;
        uint32_t c;
        std::memcpy(&s, d.payload.data(), 4);
        std::memcpy(&c, d.payload.data() + 4, 4);
        // Index and number come from the payload, so they are tested before use. Numbers start at
        // 1.
        if (s < 0 || s >= static_cast<int>(players_.size()) || c == 0 || c > sent_[s].size())
            return fail("p" + std::to_string(r) + ": a line nobody sent");
        if (players_[s].id != d.from)
            return fail("p" + std::to_string(r) + ": a line of p" + std::to_string(s) +
                        " shown as from id " + std::to_string(d.from));
        auto& got = got_[{r, s}];
        // Numbers from one sender must rise, which catches both a repeat and a wrong order: 5
        // after 5 or after 6 fails. A gap passes here and is left to final_checks().
        if (!got.empty() && got.back() >= c)
            return fail("p" + std::to_string(r) + ": line " + std::to_string(c) + " of p" +
                        std::to_string(s) + " after line " + std::to_string(got.back()));
        const LineRec& line = sent_[s][c - 1];
        if (!installed(r, line.view))
            return fail("p" + std::to_string(r) + ": line " + std::to_string(c) + " of p" +
                        std::to_string(s) + " from a view it never installed");
        // Added in rising order, which the binary search in final_checks() relies on.
        got.push_back(c);
    }

    // Whether r and s went on together from view v: both installed it and every view either
    // installed after it lists the other.
    bool together_from(int r, int s, ViewId v) const {
        // False too if a never installed v. Both directions are asked, as one player may have seen
        // the other leave while the other did not notice.
        auto with = [&](int a, int b) {
            bool seen = false;
            for (const auto& h : players_[a].history) {
                if (h.id == v) seen = true;
                if (seen && !h.contains(players_[b].id)) return false;
            }
            return seen;
        };
        return with(r, s) && with(s, r);
    }

    void check() {
        int n = static_cast<int>(players_.size());
        // (d) Everyone in the place has a host it reaches, who counts it in, within the time
        // to notice and take over.
        for (int i = 0; i < n; ++i) {
            Player& p = players_[i];
            if (!live(i) || !in_session(i)) {
                p.hostless_since.reset();
                continue;
            }
            int h = index_of(p.core->view().id.host);
            // A player that is its own host is fine. Otherwise the host must run, be in, be
            // reachable and list this player in its own view.
            bool ok = h == i || (h >= 0 && live(h) && in_session(h) && reach(i, h) &&
                                 players_[h].core->view().contains(p.id));
            // On a lossy network how soon a player hears that it is out is TCP's to say: the
            // time runs from when the loss ends.
            if (ok || now_ < unsettled_until_) {
                p.hostless_since.reset();
            } else if (!p.hostless_since || p.hostless_view != p.core->view().id) {
                // The time runs from when this view's host went out of reach.
                p.hostless_since = now_;
                p.hostless_view = p.core->view().id;
            } else if (lost_touch_[i] > *p.hostless_since) {
                // A new loss of touch, with the host or anyone else, gives the full time again.
                p.hostless_since = lost_touch_[i];
            } else if (now_ - *p.hostless_since > kHostless) {
                return fail(describe(i) + ": no host for " +
                            std::to_string(secs_of(now_ - *p.hostless_since)) + " s");
            }
        }
        // (a) Players that reach each other are one view, once the network has been still
        // for the time to settle. Only checked where reaching is an equivalence (or where the
        // row says the host passes lines on for a pair that cannot link).
        if (now_ - std::max(last_change_, unsettled_until_) < kSettle) return;
        // Groups the players by reach. comp holds the lowest index of a player's group, or -1
        // while it is not yet visited.
        std::vector<int> comp(n, -1);
        for (int i = 0; i < n; ++i) {
            if (!live(i) || !in_session(i) || comp[i] >= 0) continue;
            std::vector<int> todo{i};
            comp[i] = i;
            std::vector<int> members;
            while (!todo.empty()) {
                int a = todo.back();
                todo.pop_back();
                members.push_back(a);
                for (int b = 0; b < n; ++b)
                    if (comp[b] < 0 && live(b) && in_session(b) && reach(a, b))
                        comp[b] = i, todo.push_back(b);
            }
            // Reach need not carry over: if 0 and 1 reach each other, and 1 and 2, but not 0 and
            // 2, all three are one group without being one view by right. Such a group is judged
            // only if the scenario demands it.
            bool clique = true;
            for (int a : members)
                for (int b : members) clique &= a == b || reach(a, b);
            if (!clique && !s_.relayed_must_hold) continue;
            const View& v = players_[members[0]].core->view();
            std::set<PlayerId> want;
            for (int a : members) want.insert(players_[a].id);
            std::set<PlayerId> has;
            for (const auto& m : v.members) has.insert(m.id);
            // The members must be exactly the group, and each player must have that same view
            // installed, not merely one with the same members.
            bool one = has == want;
            for (int a : members) one &= players_[a].core->view().id == v.id;
            if (!one) {
                std::string what = "players that reach each other are not one view:";
                for (int a : members) what += "\n  " + describe(a);
                return fail(what);
            }
        }
    }

    // Whether i and j have a link that both ends hold.
    bool linked(int i, int j) const {
        for (const auto& [id, li] : players_[i].links) {
            const SimLink& l = links_[li];
            int k = l.end[0] == i && l.id[0] == id ? 0 : 1;
            if (l.end[1 - k] == j && l.open[0] && l.open[1] && !l.dir[0].shut && !l.dir[1].shut)
                return true;
        }
        return false;
    }

    void final_checks() {
        // The clock goes on to the planned end, so that stillness and missing hosts are judged up
        // to there and not up to the last event.
        now_ = std::max(now_, end_);
        check();
        int n = static_cast<int>(players_.size());
        // Players of one view that can reach each other talk directly, whichever could dial.
        for (int i = 0; i < n && out_.ok && s_.direct_must_hold; ++i)
            for (int j = 0; j < n; ++j)
                if (i != j && live(i) && live(j) && in_session(i) && in_session(j) && reach(i, j) &&
                    players_[i].core->view().contains(players_[j].id) && !linked(i, j))
                    return fail(describe(i) + " and " + describe(j) +
                                " reach each other and have no link");
        // (c) Every line reached everyone who went on with its sender.
        for (int s = 0; s < n && out_.ok; ++s) {
            // Only senders still in the place are held to this.
            if (!live(s) || !in_session(s)) continue;
            for (const auto& line : sent_[s]) {
                for (PlayerId id : line.members) {
                    int r = index_of(id);
                    // Receivers are the members at the time of typing, without the sender and
                    // those no longer running or in.
                    if (r < 0 || r == s || !live(r) || !in_session(r)) continue;
                    if (!together_from(r, s, line.view)) continue;
                    const auto& got = got_[{r, s}];
                    if (!std::binary_search(got.begin(), got.end(), line.counter))
                        return fail("p" + std::to_string(r) + " never got line " +
                                    std::to_string(line.counter) + " of p" + std::to_string(s) +
                                    " (view " + std::to_string(line.view.number) + "; ids " +
                                    std::to_string(players_[r].id) + ", " +
                                    std::to_string(players_[s].id) + ")");
                }
            }
        }
    }

    const Scenario& s_;
    Rng rng_;
    bool tracing_;
    // SIM_TRACE_LIVE: the trace goes to stderr as it happens, for a schedule that never ends.
    bool live_ = std::getenv("SIM_TRACE_LIVE") != nullptr;
    Time start_, now_, end_;
    SessionInfo info_;
    std::priority_queue<Ev, std::vector<Ev>, std::greater<Ev>> q_;
    uint64_t seq_ = 0;
    std::vector<Player> players_;
    std::deque<SimLink> links_;  // deque: a link stays where it is while others are added
    std::vector<std::vector<bool>> blocked_;
    // [i][j] is the time until which segments from i to j are held back.
    std::vector<std::vector<Time>> stalled_;
    Time loss_until_{};
    double loss_ = 0;
    Time last_change_{};
    // Until then the scenario itself delays traffic or players. Hosts and agreement are not judged
    // before it, and run() goes on past the end for it.
    Time unsettled_until_{};
    bool quiet_ = false;
    std::map<PlayerId, int> by_id_;
    // Who could reach whom at the last changed(), to tell a new loss of touch from an old one.
    std::vector<std::vector<bool>> reached_;
    std::vector<Time> lost_touch_;
    std::vector<int> unanswered_;  // connects lost in a cut
    // Views reported by the callbacks of any core and not yet judged.
    std::vector<std::pair<int, View>> installs_;
    std::map<ViewId, View> views_;
    // By sender; line c is at position c - 1.
    std::map<int, std::vector<LineRec>> sent_;
    // By receiver and sender: the line numbers received, rising.
    std::map<std::pair<int, int>, std::vector<uint32_t>> got_;
    Outcome out_;
};

}  // namespace

// Each call builds its own World, so no state passes from one run to the next; the scenario is
// only read during the call.
Outcome run(const Scenario& s, uint64_t seed, bool trace) { return World(s, seed, trace).run(); }

}  // namespace sim
