// What strangers' floods cost a host, beside the same floods against a baseline netpeer (a
// build of the engine to compare with, e.g. today's main): the host's share of a core while
// the flood runs, and what a real player gets meanwhile.
//   1. handshakes (a key at once, the host's key taken, a reset, again) from 1 and from 200
//      addresses: a real player's join (first answer found to its player made) and its first
//      line heard by the host;
//   2. a search storm (20,000 direct requests a second, each with a key of its own) from 1 and
//      from 1,000 addresses: a real search, listed or not, and when;
//   3. the host at its descriptor limit (1024), 300 addresses holding four silent connections
//      each, made again when dropped: a real player's join.
// Runs over loopback; the flood's sources are loopback addresses. Each case runs both builds
// in turn, `rounds` times (default 2); the figures are medians.
//
//   stranger_bench [baseline-netpeer [rounds]]
// The last lines are the ratios of our host's core use to the baseline's.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "tests/net/proc/floods.h"
#include "tests/net/proc/net_peer.h"

namespace {

using std::chrono::milliseconds;
constexpr milliseconds kDeadline{10000};
constexpr milliseconds kFloodFor{2000};

struct Figures {
    double core = 0;      // the host's share of a core while flooded
    double join_ms = -1;  // -1: did not get in, or not found
    double line_ms = -1;  // the joiner's first line to the host
    std::string what;     // floods' own counts
};

class Host {
  public:
    Host(const std::string& netpeer, std::vector<std::string> prefix)
        : netpeer_(netpeer), discovery_(free_udp_port()) {
        std::vector<std::string> argv = std::move(prefix);
        argv.insert(argv.end(), {netpeer, "--provider", "local", "--port",
                                 std::to_string(discovery_), "create"});
        process_ = std::make_unique<NetPeer>(argv);
        if (!process_->wait_for("ready", "", kDeadline)) die("the host did not come up");
        port_ = session_port(discovery_);
        if (port_ == 0) die("the host does not answer searches");
    }
    ~Host() {
        process_->command("quit");
        process_->wait_exit(kDeadline);
    }
    uint16_t port() const { return port_; }
    uint16_t discovery() const { return discovery_; }
    pid_t pid() const { return process_->pid(); }
    // A player joins and says a line: the join and the line's times into `f`.
    void real_player(Figures& f) {
        NetPeer joiner(
            {netpeer_, "--provider", "local", "--port", std::to_string(discovery_), "join"});
        auto found = joiner.wait_for("found", "", kDeadline);
        auto ready = found ? joiner.wait_for("ready", "", kDeadline) : std::nullopt;
        if (!ready) return;
        f.join_ms = double(ready->t_us - found->t_us) / 1000;
        const int64_t sent = now_us();
        joiner.command("send hi");
        if (auto heard = process_->wait_for("msg", ready->rest + " hi", kDeadline))
            f.line_ms = double(heard->t_us - sent) / 1000;
        joiner.command("quit");
        joiner.wait_exit(kDeadline);
    }
    // A search as the chat runs it: when the place was listed.
    void real_search(Figures& f) {
        NetPeer search(
            {netpeer_, "--provider", "local", "--port", std::to_string(discovery_), "search"});
        if (auto listed = search.wait_for("session", "", kDeadline)) {
            auto ms = listed->rest.substr(listed->rest.rfind(' ') + 1);
            f.join_ms = std::atof(ms.c_str());
        }
        search.wait_for("searched", "", kDeadline);
        search.wait_exit(kDeadline);
    }

  private:
    std::string netpeer_;
    uint16_t discovery_;
    uint16_t port_ = 0;
    std::unique_ptr<NetPeer> process_;
};

// The host's core share over the flood's time, then `real` during the flood.
template <class Flood>
Figures measure(Host& host, const std::function<std::unique_ptr<Flood>()>& start,
                const std::function<void(Host&, Figures&)>& real,
                const std::function<std::string(const Flood&)>& counts) {
    Figures f;
    auto flood = start();
    std::this_thread::sleep_for(milliseconds(500));
    const double cpu0 = cpu_seconds(host.pid());
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kFloodFor);
    f.core = (cpu_seconds(host.pid()) - cpu0) /
             std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    real(host, f);
    f.what = counts(*flood);
    return f;
}

struct Case {
    std::string name;
    std::vector<std::string> prefix;  // before the host's command
    std::function<Figures(Host&)> run;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::string ms_text(const std::vector<double>& v) {
    char b[64];
    if (std::any_of(v.begin(), v.end(), [](double x) { return x < 0; })) {
        size_t missed = size_t(std::count_if(v.begin(), v.end(), [](double x) { return x < 0; }));
        std::snprintf(b, sizeof b, "missed %zu of %zu", missed, v.size());
    } else {
        std::snprintf(b, sizeof b, "%.1f ms", median(v));
    }
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string ours = NETPEER_PATH;
    const std::string baseline = argc > 1 ? argv[1] : "";
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;

    auto handshakes = [](size_t addresses) {
        return [addresses](Host& h) {
            return measure<HandshakeFlood>(
                h,
                [&] {
                    return std::make_unique<HandshakeFlood>(
                        h.port(), loopback_sources(0x7F000201, addresses));
                },
                [](Host& host, Figures& f) { host.real_player(f); },
                [](const HandshakeFlood& fl) {
                    return std::to_string(fl.connects()) + " connections, " +
                           std::to_string(fl.keyed()) + " keyed";
                });
        };
    };
    auto storm = [](size_t addresses) {
        return [addresses](Host& h) {
            return measure<SearchStorm>(
                h,
                [&] {
                    return std::make_unique<SearchStorm>(
                        h.discovery(), loopback_sources(0x7F010001, addresses), 20000);
                },
                [](Host& host, Figures& f) { host.real_search(f); },
                [](const SearchStorm& s) {
                    return std::to_string(s.sent()) + " requests, " + std::to_string(s.replies()) +
                           " replies";
                });
        };
    };
    auto descriptors = [](Host& h) {
        return measure<ConnectionFlood>(
            h,
            [&] {
                return std::make_unique<ConnectionFlood>(h.port(),
                                                         loopback_sources(0x7F000101, 300), 4);
            },
            [](Host& host, Figures& f) { host.real_player(f); },
            [](const ConnectionFlood& fl) {
                return std::to_string(fl.connects()) + " connections, " +
                       std::to_string(fl.keyed()) + " keyed";
            });
    };
    const std::vector<Case> cases = {
        {"handshakes from 1 address", {}, handshakes(1)},
        {"handshakes from 200 addresses", {}, handshakes(200)},
        {"search storm from 1 address", {}, storm(1)},
        {"search storm from 1000 addresses", {}, storm(1000)},
        {"descriptor limit, 300 addresses", {"prlimit", "--nofile=1024:1024"}, descriptors},
    };

    std::vector<std::string> builds = {ours};
    if (!baseline.empty()) builds.push_back(baseline);
    std::vector<std::pair<std::string, double>> ratios;
    for (const auto& c : cases) {
        std::printf("%s\n", c.name.c_str());
        std::vector<std::vector<double>> core(builds.size()), join(builds.size()),
            line(builds.size());
        std::vector<std::string> counts(builds.size());
        for (int r = 0; r < rounds; ++r) {
            for (size_t b = 0; b < builds.size(); ++b) {  // in turn: A B A B
                Host host(builds[b], c.prefix);
                auto f = c.run(host);
                core[b].push_back(f.core);
                join[b].push_back(f.join_ms);
                line[b].push_back(f.line_ms);
                counts[b] = f.what;
            }
        }
        const bool search = c.name.find("search") != std::string::npos;
        for (size_t b = 0; b < builds.size(); ++b) {
            std::printf("  %-8s host %5.1f%% of a core; real %s %s", b == 0 ? "ours" : "baseline",
                        100 * median(core[b]), search ? "search listed it after" : "join",
                        ms_text(join[b]).c_str());
            if (!search) std::printf(", its line in %s", ms_text(line[b]).c_str());
            std::printf(" (%s)\n", counts[b].c_str());
        }
        if (builds.size() > 1 && median(core[1]) > 0)
            ratios.emplace_back(c.name, median(core[0]) / median(core[1]));
    }
    for (const auto& [name, ratio] : ratios)
        std::printf("host core, ours / baseline, %s: %.2f\n", name.c_str(), ratio);
    return 0;
}
