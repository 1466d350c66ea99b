// Session searches across network namespaces (see tests/net/proc/lan.h), as the chat runs them.
// Needs root and `ip netns`; says so and ends otherwise.
//
// 1. How the answers come: five sessions on four machines answer searches that run the whole
//    default time-out, of the LAN and of the machine with two sessions, with 0, 10 and 30% of
//    what arrives at every machine lost. For each quiet interval: the sessions a search that ends
//    that long after its last new session would have missed, beside the full time-out, and when
//    it would have ended. This is what kSearchQuiet and kSearchSettle are chosen from. The loss
//    falls on each machine's loopback too, where a named machine passes the request on to its
//    other copy, so the named figures under loss are on the gloomy side.
// 2. The chat's own search (ChatSession::init_and_search, TCP/IP provider) between two machines,
//    one hosting: the whole call, first request to the final time-out call, for a blank host
//    (the LAN) and for the host's address, beside the search as it was before, which always
//    waited the full default time-out (baseline, same run, turns interleaved).
//
// `search_bench [rounds]`; the last line is "LAN search as the chat runs it p50: X ms".
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "chat/chat_engine.h"
#include "chat/chat_session.h"
#include "net/engine.h"
#include "net/timings.h"
#include "tests/net/proc/lan.h"
#include "tests/net/proc/net_peer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = std::chrono::seconds(30);
const std::string kDefaultTimeoutMs = std::to_string(net::kSearchDefaultTimeout.count());

// The engine as it searched before: the provider's default time-out always ran out in full.
class FullTimeOut : public net::Engine {
  public:
    explicit FullTimeOut(std::unique_ptr<net::Engine> e) : e_(std::move(e)) {}
    net::HResult enum_connections(const std::function<bool(const net::Provider&)>& cb) override {
        return e_->enum_connections(cb);
    }
    net::HResult initialize_connection(const std::vector<uint8_t>& c, uint32_t f) override {
        return e_->initialize_connection(c, f);
    }
    void set_address_prompt(net::AddressPrompt p) override { e_->set_address_prompt(p); }
    net::HResult enum_sessions(const net::SessionDesc& d, uint32_t timeout_ms,
                               const std::function<bool(const net::SessionDesc*, uint32_t)>& cb,
                               uint32_t f) override {
        if (timeout_ms == 0) timeout_ms = uint32_t(net::kSearchDefaultTimeout.count());
        return e_->enum_sessions(d, timeout_ms, cb, f);
    }
    net::HResult open(const net::SessionDesc& d, uint32_t f) override { return e_->open(d, f); }
    net::HResult create_player(net::Dpid* id, const std::string& name,
                               std::shared_ptr<net::AutoResetEvent> ev, const void* data,
                               uint32_t size, uint32_t f) override {
        return e_->create_player(id, name, std::move(ev), data, size, f);
    }
    net::HResult enum_players(const std::function<bool(net::Dpid, const std::string&)>& cb,
                              uint32_t f) override {
        return e_->enum_players(cb, f);
    }
    net::HResult send(net::Dpid from, net::Dpid to, uint32_t f, const void* data,
                      uint32_t size) override {
        return e_->send(from, to, f, data, size);
    }
    net::HResult receive(net::Dpid* from, net::Dpid* to, uint32_t f, void* buf,
                         uint32_t* size) override {
        return e_->receive(from, to, f, buf, size);
    }
    net::HResult destroy_player(net::Dpid id) override { return e_->destroy_player(id); }
    net::HResult close() override { return e_->close(); }

  private:
    std::unique_ptr<net::Engine> e_;
};

// In a machine's namespace: one search as the setup screen runs it, printed as
// "0 searched <ms> <sessions>".
int search_here(bool full_time_out, const std::string& host) {
    ChatSession::EngineFactory factory = make_chat_engine;
    if (full_time_out)
        factory = [] {
            return std::unique_ptr<net::Engine>(std::make_unique<FullTimeOut>(make_chat_engine()));
        };
    ChatSession s(factory);
    s.set_address_prompt([host] { return std::optional<std::string>(host); });
    if (s.make_engine() != EndCode::None) die("no engine");
    int tcp = -1;
    for (size_t i = 0; i < s.providers().size(); ++i)
        if (s.providers()[i].name.find("TCP") != std::string::npos) tcp = int(i);
    auto t0 = Clock::now();
    const SearchResult r = s.init_and_search(tcp);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (r != SearchResult{}) die("the search failed");
    std::printf("0 searched %.2f %zu\n", ms, s.sessions().size());
    return 0;
}

std::string self_path() {
    char b[4096];
    ssize_t n = readlink("/proc/self/exe", b, sizeof b - 1);
    if (n <= 0) die("no /proc/self/exe");
    return std::string(b, size_t(n));
}

double p50(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::vector<std::string> on(const Lan& lan, int machine, std::vector<std::string> argv) {
    auto prefix = lan.exec_in(machine);
    prefix.insert(prefix.end(), argv.begin(), argv.end());
    return prefix;
}

// A host's session on each of the first `hosts` machines.
std::vector<std::unique_ptr<NetPeer>> start_hosts(const Lan& lan, int hosts) {
    std::vector<std::unique_ptr<NetPeer>> out;
    for (int i = 0; i < hosts; ++i) {
        out.push_back(
            std::make_unique<NetPeer>(on(lan, i,
                                         {NETPEER_PATH, "--application", kQuilloApplication.str(),
                                          "--provider", "tcp", "--host", "", "create"})));
        if (!out.back()->wait_for("ready", "", kDeadline)) die("a host did not come up");
    }
    return out;
}

void stop(std::vector<std::unique_ptr<NetPeer>>& hosts) {
    for (auto& h : hosts) h->command("quit");
    for (auto& h : hosts) h->wait_exit(kDeadline);
}

// When each session was first heard by a search that runs the full default time-out (an
// explicit one, which never ends early), in ms after it began, in order.
std::vector<double> first_answers(const Lan& lan, int machine, const std::string& host) {
    NetPeer search(on(lan, machine,
                      {NETPEER_PATH, "--application", kQuilloApplication.str(), "--provider", "tcp",
                       "--host", host, "--search-ms", kDefaultTimeoutMs, "search"}));
    if (!search.wait_for("searched", "", kDeadline)) die("a search did not end");
    std::vector<double> t;
    for (const auto& l : search.lines([](const PeerLine& l) { return l.word == "session"; })) {
        std::istringstream in(l.rest);
        std::string instance, address;
        double ms = 0;
        in >> instance >> address >> ms;
        t.push_back(ms);
    }
    search.wait_exit(kDeadline);
    return t;  // listed in the order heard
}

// What a search that ends `quiet` after its last new session would have listed, and when it
// ends (the default time-out at the latest).
std::pair<size_t, double> until_quiet(const std::vector<double>& t, double quiet) {
    const double timeout = double(net::kSearchDefaultTimeout.count());
    if (t.empty()) return {0, timeout};
    size_t listed = 1;
    double end = std::min(timeout, t[0] + quiet);
    while (listed < t.size() && t[listed] < end) end = std::min(timeout, t[listed++] + quiet);
    return {listed, end};
}

// One search kind (a blank host: the LAN, or one machine's address) over `rounds` searches at
// each loss, with the sessions that would be missed and the end for each quiet interval.
void answer_spread(Lan& lan, int machines, const std::string& host, double chosen, int rounds) {
    const std::vector<double> quiets = {10, 50, 100, 150, 200, 250, 300};
    std::printf("search for \"%s\": %d searches of %s ms per loss\n", host.c_str(), rounds,
                kDefaultTimeoutMs.c_str());
    for (int loss : {0, 10, 30}) {
        for (int i = 0; i < machines; ++i)
            if (!lan.lose(i, loss)) die("nftables is not available");
        std::vector<std::vector<double>> runs;
        for (int r = 0; r < rounds; ++r) runs.push_back(first_answers(lan, machines - 1, host));
        size_t heard = 0;
        std::vector<double> first, last;
        for (const auto& t : runs) {
            heard += t.size();
            if (t.empty()) continue;
            first.push_back(t.front());
            last.push_back(t.back() - t.front());
        }
        std::printf(
            "  %2d%% loss: the full time-out heard %zu sessions; first heard p50 %.1f ms; "
            "last new one after the first p50 %.1f ms, max %.1f ms\n",
            loss, heard, p50(first), p50(last),
            last.empty() ? 0 : *std::max_element(last.begin(), last.end()));
        for (double q : quiets) {
            size_t missed = 0;
            std::vector<double> ends;
            for (const auto& t : runs) {
                auto [listed, end] = until_quiet(t, q);
                missed += t.size() - listed;
                ends.push_back(end);
            }
            std::printf("    quiet %3.0f ms%s: misses %zu of them, ends p50 %.0f ms\n", q,
                        q == chosen ? " (chosen)" : "", missed, p50(ends));
        }
    }
    for (int i = 0; i < machines; ++i) lan.lose(i, 0);
}

// p50 of the chat's search from machine 1 for `host`, ours and the full time-out in turns.
std::pair<double, double> chat_search(const Lan& lan, const std::string& host, size_t sessions,
                                      int rounds) {
    std::vector<double> ours, full;
    for (int r = 0; r < 2 * rounds; ++r) {
        const bool baseline = r % 2 == 1;
        NetPeer p(on(lan, 1, {self_path(), "--search", baseline ? "full" : "ours", host}));
        auto done = p.wait_for("searched", "", kDeadline);
        if (!done) die("a search did not end");
        const double ms = std::stod(done->rest);
        if (std::stoul(done->rest.substr(done->rest.find(' ') + 1)) != sessions)
            die("a search listed " + done->rest.substr(done->rest.find(' ') + 1) +
                " sessions, not " + std::to_string(sessions));
        (baseline ? full : ours).push_back(ms);
        p.wait_exit(kDeadline);
    }
    return {p50(ours), p50(full)};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--search")
        return search_here(std::string(argv[2]) == "full", argv[3]);
    if (geteuid() != 0) {
        std::printf("search_bench needs root for network namespaces; nothing measured\n");
        return 0;
    }
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 11;
    {
        // A session on each of four machines and a second one on the fourth (copies of one
        // machine share the discovery port); the fifth machine searches.
        Lan lan(5);
        if (!lan.ok()) die("could not build the LAN");
        auto hosts = start_hosts(lan, 4);
        hosts.push_back(
            std::make_unique<NetPeer>(on(lan, 3,
                                         {NETPEER_PATH, "--application", kQuilloApplication.str(),
                                          "--provider", "tcp", "--host", "", "create"})));
        if (!hosts.back()->wait_for("ready", "", kDeadline)) die("a host did not come up");
        answer_spread(lan, 5, "", double(net::kSearchQuiet.count()), rounds);
        answer_spread(lan, 5, "10.232.0.4", double(net::kSearchSettle.count()), rounds);
        stop(hosts);
    }

    Lan lan(2);
    if (!lan.ok()) die("could not build the LAN");
    auto hosts = start_hosts(lan, 1);
    auto named = chat_search(lan, "10.232.0.1", 1, rounds);
    auto nobody = chat_search(lan, "10.232.0.9", 0, std::max(1, rounds / 4));
    auto blank = chat_search(lan, "", 1, rounds);
    stop(hosts);
    std::printf("the chat's search between two machines, %d turns each, p50:\n", rounds);
    std::printf("  named host that answers: %.1f ms (full time-out as before: %.1f ms)\n",
                named.first, named.second);
    std::printf("  named host where nobody answers: %.1f ms (full time-out as before: %.1f ms)\n",
                nobody.first, nobody.second);
    std::printf("LAN search with the full time-out as before p50: %.1f ms\n", blank.second);
    std::printf("LAN search as the chat runs it p50: %.1f ms\n", blank.first);
    return 0;
}
