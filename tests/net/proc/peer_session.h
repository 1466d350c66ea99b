#pragma once
// A session of netpeer processes: a host, then members that join one after the other, each
// known to everybody before the next one starts.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "net_peer.h"
#include "tests/support/free_port.h"

// Generous: a loaded 2-core machine running the whole suite in parallel.
constexpr std::chrono::milliseconds kSetupDeadline{30000};

// The netpeer the sessions run: NETPEER_PATH, or $QUILLO_TEST_NETPEER (another build's, to
// compare the engines of two commits in one run).
const char* netpeer_path();

class PeerSession {
  public:
    // `prefix` goes before the netpeer command (e.g. "ip netns exec NAME"), `options` after it.
    explicit PeerSession(std::vector<std::string> options, std::vector<std::string> prefix = {});

    struct Peer {
        std::unique_ptr<NetPeer> process;
        std::string id;  // the player id as netpeer prints it
        bool gone = false;
    };

    // Starts a peer that creates (mode "create") or joins ("join") and waits for its player.
    // Empty id when it did not come up; the caller asserts. `options` go after the session's.
    Peer& start(const std::string& mode, const std::vector<std::string>& prefix = {},
                const std::vector<std::string>& options = {});
    // Starts a joining peer and waits until every peer still there has seen it arrive.
    bool add_member(const std::vector<std::string>& prefix = {},
                    const std::vector<std::string>& options = {});
    // kill -9, and the peer counts as gone.
    void kill(size_t i);
    // Asks every peer still there to leave; "" when all left cleanly and at once (a sanitizer
    // report makes the exit status non-zero), else what went wrong.
    std::string quit_all();
    // Every peer's output, for failure messages.
    std::string transcripts();

    std::vector<Peer> peers;

  private:
    std::vector<std::string> options_;
    std::vector<std::string> prefix_;
};

// Prints every peer's transcript when the test has failed by the time it goes out of scope
// (declare it after the session).
class TranscriptsOnFailure {
  public:
    explicit TranscriptsOnFailure(PeerSession& s) : s_(s) {}
    ~TranscriptsOnFailure();

  private:
    PeerSession& s_;
};
