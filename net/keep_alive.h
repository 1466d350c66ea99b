#pragma once
// Keep-alive and migration: the tick and its timer, heartbeats, silence, losing the session,
// removing players, and a new host (with the host frames that reach the next host early).
#include <asio.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "session_calls.h"
#include "session_state.h"

namespace net {

class Mesh;
class Relay;

class KeepAlive {
  public:
    KeepAlive(SessionState& s, SessionCalls& engine, Relay& relay, Mesh& mesh, asio::io_context& io,
              std::mutex& mutex);

    void on_ping(const LinkPtr& link, const PingMsg& m);
    void on_destroy(const LinkPtr& link, Frame&& frame);
    void on_roster(const LinkPtr& link, Frame&& frame);
    void on_dropped(const LinkPtr& link);
    // A frame came on `link`: our heartbeats say at once that we hear the host, or a player we
    // missed, again.
    void heard(const LinkPtr& link);
    // We heard `id` through the host.
    void heard_through_host(PlayerId id) { met_.insert(id); }
    // `left`: the link ended for good (closed, reset, a goodbye); otherwise the player has only
    // become unreachable, which is no proof that it is gone.
    void link_lost(const LinkPtr& link, bool left);
    bool silent_past_deadline(const Link& link) const;
    // The links on which we send heartbeats.
    static bool keeps_alive(const Link& link) {
        return link.role == LinkRole::member || link.role == LinkRole::to_host ||
               link.role == LinkRole::mesh;
    }
    void lose_session();
    // `by_host`: on the host's word, which a new host may take back (on_roster).
    void remove_player(PlayerId id, bool by_host = false);
    // The next host may see our host go before we do: its host frames wait until it is ours.
    void early_host_frame(const LinkPtr& link, Frame&& frame);
    // As host: most of the session heard recently, and most of it says it hears us.
    bool answers_searches();
    // As host: we have just taken in `id` and introduced it to the others (see introducing_).
    void introduced(PlayerId id);
    // Players we are still linking to count as reachable for the time a newcomer has to say
    // hello.
    void grant_grace(PlayerId id);
    PlayerId view() const { return view_; }  // what our heartbeats say
    void set_view(PlayerId id, PlayerId hears) { views_[id] = hears; }
    void tick();
    // The real timer ticks when something falls due (next_due), and is never set further ahead
    // than the tick interval; tick_within makes it tick no later than `delay` from now.
    void tick_within(std::chrono::milliseconds delay);
    void cancel_timer();
    void clear();  // the session has ended
    // A decision, with what we know of each player then, for the trace (EngineConfig::trace).
    void note(const std::string& what) const;

  private:
    void migrate();
    void become_host();
    // Reachability: a player that may still be there, as opposed to one known to have left.
    std::optional<Clock::TimePoint> last_heard(PlayerId id) const;
    bool heard_within(PlayerId id, std::chrono::milliseconds within) const;
    // Most of the session was heard after `id` fell silent (a heartbeat past its last word).
    bool heard_since_silence_of(PlayerId id) const;
    bool in_grace(PlayerId id) const;
    // Takes out of introducing_ the newcomers whose introductions have all arrived.
    void settle_introductions();
    bool reachable(const RosterPlayer& p) const;  // heard lately, or still linking to us
    // A player other than the host has heard `p` (see met_); our own player, always.
    bool met(const RosterPlayer& p) const;
    // The players that count for no side in most_of_session: not met, and every other player
    // that is (and we hear them all lately) says in its heartbeats that it does not hear them.
    std::set<PlayerId> unmet() const;
    // Its link to us ended for good (a reset, a close), or is ending: it has left, whether or
    // not the host has said so yet.
    bool left_for_good(PlayerId id) const;
    // As host: what a heartbeat of `from` says of the players it hears (see met_).
    void take_word_of(PlayerId from, const PingMsg& m);
    // True when the players for which `ours` holds are most of the session; a tie goes to the
    // side of the oldest player, so that two halves never both carry on. A player nobody but
    // the host has heard counts for no side (unmet), and one that left for good not against us.
    bool most_of_session(const std::function<bool(const RosterPlayer&)>& ours) const;
    bool heard_by_most() const;  // most of the session heard recently
    // Most of the session says it hears us as host (a player that has not said counts).
    bool followed_by_most() const;
    // What we sent most of the session lately has arrived: it still hears us (see
    // kDeliveredRecently), whatever its word on that, still on its way to us, may say.
    bool delivered_to_most() const;
    PlayerId hears() const;  // the host we hear now, as our heartbeats tell the others
    // The players we have not heard lately, those we removed lately among them, as our
    // heartbeats tell the others.
    std::vector<PlayerId> unheard() const;
    // Most of the other players that we hear say they hear `id`: its silence is our link's
    // (TCP backing off on a lossy path), not its leaving.
    bool heard_by_others(PlayerId id) const;
    PlayerId next_host() const;  // who takes over from the host
    void check_reachability();
    void take_over();
    void drop_silent(PlayerId id);  // out for its silence (see dropped_)
    void count_dropped(PlayerId id);
    bool is_next_host(const LinkPtr& link) const;
    void replay_early_host_frames();
    std::optional<Clock::TimePoint> next_due() const;
    // When our next heartbeat on `link` is due (see kHeartbeatLead).
    Clock::TimePoint heartbeat_due(const Link& link) const;
    // A heartbeat came on `link`: ours goes back with it when it is due soon anyway.
    void answer(const LinkPtr& link);
    // Sets the timer to the earliest of what falls due and what tick_within asked for; it may
    // move later, when an answer took the place of a heartbeat it was set for.
    void reschedule();
    void arm(std::optional<std::chrono::steady_clock::time_point> at);
    void watch_timer();

    SessionState& s_;
    SessionCalls& engine_;
    Relay& relay_;
    Mesh& mesh_;
    std::mutex& mutex_;
    // A timerfd the I/O thread watches, rather than an Asio timer: whichever thread answers a
    // heartbeat moves it without waking the I/O thread (cancelling an Asio timer's wait would).
    asio::posix::stream_descriptor timer_;  // only the I/O thread touches it while it runs
    int timer_fd_ = -1;
    std::optional<std::chrono::steady_clock::time_point> timer_at_;      // when it is set to run
    std::optional<std::chrono::steady_clock::time_point> requested_at_;  // by tick_within
    bool ticking_ = false;                                               // the timer's tick runs
    // Players we are still linking to (newly introduced, or to a new host) count as reachable
    // until then.
    std::map<PlayerId, Clock::TimePoint> grace_;
    std::map<PlayerId, PlayerId> views_;  // the host each player last said it hears
    PlayerId view_ = 0;                   // what our heartbeats say
    std::map<PlayerId, std::vector<PlayerId>> unheard_by_;  // whom each player last said it misses
    std::vector<PlayerId> unheard_;                         // what our heartbeats say
    // Players taken out for their silence lately, by us or by the next host taking over from
    // ours: for a keep-alive time-out they still count as out of reach, in their join order,
    // when we judge whether we hold most of the session. So a side cut off from most of it
    // cannot take the others out one by one and hold a majority of what is left, nor win a tie
    // as the side of the oldest player once it has taken the oldest out: the old host's side,
    // which still counts it, wins that tie. (Players that left, or that the host took out, are
    // gone: they do not count.)
    struct Dropped {
        Clock::TimePoint when;
        uint64_t order = 0;
    };
    std::map<PlayerId, Dropped> dropped_;
    // Players we took in as host whose introduction has not yet arrived at every other player
    // (its TCP has not acknowledged it), with the point in each link's stream it must reach.
    // They count for no side in most_of_session: cut off just after taking one in, we must not
    // win with a player the others have never heard of, while they count without it.
    std::map<PlayerId, std::map<PlayerId, std::pair<LinkPtr, uint64_t>>> introducing_;
    // Players that a player other than the host has heard: we did (on a link of our own or
    // through the host; a joiner heard on its join does not count), or, as host, the heartbeat
    // of a player in here says so (the next host is in here for the host: someone must speak
    // first). A player nobody has met, while everyone in here that we hear says so (unmet),
    // counts for no side: a stranger who joins and falls silent, or a dozen of them, must not
    // outnumber the players. While one of them is not heard, nobody is left out: it may have
    // met the newcomer on the other side of a cut.
    std::set<PlayerId> met_;
    // Players whose link to us ended for good while they are still in the session (the host
    // has not yet said they are gone).
    std::set<PlayerId> ended_;
    Clock::TimePoint quiet_until_{};  // after a take-over (kTakeOverQuiet)
    std::vector<std::pair<LinkPtr, Frame>> early_host_frames_;
};

}  // namespace net
