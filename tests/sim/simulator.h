#pragma once
// Many session cores in one process, on a simulated network and clock: time jumps to the next
// event. Each link is a pair of byte streams (FIFO, delay and jitter, stalls as TCP's
// retransmissions make them, cuts one way or both, resets and half-closes); players are frozen
// (a closed lid), killed, starved, join and leave. After every step the session's promises are
// checked (see Checker in simulator.cpp); a seed replays a schedule exactly.
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// A seeded stream of numbers (splitmix64): all the simulator's randomness comes from these.
struct Rng {
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
    uint64_t below(uint64_t n) { return n ? next() % n : 0; }
    bool chance(double p) { return uniform() < p; }
};

struct Action {
    enum Kind {
        join,        // player a joins (the host it finds: any host it reaches)
        cut,         // a cut between the players in `group` and the rest, both ways
        cut_one,     // nothing from a reaches b
        cut_pair,    // a and b cannot reach each other
        heal,        // every cut and stall ends
        freeze,      // a stops for `length` seconds
        kill,        // a's process dies: its links are reset
        leave,       // a leaves
        stall,       // what a sends b waits `length` seconds more (TCP backing off)
        loss,        // for `length` seconds every link loses `percent` of its segments
        reset,       // the link between a and b is reset at both ends
        half_close,  // a's end of its link to b is shut for writing
        starve,      // a gets the CPU in short bursts for `length` seconds
        quiet,       // nobody types from now on
        firewall,    // nobody can dial a from now on (a router that drops what it did not ask for)
        slow,        // a reads `percent` KiB a second from each link for `length` seconds
        flood,       // a types `percent` lines of 16 KiB a second for `length` seconds
    };
    double at = 0;  // seconds
    Kind kind = heal;
    int a = -1, b = -1;
    double length = 0;
    int percent = 0;
    std::vector<int> group;
};

struct Scenario {
    std::string name;
    int players = 5;      // made at the start: 0 hosts, the others join one by one
    double seconds = 20;  // of simulated time
    double delay_ms = 1;  // one way, on every link
    double jitter_ms = 1;
    double typing_s = 0.7;  // mean time between two lines of one player
    std::vector<Action> actions;
    // Further promises a row makes: e.g. players that must end in one view.
    bool relayed_must_hold = false;  // the players cut apart by cut_pair stay in one view
    // Players that can reach each other are linked directly in the end, whichever can dial.
    bool direct_must_hold = false;
    int only_out = -1;  // once in, nobody but this player is ever taken out of a view
};

struct Outcome {
    bool ok = true;
    std::string violation;  // the first one
    std::string trace;      // every core's trace, when asked for
    uint64_t events = 0;
    uint64_t lines_sent = 0, lines_delivered = 0;
    uint64_t views_installed = 0;
};

// Runs one schedule. `trace`: keep every core's decisions for the report.
Outcome run(const Scenario& s, uint64_t seed, bool trace = false);
// A schedule drawn from the seed: its fault mix, players and timings.
Scenario swarm(uint64_t seed);
// Five players chatting for twenty seconds on a quiet network.
Scenario plain();
// The rows that stand for the engine's partition, loss and fault tests.
std::vector<Scenario> table();

}  // namespace sim
