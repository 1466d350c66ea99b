/*
 * Reads a peer process's output as lines of a time in microseconds, a word and a rest, and lets
 * tests wait for matching lines or collect them.
 */
#include "net_peer.h"

namespace {

// "1200 msg 7 hi" gives t_us 1200, word "msg" and rest "7 hi", spaces kept. A line that does not
// start with a number gets time 0 instead of throwing.
PeerLine parse(const std::string& text) {
    PeerLine line;
    const std::size_t a = text.find(' ');
    const std::size_t b = a == std::string::npos ? a : text.find(' ', a + 1);
    try {
        line.t_us = std::stoll(text.substr(0, a));
    } catch (...) {
        line.t_us = 0;
    }
    if (a != std::string::npos)
        line.word = text.substr(a + 1, b == std::string::npos ? b : b - a - 1);
    if (b != std::string::npos) line.rest = text.substr(b + 1);
    return line;
}

}  // namespace

int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::optional<PeerLine> NetPeer::wait_for(const Match& match, std::chrono::milliseconds timeout) {
    const auto line =
        process_.wait_line([&](const std::string& l) { return match(parse(l)); }, timeout);
    if (!line) return std::nullopt;
    return parse(*line);
}

std::optional<PeerLine> NetPeer::wait_for(const std::string& word, const std::string& rest,
                                          std::chrono::milliseconds timeout) {
    // An empty `rest` matches any rest, so it cannot be used to demand a line without one.
    return wait_for(
        [&](const PeerLine& l) { return l.word == word && (rest.empty() || l.rest == rest); },
        timeout);
}

std::vector<PeerLine> NetPeer::lines(const Match& match) {
    std::vector<PeerLine> out;
    for (const std::string& l : process_.lines())
        if (PeerLine p = parse(l); match(p)) out.push_back(std::move(p));
    return out;
}
