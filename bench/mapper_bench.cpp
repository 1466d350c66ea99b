// The port mapper's cost at rest: what keeping one mapping costs a player's machine, over
// UPnP-IGD and over NAT-PMP, on home A's router of the tests' small internet (see
// tests/net/proc/lan.h). Needs root, `ip netns` and miniupnpd; says so and ends otherwise.
//
// Once the mapping is made, for `minutes` (default 3) per protocol: the frames on home A's
// cable (both ways, ARP included) and the mapper threads' wake-ups (their context switches); each
// check is also one short-lived worker process. The cost is per player's machine: it does not grow
// with the players of the place, each of which keeps its own mapping on its own router (50 players
// behind one router: 50 times the router's share). Build it against another tree's net/ to compare
// (the mapper's interface is unchanged).
//
// `mapper_bench [minutes] [players]`: with players > 1, that many mappers on one machine, each
// for a port of its own, stand for the players of a place behind one router.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "net/port_mapper.h"
#include "tests/net/proc/capture.h"
#include "tests/net/proc/lan.h"

namespace {

// The ids of this process's threads but the calling one.
std::vector<std::string> other_threads() {
    std::vector<std::string> ids;
    const std::string self = std::to_string(gettid());
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return ids;
    while (dirent* e = readdir(tasks))
        if (e->d_name[0] != '.' && self != e->d_name) ids.push_back(e->d_name);
    closedir(tasks);
    return ids;
}

// The context switches of those threads so far (a thread gone counts none).
long switches(const std::vector<std::string>& threads) {
    long sum = 0;
    for (const auto& id : threads) {
        std::ifstream status("/proc/self/task/" + id + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.find("ctxt_switches:") != std::string::npos)
                sum += std::atol(line.c_str() + line.find(':') + 1);
    }
    return sum;
}

}  // namespace

int main(int argc, char** argv) {
    const int minutes = argc > 1 ? std::atoi(argv[1]) : 3;
    const int players = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
    if (geteuid() != 0) {
        std::printf("mapper_bench: needs root for network namespaces\n");
        return 0;
    }
    for (bool upnp : {true, false}) {
        const char* protocol = upnp ? "UPnP-IGD" : "NAT-PMP";
        Internet net(upnp);
        if (!net.ok()) die("the namespaces or miniupnpd did not come up: " + net.router_a_log());
        InNamespace home(net.ns(Internet::home_a));
        if (!home.ok()) die("cannot enter home A");
        // The players come one after the other, as they join a place.
        std::vector<std::unique_ptr<net::PortMapper>> mappers;
        int first_try = 0;
        for (int i = 0; i < players; ++i) {
            mappers.push_back(std::make_unique<net::PortMapper>(uint16_t(24714 + 2 * i),
                                                                uint16_t(24715 + 2 * i)));
            first_try += mappers.back()->wait_first_try(std::chrono::seconds(30)) &&
                         mappers.back()->mapping();
        }
        if (first_try == 0) die(std::string("no mapping over ") + protocol);
        const auto mapper_threads = other_threads();  // before the capture's own
        PacketCapture wire(net.ns(Internet::home_a), "eth0");
        if (!wire.ok()) die("no capture");
        const long switched = switches(mapper_threads);
        std::this_thread::sleep_for(std::chrono::minutes(minutes));
        wire.stop();
        const double per_minute = 1.0 / minutes;
        std::printf(
            "%-8s %d player(s) at rest: %.1f frames/min, %.1f wake-ups/min of the mappers' "
            "threads; mapped at the first try: %d, at the end: %ld\n",
            protocol, players, double(wire.frames()) * per_minute,
            double(switches(mapper_threads) - switched) * per_minute, first_try,
            long(std::count_if(mappers.begin(), mappers.end(),
                               [](const auto& m) { return bool(m->mapping()); })));
        std::fflush(stdout);
    }
    return 0;
}
