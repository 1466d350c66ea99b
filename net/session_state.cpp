/*
 * Decides whether a link speaks for the session's host, and counts and fails links that sent an
 * unexpected frame.
 */
#include "session_state.h"

namespace net {

bool SessionState::from_host(const LinkPtr& link) const {
    return (link == host_link && link->role == LinkRole::to_host) ||
           (link->player != 0 && link->player == host_player);
}

void SessionState::unexpected(const LinkPtr& link) {
    ++stats.unexpected_frames;
    link->fail(CloseReason::unexpected);
}

}  // namespace net
