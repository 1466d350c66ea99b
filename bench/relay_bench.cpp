// What talking through the host costs. A player at home B sends lines that reach a player on
// the internet over their direct link, and a second copy at home B through the host at home A
// (the two at home B cannot link to each other). Both receivers stamp each line on the
// machine's one monotonic clock, so the direct figure is the baseline of the same run and the
// difference is the detour through the host. Needs root (network namespaces and miniupnpd).
//   relay_bench [lines]   (default 200)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "net/timings.h"
#include "tests/net/proc/lan.h"
#include "tests/net/proc/peer_session.h"

namespace {

double percentile(std::vector<int64_t> v, double p) {
    std::sort(v.begin(), v.end());
    return double(v[std::min(v.size() - 1, size_t(p * double(v.size())))]);
}

}  // namespace

int main(int argc, char** argv) {
    const int lines = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    if (geteuid() != 0) {
        std::printf("relay_bench: needs root for network namespaces; nothing measured\n");
        return 0;
    }
    Internet net;
    if (!net.ok()) die("network namespaces or miniupnpd are not available here");
    PeerSession s({"--provider", "tcp", "--host", Internet::public_address(Internet::router_a),
                   "--search-ms", "3000"});
    if (s.start("create", net.exec_in(Internet::home_a)).id.empty()) die("the host did not start");
    for (int i = 0; i < 200 && !net.router_a_forwards("tcp", net::kDiscoveryPort); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!s.add_member(net.exec_in(Internet::outside)) ||
        !s.add_member(net.exec_in(Internet::home_b)) ||
        !s.add_member(net.exec_in(Internet::home_b)))
        die("a member did not join:\n" + s.transcripts());
    auto& sender = *s.peers[2].process;
    auto& direct = *s.peers[1].process;   // outside: linked to the sender
    auto& relayed = *s.peers[3].process;  // home B's second copy: through the host
    std::vector<int64_t> direct_us, relayed_us;
    for (int i = -10; i < lines; ++i) {  // the first ten warm the links up
        std::string text = "line" + std::to_string(i);
        int64_t sent = now_us();
        sender.command("send " + text);
        auto d = direct.wait_for("msg", s.peers[2].id + " " + text, kSetupDeadline);
        auto r = relayed.wait_for("msg", s.peers[2].id + " " + text, kSetupDeadline);
        if (!d || !r) die("a line did not arrive:\n" + s.transcripts());
        if (i < 0) continue;
        direct_us.push_back(d->t_us - sent);
        relayed_us.push_back(r->t_us - sent);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::printf("relay_bench: %d lines, from sending to the receiver's stamp (us)\n", lines);
    std::printf("  direct link (baseline)   median %8.0f   p90 %8.0f\n", percentile(direct_us, 0.5),
                percentile(direct_us, 0.9));
    std::printf("  through the host         median %8.0f   p90 %8.0f\n",
                percentile(relayed_us, 0.5), percentile(relayed_us, 0.9));
    std::vector<int64_t> added;
    for (size_t i = 0; i < direct_us.size(); ++i) added.push_back(relayed_us[i] - direct_us[i]);
    std::printf("  added by the relay       median %8.0f   p90 %8.0f   ratio of medians %.2f\n",
                percentile(added, 0.5), percentile(added, 0.9),
                percentile(relayed_us, 0.5) / std::max(1.0, percentile(direct_us, 0.5)));
    if (!s.quit_all().empty()) die("a peer did not leave cleanly");
    return 0;
}
