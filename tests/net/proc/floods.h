#pragma once
// Hostile clients for tests and benchmarks, each on a thread of its own over loopback, from
// as many loopback addresses as asked (127.0.0.0/8 is all this machine's):
// - HandshakeFlood: connections that send a key at once, take the host's and drop with a reset,
//   made again at once; as many at a time from each address as `per_source`.
// - ConnectionFlood: connections that never say a word, made again as soon as the host drops
//   them.
// - SearchStorm: direct session search requests at a given rate in all, shared among the
//   addresses, each with a key of its own.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

// 127.(first >> 16 & 255).x.y: `count` addresses from `first` on (host order).
std::vector<uint32_t> loopback_sources(uint32_t first, size_t count);

// CPU seconds the process has used so far.
double cpu_seconds(pid_t pid);

// The most that limits of a burst of `burst` then one per `interval` for each source, and of
// `total` a second in all, let `sources` get in `seconds`: no more than each source's own, nor
// than the total with a quarter second's burst of it, beside a first turn for each source each
// second (one that went idle comes back as new); and a couple on their way as it is counted.
double most_allowed(size_t sources, size_t burst, std::chrono::milliseconds interval, double total,
                    double seconds);

// The TCP port of the session that answers a search on this machine's discovery port; 0 when
// none answers within 2 s.
uint16_t session_port(uint16_t discovery_port);

class TcpFlood {
  public:
    // silent: connections that never send (ConnectionFlood); else they send a key at once.
    TcpFlood(uint16_t port, std::vector<uint32_t> sources, int per_source, bool silent);
    ~TcpFlood();
    TcpFlood(const TcpFlood&) = delete;
    TcpFlood& operator=(const TcpFlood&) = delete;
    uint64_t connects() const { return connects_; }
    // Connections on which the host's key came: it made keys for them.
    uint64_t keyed() const { return keyed_; }

  private:
    void run();
    void connect_one(size_t i);

    uint16_t port_;
    bool silent_;
    std::vector<uint32_t> slots_;  // a source per slot
    std::vector<int> fds_;
    std::vector<bool> sent_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> connects_{0}, keyed_{0};
    std::thread thread_;
};

struct HandshakeFlood : TcpFlood {
    HandshakeFlood(uint16_t port, std::vector<uint32_t> sources, int per_source = 4)
        : TcpFlood(port, std::move(sources), per_source, false) {}
};
struct ConnectionFlood : TcpFlood {
    ConnectionFlood(uint16_t port, std::vector<uint32_t> sources, int per_source)
        : TcpFlood(port, std::move(sources), per_source, true) {}
};

class SearchStorm {
  public:
    SearchStorm(uint16_t discovery_port, std::vector<uint32_t> sources, int per_second);
    ~SearchStorm();
    SearchStorm(const SearchStorm&) = delete;
    SearchStorm& operator=(const SearchStorm&) = delete;
    uint64_t sent() const { return sent_; }
    uint64_t replies() const { return replies_; }

  private:
    void run(uint16_t port, int per_second);

    std::vector<uint32_t> sources_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> sent_{0}, replies_{0};
    std::thread thread_;
};
