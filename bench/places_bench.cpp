// A search of a machine with 1, 10 and 50 places, beside the same search of a baseline netpeer
// (a build of the engine to compare with, e.g. today's main): how long the search as the chat
// runs it takes, how many places it lists, and how many replies each place sent it. The hosts
// and the searcher share a network namespace of their own (root and `ip netns` needed), whose
// UDP counters give the replies: its datagrams out are the search's requests and the replies,
// its datagrams in are each request once per host and the replies.
//
//   places_bench [baseline-netpeer [rounds]]
// The last lines are the replies per place per search, ours and the baseline's.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "tests/net/proc/lan.h"
#include "tests/net/proc/net_peer.h"

namespace {

constexpr std::chrono::milliseconds kDeadline{20000};

// The namespace's UDP datagrams in and out so far.
std::pair<double, double> udp_counts(const std::string& ns) {
    const std::string file = "/tmp/places_bench_snmp_" + std::to_string(getpid());
    if (std::system(("ip netns exec " + ns + " cat /proc/net/snmp > " + file).c_str()) != 0)
        die("cannot read the namespace's counters");
    std::ifstream in(file);
    std::string line, names;
    while (std::getline(in, line)) {
        if (line.rfind("Udp: ", 0) != 0) continue;
        if (names.empty()) {
            names = line;
            continue;
        }
        std::istringstream n(names), v(line);
        std::string name, value;
        double got_in = 0, got_out = 0;
        while (n >> name && v >> value) {
            if (name == "InDatagrams") got_in = std::atof(value.c_str());
            if (name == "OutDatagrams") got_out = std::atof(value.c_str());
        }
        std::remove(file.c_str());
        return {got_in, got_out};
    }
    die("no UDP counters");
}

struct Figures {
    double ms = 0;
    double listed = 0;
    double replies_per_place = 0;
};

Figures search_of(const LoopbackMachine& m, const std::string& netpeer, size_t places,
                  uint16_t port) {
    std::vector<std::unique_ptr<NetPeer>> hosts;
    for (size_t i = 0; i < places; ++i) {
        auto argv = m.exec_in();
        argv.insert(argv.end(),
                    {netpeer, "--provider", "local", "--port", std::to_string(port), "create"});
        hosts.push_back(std::make_unique<NetPeer>(argv));
        if (!hosts.back()->wait_for("ready", "", kDeadline)) die("a host did not come up");
    }
    const auto [in0, out0] = udp_counts(m.ns());
    auto argv = m.exec_in();
    argv.insert(argv.end(),
                {netpeer, "--provider", "local", "--port", std::to_string(port), "search"});
    NetPeer search(argv);
    auto done = search.wait_for("searched", "", kDeadline);
    if (!done) die("the search did not end");
    search.wait_exit(kDeadline);
    const auto [in1, out1] = udp_counts(m.ns());
    Figures f;
    std::istringstream rest(done->rest);
    rest >> f.ms >> f.listed;
    // out = requests + replies; in = requests x places + replies.
    const double requests = places > 1 ? ((in1 - in0) - (out1 - out0)) / double(places - 1) : 0;
    const double replies = places > 1 ? (out1 - out0) - requests : 0;
    f.replies_per_place = places > 0 ? replies / double(places) : 0;
    for (auto& h : hosts) h->command("quit");
    for (auto& h : hosts) h->wait_exit(kDeadline);
    return f;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (geteuid() != 0) {
        std::printf("places_bench needs root for a network namespace\n");
        return 0;
    }
    const std::string ours = NETPEER_PATH;
    const std::string baseline = argc > 1 ? argv[1] : "";
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    LoopbackMachine machine("pb");
    if (!machine.ok()) die("ip netns is not available here");
    std::vector<std::string> builds = {ours};
    if (!baseline.empty()) builds.push_back(baseline);
    std::vector<double> last(builds.size());
    for (size_t places : {size_t(1), size_t(10), size_t(50)}) {
        for (size_t b = 0; b < builds.size(); ++b) {
            std::vector<double> ms, listed, replies;
            for (int r = 0; r < rounds; ++r) {
                auto f = search_of(machine, builds[b], places, free_udp_port());
                ms.push_back(f.ms);
                listed.push_back(f.listed);
                replies.push_back(f.replies_per_place);
            }
            std::printf("%2zu places, %-8s search %6.1f ms (min %.1f, max %.1f), %.0f listed",
                        places, b == 0 ? "ours" : "baseline", median(ms),
                        *std::min_element(ms.begin(), ms.end()),
                        *std::max_element(ms.begin(), ms.end()), median(listed));
            if (places > 1) std::printf(", %.2f replies per place", median(replies));
            std::printf("\n");
            last[b] = median(replies);
        }
    }
    for (size_t b = 0; b < builds.size(); ++b)
        std::printf("replies per place per search at 50 places, %s: %.2f\n",
                    b == 0 ? "ours" : "baseline", last[b]);
    return 0;
}
