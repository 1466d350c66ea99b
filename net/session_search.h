#pragma once
// One session search: repeats a request to every target until the time-out, and reports each
// session that answers once. Runs on the calling thread, with an io_context of its own.
// With the provider's default time-out it ends as soon as the answers have stopped coming.
#include <asio.hpp>
#include <chrono>
#include <functional>
#include <vector>

#include "engine.h"

namespace net {

class SessionSearch {
  public:
    // available_only: leave out sessions that are full. `home`: where else to look for a named
    // host (this machine and its LANs); an answer from there counts only for a host that gives
    // a named address as its own (behind a router that does not hairpin, a friend at the host's
    // home who names its public address finds it so).
    SessionSearch(const Guid& application, std::vector<asio::ip::udp::endpoint> targets,
                  bool available_only, std::vector<asio::ip::udp::endpoint> home = {});
    // found gets each new session; returning false ends the search. timeout_ms 0 is the
    // provider's default: kSearchDefaultTimeout, cut short once kSearchQuiet (kSearchSettle
    // when only named machines are asked) has passed without a new session after the first one
    // (a search that hears nothing waits it out). Returns
    // DP_OK when the search ran out, DPERR_USERCANCEL when found stopped it, or a failure when
    // no socket could be opened or no request could be sent.
    HResult run(uint32_t timeout_ms, const std::function<bool(const SessionDesc&)>& found);
    // Every address of each session, those it gave and those it answered from, in the order a
    // join tries them (the first is the one reported): a joiner that fails at one tries the next.
    struct Answered {
        Guid instance;
        std::vector<asio::ip::tcp::endpoint> hosts;
        std::vector<asio::ip::address> answering;  // where its answers came from
    };
    const std::vector<Answered>& answered() const { return answered_; }

  private:
    Guid application_;
    std::vector<asio::ip::udp::endpoint> targets_;
    bool available_only_;
    std::vector<asio::ip::udp::endpoint> home_;
    std::vector<Answered> answered_;
};

}  // namespace net
