/*
 * Starts netpeer processes, waits for them to report in and ends them, keeping them in `peers` in
 * start order, so a test can address each by index. A peer's `gone` flag takes it out of the
 * joining checks and out of `quit_all`, but its output stays available for the failure report.
 */
#include "peer_session.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

PeerSession::PeerSession(std::vector<std::string> options, std::vector<std::string> prefix)
    : options_(std::move(options)), prefix_(std::move(prefix)) {}

const char* netpeer_path() {
    const char* other = std::getenv("QUILLO_TEST_NETPEER");
    return other && *other ? other : NETPEER_PATH;
}

PeerSession::Peer& PeerSession::start(const std::string& mode,
                                      const std::vector<std::string>& prefix,
                                      const std::vector<std::string>& options) {
    // A prefix given here replaces the session's own. The mode goes last, after both option lists:
    // `ip netns exec <ns> <netpeer> --provider tcp --host "" join`.
    std::vector<std::string> argv = prefix.empty() ? prefix_ : prefix;
    argv.push_back(netpeer_path());
    argv.insert(argv.end(), options_.begin(), options_.end());
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(mode);
    Peer peer{std::make_unique<NetPeer>(argv), ""};
    // With no "ready" in time the id stays empty, yet the peer is still added to `peers`.
    if (auto ready = peer.process->wait_for("ready", "", kSetupDeadline)) peer.id = ready->rest;
    peers.push_back(std::move(peer));
    return peers.back();
}

bool PeerSession::add_member(const std::vector<std::string>& prefix,
                             const std::vector<std::string>& options) {
    // Counted before the start, so the newcomer is not asked for its own "create": with 3 peers
    // in, it becomes index 3 and 0 to 2 are checked.
    size_t before = peers.size();
    Peer& joined = start("join", prefix, options);
    if (joined.id.empty()) return false;
    for (size_t i = 0; i < before; ++i)
        if (!peers[i].gone && !peers[i].process->wait_for("create", joined.id, kSetupDeadline))
            return false;
    return true;
}

void PeerSession::kill(size_t i) {
    peers[i].process->signal(SIGKILL);
    peers[i].gone = true;
}

std::string PeerSession::quit_all() {
    // Everyone is told to quit before the first wait, so the peers shut down side by side.
    std::string problems;
    for (auto& p : peers)
        if (!p.gone) p.process->command("quit");
    for (size_t i = 0; i < peers.size(); ++i) {
        if (peers[i].gone) continue;
        auto status = peers[i].process->wait_exit(kSetupDeadline);
        if (!status)
            problems += "peer " + std::to_string(i) + " did not end; ";
        else if (*status != 0)
            problems +=
                "peer " + std::to_string(i) + " ended with code " + std::to_string(*status) + "; ";
        peers[i].gone = true;
    }
    return problems;
}

std::string PeerSession::transcripts() {
    std::string all;
    for (size_t i = 0; i < peers.size(); ++i)
        all += "--- peer " + std::to_string(i) + " (id " + peers[i].id + ")\n" +
               peers[i].process->transcript();
    return all;
}

// Declare it after the session: locals are destroyed in reverse order, so the peers still exist
// here.
TranscriptsOnFailure::~TranscriptsOnFailure() {
    if (::testing::Test::HasFailure()) std::printf("%s", s_.transcripts().c_str());
}
