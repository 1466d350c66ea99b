#pragma once
// Admission and the mesh: joining, players, and the hello between players.
#include <asio.hpp>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "listener.h"
#include "secure_random.h"
#include "session_calls.h"
#include "session_state.h"

namespace net {

class KeepAlive;
class Relay;

class Mesh {
  public:
    Mesh(SessionState& s, SessionCalls& engine, KeepAlive& keep_alive, Relay& relay,
         Listener& listener, asio::io_context& io, std::mutex& mutex);

    void admit(asio::ip::tcp::socket socket);
    bool shed_unadmitted();
    void connect_to_host(const asio::ip::tcp::endpoint& host, std::optional<Bytes> after);
    bool rejoin();
    // Our player: made here as host, or asked of the host (the answer comes in player_ok).
    HResult create_player(const std::string& name);
    void on_join(const LinkPtr& link, const JoinMsg& m);
    void on_join_ok(const LinkPtr& link, const JoinOkMsg& m);
    void on_refused(const LinkPtr& link, const RefusedMsg& m);
    void on_hello(const LinkPtr& link, const HelloMsg& m);
    void on_player_request(const LinkPtr& link, const PlayerRequestMsg& m);
    void on_player_ok(const LinkPtr& link, const PlayerOkMsg& m);
    void on_introduce(const LinkPtr& link, const IntroduceMsg& m);
    // Our link to `id` failed to form or broke while both of us are in the session: linked
    // again, so that nothing waits in the pending queue for a link that would never come.
    void relink_later(PlayerId id);
    void cancel_timer() { relink_timer_.cancel(); }
    void clear() { relink_.clear(); }

  private:
    // Not a player yet: nothing said, a join without its player, a hello nobody vouched for.
    static bool unadmitted(const Link& link);
    void refuse(const LinkPtr& link, RefuseReason reason);
    void bind(const LinkPtr& link, PlayerId id);
    void connect_to_player(const RosterPlayer& p);
    void relink();
    RosterEntry entry_of(const RosterPlayer& p) const;

    SessionState& s_;
    SessionCalls& engine_;
    KeepAlive& keep_alive_;
    Relay& relay_;
    Listener& listener_;
    asio::io_context& io_;
    std::mutex& mutex_;
    asio::steady_timer relink_timer_;  // links to players to try again (relink_)
    std::set<PlayerId> relink_;
    std::string pending_name_;
    bool rejoined_ = false;  // create_player has joined again once
    SecureRandom rng_;       // player ids
};

}  // namespace net
