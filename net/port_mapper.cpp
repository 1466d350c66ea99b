#include "port_mapper.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/miniwget.h>
#include <miniupnpc/upnpcommands.h>
#include <natpmp.h>
#include <net/route.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/ip/address_v6.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace net {

namespace {

using asio::ip::address_v4;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// UPnP error codes that ask for another try.
constexpr int kUpnpConflict = 718;       // the external port goes to another machine
constexpr int kUpnpPermanentOnly = 725;  // the router takes no lease but 0

// The n-th external port to try: ours first, then the ones above it (never port 0).
uint16_t nth_port(uint16_t port, uint16_t n) {
    // Added in 32 bits, as 16 would wrap to port 0: port 65535 with n = 1 makes 65536, and taking
    // off 65535 gives port 1.
    uint32_t p = uint32_t(port) + n;
    return static_cast<uint16_t>(p > 65535 ? p - 65535 : p);
}

// Where to call one UPnP service of a router, and our address as the router sees it.
struct Service {
    char control_url[512] = {};
    char service_type[MINIUPNPC_URL_MAXSIZE] = {};
    char lan[64] = {};
};

// Where the router is and what it granted: plain bytes, as a worker hands it back.
struct Grant : Service {
    enum class Kind : uint8_t { none, upnp, natpmp };
    Kind kind = Kind::none;
    bool permanent = false;  // UPnP: the router takes no lease but 0
    uint32_t external = 0;   // the public address, host order
    uint16_t tcp = 0, udp = 0;

    explicit operator bool() const { return kind != Kind::none; }
};

// IPv6 pinholes that the router's firewall opened for our port: plain bytes, as a worker hands
// them back.
struct Pinholes : Service {
    char tcp[8] = {}, udp[8] = {};  // the router's ids for them

    explicit operator bool() const { return tcp[0] && udp[0]; }
};

template <size_t N>
bool put(char (&to)[N], const char* from) {
    size_t n = std::strlen(from);
    if (n >= N) return false;
    std::memcpy(to, from, n + 1);
    return true;
}

// The next hops of this machine's IPv4 default routes: the only routers asked.
std::vector<address_v4> default_gateways() {
    std::vector<address_v4> out;
    FILE* f = std::fopen("/proc/net/route", "re");
    if (!f) return out;
    char line[512];
    bool header = true;
    while (std::fgets(line, sizeof line, f)) {
        if (std::exchange(header, false)) continue;
        char iface[64];
        unsigned destination = 0, gateway = 0, flags = 0, mask = 0;
        if (std::sscanf(line, "%63s %x %x %x %*d %*d %*d %x", iface, &destination, &gateway, &flags,
                        &mask) == 5 &&
            destination == 0 && mask == 0 && (flags & RTF_UP) && (flags & RTF_GATEWAY))
            out.emplace_back(ntohl(gateway));
    }
    std::fclose(f);
    return out;
}

// The host a URL names, read as the library reads it; "" for none.
std::string url_host(const char* url) {
    char host[256] = {};
    unsigned short port = 0;
    char* path = nullptr;
    unsigned int scope = 0;
    if (!url || !parseURL(url, host, &port, &path, &scope)) return "";
    return host;
}

// ---- UPnP-IGD ----

// The first IGD that SSDP finds (over IPv6 when `ipv6`) whose description is served from a host
// that `trusted` accepts and whose WAN connection service (its IPv6 firewall service, when
// `firewall`) has its control URL on that same host. Any other device is passed over before it
// is asked anything; its description is not even fetched.
bool upnp_find(bool ipv6, const std::function<bool(const std::string&)>& trusted, bool firewall,
               Service& out) {
    bool found = false;
    int error = 0;
    UPNPDev* devices = upnpDiscover(int(kUpnpDiscoverWait.count()), nullptr, nullptr,
                                    UPNP_LOCAL_PORT_ANY, ipv6, 2, &error);
    for (UPNPDev* d = devices; d && !found; d = d->pNext) {
        std::string host = url_host(d->descURL);
        if (host.empty() || !trusted(host)) continue;
        UPNPUrls urls{};
        IGDdatas data{};
        char lan[64] = {};
        if (UPNP_GetIGDFromUrl(d->descURL, &urls, &data, lan, sizeof lan) == 1) {
            const char* control = firewall ? urls.controlURL_6FC : urls.controlURL;
            const char* type = firewall ? data.IPv6FC.servicetype : data.first.servicetype;
            found = type[0] && control && url_host(control) == host &&
                    put(out.control_url, control) && put(out.service_type, type) &&
                    put(out.lan, lan);
        }
        FreeUPNPUrls(&urls);
    }
    freeUPNPDevlist(devices);
    return found;
}

// The gateway's IGD: one whose description a default gateway serves.
Grant upnp_find_gateway(const std::vector<address_v4>& gateways) {
    Grant g;
    auto is_gateway = [&](const std::string& host) {
        return std::any_of(gateways.begin(), gateways.end(),
                           [&](const address_v4& a) { return a.to_string() == host; });
    };
    if (upnp_find(false, is_gateway, false, g)) g.kind = Grant::Kind::upnp;
    return g;
}

// Asks for the external address; true when the router reports a public one.
bool upnp_external(Grant& g) {
    char external[64] = {};
    if (UPNP_GetExternalIPAddress(g.control_url, g.service_type, external) != UPNPCOMMAND_SUCCESS)
        return false;
    asio::error_code ec;
    auto a = asio::ip::make_address_v4(external, ec);
    if (ec || !is_public(a)) return false;
    g.external = a.to_uint();
    return true;
}

int upnp_add_one(Grant& g, const char* protocol, uint16_t external, uint16_t internal,
                 seconds lease) {
    if (g.permanent) lease = seconds(0);
    std::string ext = std::to_string(external), in = std::to_string(internal),
                duration = std::to_string(lease.count());
    int r = UPNP_AddPortMapping(g.control_url, g.service_type, ext.c_str(), in.c_str(), g.lan,
                                "quillo", protocol, nullptr, duration.c_str());
    if (r == 0 && lease.count() == 0) g.permanent = true;
    return r;
}

// Any external port the router picks (IGD v2 only), or 0.
uint16_t upnp_add_any(Grant& g, const char* protocol, uint16_t internal, seconds lease) {
    std::string in = std::to_string(internal);
    for (bool again = true; again;) {
        if (g.permanent) lease = seconds(0);
        std::string duration = std::to_string(lease.count());
        char granted[16] = {};
        int r = UPNP_AddAnyPortMapping(g.control_url, g.service_type, in.c_str(), in.c_str(), g.lan,
                                       "quillo", protocol, nullptr, duration.c_str(), granted);
        again = r == kUpnpPermanentOnly && !g.permanent;
        if (again) g.permanent = true;
        if (r != 0) continue;
        if (lease.count() == 0) g.permanent = true;
        char* end = nullptr;
        unsigned long port = std::strtoul(granted, &end, 10);
        return end != granted && *end == '\0' && port > 0 && port <= 65535 ? uint16_t(port) : 0;
    }
    return 0;
}

// The external port granted, or 0: ours, or one above it while another machine holds ours; a
// router that refuses those (one that allows a range of its own) may still grant one it picks.
uint16_t upnp_add(Grant& g, const char* protocol, uint16_t internal, seconds lease) {
    for (uint16_t n = 0; n < kExternalPortTries; ++n) {
        uint16_t external = nth_port(internal, n);
        int r = upnp_add_one(g, protocol, external, internal, lease);
        if (r == kUpnpPermanentOnly) r = upnp_add_one(g, protocol, external, internal, seconds(0));
        if (r == 0) return external;
        if (r != kUpnpConflict) break;
    }
    return upnp_add_any(g, protocol, internal, lease);
}

void upnp_remove(const Grant& g, const char* protocol, uint16_t external) {
    std::string ext = std::to_string(external);
    UPNP_DeletePortMapping(g.control_url, g.service_type, ext.c_str(), protocol, nullptr);
}

Grant upnp_map(const std::vector<address_v4>& gateways, uint16_t tcp, uint16_t udp, seconds lease) {
    Grant g = upnp_find_gateway(gateways);
    if (!g || !upnp_external(g)) return {};
    g.tcp = upnp_add(g, "TCP", tcp, lease);
    if (g.tcp == 0) return {};
    g.udp = upnp_add(g, "UDP", udp, lease);
    if (g.udp == 0) {
        upnp_remove(g, "TCP", g.tcp);
        return {};
    }
    return g;
}

// Asking again for what we hold both checks that the router still has it and renews it.
Grant upnp_renew(Grant g, uint16_t tcp, uint16_t udp, seconds lease) {
    if (!upnp_external(g) || upnp_add_one(g, "TCP", g.tcp, tcp, lease) != 0 ||
        upnp_add_one(g, "UDP", g.udp, udp, lease) != 0)
        return {};
    return g;
}

// ---- IPv6 pinholes (UPnP IGD v2's WANIPv6FirewallControl) ----

std::optional<asio::ip::address_v6> v6_of(std::string host) {
    if (host.size() > 1 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    host = host.substr(0, host.find('%'));
    asio::error_code ec;
    auto a = asio::ip::make_address_v6(host, ec);
    if (ec) return std::nullopt;
    return a;
}

// A global unicast address (2000::/3): one the internet can reach once the firewall lets it.
bool is_global(const asio::ip::address_v6& a) { return (a.to_bytes()[0] & 0xE0) == 0x20; }

// Whether this machine has a global IPv6 address; with `on_link`, instead, whether `host` is on
// one of its IPv6 links (link-local, or inside the prefix of one of its addresses).
bool ipv6_here(const asio::ip::address_v6* on_link = nullptr) {
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return false;
    bool yes = on_link && on_link->is_link_local();
    for (ifaddrs* i = all; i && !yes; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET6 || !i->ifa_netmask) continue;
        const auto& a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr;
        const auto& m = reinterpret_cast<const sockaddr_in6*>(i->ifa_netmask)->sin6_addr;
        asio::ip::address_v6::bytes_type ours;
        std::memcpy(ours.data(), a.s6_addr, 16);
        if (!on_link) {
            yes = is_global(asio::ip::address_v6(ours));
            continue;
        }
        auto theirs = on_link->to_bytes();
        yes = !asio::ip::address_v6(ours).is_link_local();
        for (int b = 0; b < 16 && yes; ++b)
            yes = (ours[b] & m.s6_addr[b]) == (theirs[b] & m.s6_addr[b]);
    }
    freeifaddrs(all);
    return yes;
}

std::string pinhole_lease(seconds lease) {
    return std::to_string(std::clamp<int64_t>(lease.count(), 1, 86400));
}

// Opens the router's firewall to TCP tcp and UDP udp of the global address we reach it from,
// from anywhere. A pinhole is asked for over IPv6, from that address (a router in its secure
// mode opens pinholes for the asking address only), and whatever the router's IPv4 side says;
// it is never advertised, so the router asked is one on our link, as nothing more is known of
// an IPv6 router that SSDP finds.
Pinholes pinholes_open(uint16_t tcp, uint16_t udp, seconds lease) {
    Pinholes p;
    auto on_link = [](const std::string& host) {
        auto a = v6_of(host);
        return a && ipv6_here(&*a);
    };
    if (!upnp_find(true, on_link, true, p)) return {};
    auto client = v6_of(p.lan);
    if (!client || !is_global(*client)) return {};
    std::string address = client->to_string(), duration = pinhole_lease(lease);
    for (auto [port, protocol, id] : {std::tuple{tcp, "6", p.tcp}, std::tuple{udp, "17", p.udp}}) {
        std::string internal = std::to_string(port);
        if (UPNP_AddPinhole(p.control_url, p.service_type, "empty", "0", address.c_str(),
                            internal.c_str(), protocol, duration.c_str(), id) != 0)
            id[0] = '\0';
    }
    if (!p && p.tcp[0]) UPNP_DeletePinhole(p.control_url, p.service_type, p.tcp);
    if (!p && p.udp[0]) UPNP_DeletePinhole(p.control_url, p.service_type, p.udp);
    return p ? p : Pinholes{};
}

Pinholes pinholes_renew(Pinholes p, seconds lease) {
    std::string duration = pinhole_lease(lease);
    for (const char* id : {p.tcp, p.udp})
        if (UPNP_UpdatePinhole(p.control_url, p.service_type, id, duration.c_str()) != 0) return {};
    return p;
}

void pinholes_close(const Pinholes& p) {
    for (const char* id : {p.tcp, p.udp}) UPNP_DeletePinhole(p.control_url, p.service_type, id);
}

// ---- NAT-PMP/PCP ----

// One request to the default gateway and its answer, in at most kNatPmpWait (the library's own
// retries would take minutes). The library's socket is connected to the gateway, so the kernel
// drops what another address sends; an answer it still finds from elsewhere is passed over too.
std::optional<natpmpresp_t> natpmp_ask(const std::function<int(natpmp_t*)>& send) {
    natpmp_t n;
    if (initnatpmp(&n, 0, 0) < 0) return std::nullopt;
    std::optional<natpmpresp_t> out;
    auto deadline = steady_clock::now() + kNatPmpWait;
    if (send(&n) >= 0) {
        for (;;) {
            timeval tv{};
            getnatpmprequesttimeout(&n, &tv);
            auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now());
            long wait = std::clamp<long>(tv.tv_sec * 1000 + tv.tv_usec / 1000, 0,
                                         std::max<long>(left.count(), 0));
            pollfd p{n.s, POLLIN, 0};
            ::poll(&p, 1, int(wait));
            natpmpresp_t response;
            int r = readnatpmpresponseorretry(&n, &response);
            if (r >= 0) {
                out = response;
                break;
            }
            if ((r != NATPMP_TRYAGAIN && r != NATPMP_ERR_WRONGPACKETSOURCE) ||
                steady_clock::now() >= deadline)
                break;
        }
    }
    closenatpmp(&n);
    return out;
}

// The external port granted (for a removal, the one asked), or 0.
uint16_t natpmp_request(int protocol, uint16_t internal, uint16_t external, seconds lease) {
    auto answer = natpmp_ask([&](natpmp_t* n) {
        return sendnewportmappingrequest(n, protocol, internal, external, uint32_t(lease.count()));
    });
    if (!answer) return 0;
    return lease.count() == 0 ? external : answer->pnu.newportmapping.mappedpublicport;
}

Grant natpmp_map(Grant g, uint16_t tcp, uint16_t udp, seconds lease) {
    auto answer = natpmp_ask([](natpmp_t* n) { return sendpublicaddressrequest(n); });
    if (!answer) return {};
    address_v4 external(ntohl(answer->pnu.publicaddress.addr.s_addr));
    if (!is_public(external)) return {};
    g.kind = Grant::Kind::natpmp;
    g.external = external.to_uint();
    // Asking again for the ports we hold renews them; the router may grant others.
    uint16_t granted = natpmp_request(NATPMP_PROTOCOL_TCP, tcp, g.tcp ? g.tcp : tcp, lease);
    if (granted == 0) return {};
    g.tcp = granted;
    granted = natpmp_request(NATPMP_PROTOCOL_UDP, udp, g.udp ? g.udp : udp, lease);
    if (granted == 0) {
        natpmp_request(NATPMP_PROTOCOL_TCP, tcp, g.tcp, seconds(0));
        return {};
    }
    g.udp = granted;
    return g;
}

// ---- workers ----

// In a freshly forked worker: no descriptor of the program's but `report` (moved to 3; -1 for
// none), nothing on the terminal (the libraries print their complaints), a ceiling on memory,
// and an alarm that ends it should nobody else.
void enter_worker(int report, seconds deadline) {
    // The program's signal handlers are not the worker's: a signal ends it (SIGPIPE aside, which
    // a router that hangs up would send).
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) signal(sig, sig == SIGPIPE ? SIG_IGN : SIG_DFL);
    alarm(unsigned(deadline.count()) + 1);
    int kept = report >= 0 ? fcntl(report, F_DUPFD, 10) : -1;
    int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
    if (kept >= 0) dup2(kept, 3);
    if (close_range(kept >= 0 ? 4 : 3, ~0U, 0) != 0)
        for (int fd = kept >= 0 ? 4 : 3; fd < 1024; ++fd) close(fd);
    // The worker has the program's address space: the ceiling is that much more.
    unsigned long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "re")) {
        if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    rlim_t ceiling = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + kPortMapWorkerMemory;
    if (pages && (limit.rlim_cur == RLIM_INFINITY || ceiling < limit.rlim_cur)) {
        limit.rlim_cur = ceiling;
        setrlimit(RLIMIT_AS, &limit);
    }
}

void reap(pid_t pid) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Runs `job` in a worker process and returns what it found; nullopt when the worker failed,
// outlived kPortMapWorkerDeadline, or `wake` became readable meanwhile. The worker is gone on
// return.
template <class Report>
std::optional<Report> in_worker(const std::function<Report()>& job, int wake) {
    static_assert(std::is_trivially_copyable_v<Report>);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    pid_t pid = fork();
    if (pid == 0) {
        enter_worker(fds[1], kPortMapWorkerDeadline);
        Report g = job();
        const char* p = reinterpret_cast<const char*>(&g);
        for (size_t left = sizeof g; left > 0;) {
            ssize_t n = write(3, p, left);
            if (n <= 0) break;
            p += n;
            left -= size_t(n);
        }
        _exit(0);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return std::nullopt;
    }
    Report g;
    size_t got = 0;
    auto deadline = steady_clock::now() + kPortMapWorkerDeadline;
    while (got < sizeof g) {
        auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p[2] = {{fds[0], POLLIN, 0}, {wake, POLLIN, 0}};
        int r = ::poll(p, 2, int(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || p[1].revents) break;
        if (!p[0].revents) continue;
        ssize_t n = read(fds[0], reinterpret_cast<char*>(&g) + got, sizeof g - got);
        if (n <= 0) break;
        got += size_t(n);
    }
    close(fds[0]);
    if (got != sizeof g) {
        kill(pid, SIGKILL);  // still at it, or already gone
        reap(pid);
        return std::nullopt;
    }
    reap(pid);  // it ends as soon as it has written
    // The worker read what the router sent: its strings end where they must.
    g.control_url[sizeof g.control_url - 1] = g.service_type[sizeof g.service_type - 1] =
        g.lan[sizeof g.lan - 1] = '\0';
    if constexpr (std::is_same_v<Report, Pinholes>)
        g.tcp[sizeof g.tcp - 1] = g.udp[sizeof g.udp - 1] = '\0';
    return g;
}

// Runs `job` in a worker that nobody waits for: it outlives us if need be, ends by its alarm at
// the latest, and the system reaps it.
void in_detached_worker(const std::function<void()>& job) {
    pid_t pid = fork();
    if (pid == 0) {
        if (fork() == 0) {
            enter_worker(-1, kPortMapWorkerDeadline);
            job();
        }
        _exit(0);
    }
    if (pid > 0) reap(pid);
}

}  // namespace

bool is_public(const address_v4& address) {
    struct Block {
        uint32_t net;
        int bits;
    };
    static constexpr Block kNotPublic[] = {
        {0x00000000, 8},   // this network
        {0x0A000000, 8},   // private
        {0x64400000, 10},  // shared address space (carrier-grade NAT)
        {0x7F000000, 8},   // loopback
        {0xA9FE0000, 16},  // link-local
        {0xAC100000, 12},  // private
        {0xC0000000, 24},  // protocol assignments
        {0xC0000200, 24},  // documentation
        {0xC0586300, 24},  // 6to4 relays
        {0xC0A80000, 16},  // private
        {0xC6120000, 15},  // benchmarking
        {0xC6336400, 24},  // documentation
        {0xCB007100, 24},  // documentation
        {0xE0000000, 4},   // multicast
        {0xF0000000, 4},   // reserved, and the broadcast address
    };
    uint32_t v = address.to_uint();
    return std::none_of(std::begin(kNotPublic), std::end(kNotPublic), [&](const Block& b) {
        return (v >> (32 - b.bits)) == (b.net >> (32 - b.bits));
    });
}

PortMapper::PortMapper(uint16_t tcp_port, uint16_t udp_port, std::chrono::seconds lease)
    : tcp_port_(tcp_port), udp_port_(udp_port), lease_(lease) {
    if (pipe2(wake_, O_CLOEXEC) != 0) {
        wake_[0] = wake_[1] = -1;
        std::lock_guard lock(mutex_);
        tried_ = true;  // no mapper without a way to stop it
        return;
    }
    thread_ = std::thread([this] { run(); });
}

PortMapper::~PortMapper() {
    if (wake_[1] >= 0) {
        char c = 1;
        while (write(wake_[1], &c, 1) < 0 && errno == EINTR) {
        }
    }
    if (thread_.joinable()) thread_.join();
    for (int fd : wake_)
        if (fd >= 0) close(fd);
}

std::optional<PortMapping> PortMapper::mapping() const {
    std::lock_guard lock(mutex_);
    return mapping_;
}

// True means that the first try has ended, not that it worked; mapping tells which.
bool PortMapper::wait_first_try(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return tried_; });
}

bool PortMapper::sleep(std::chrono::milliseconds d) const {
    pollfd p{wake_[0], POLLIN, 0};
    auto deadline = steady_clock::now() + d;
    for (;;) {
        auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now());
        int r = ::poll(&p, 1, int(std::max<int64_t>(left.count(), 0)));
        if (r > 0) return false;
        if (r == 0 && steady_clock::now() >= deadline) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

void PortMapper::run() {
    const int wake = wake_[0];
    const uint16_t tcp = tcp_port_, udp = udp_port_;
    const seconds lease = lease_;
    auto stopped = [&] { return !sleep(milliseconds(0)); };
    Grant held;                                         // the IPv4 mapping
    Pinholes holes;                                     // the IPv6 pinholes
    auto held_until = steady_clock::time_point::max();  // when its lease runs out
    auto granted = [&] {
        held_until = held.permanent || lease.count() == 0 ? steady_clock::time_point::max()
                                                          : steady_clock::now() + lease;
    };
    for (;;) {
        Grant kept;  // what we held, should neither a renewal nor a new try get through
        if (held) {
            auto renewed = in_worker<Grant>(
                [&] {
                    return held.kind == Grant::Kind::upnp ? upnp_renew(held, tcp, udp, lease)
                                                          : natpmp_map(held, tcp, udp, lease);
                },
                wake);
            if (!renewed && stopped()) break;  // stopped: still ours to remove
            kept = held;
            held = renewed.value_or(Grant{});
            if (held) granted();
        }
        if (!held) {
            // No default route, no router to ask (and nothing said to the LAN).
            auto gateways = default_gateways();
            if (!gateways.empty() && !stopped())
                held = in_worker<Grant>([&] { return upnp_map(gateways, tcp, udp, lease); }, wake)
                           .value_or(Grant{});
            // A router that refuses over UPnP (or has no UPnP) may grant over NAT-PMP/PCP.
            if (!gateways.empty() && !held && !stopped())
                held = in_worker<Grant>([&] { return natpmp_map(Grant{}, tcp, udp, lease); }, wake)
                           .value_or(Grant{});
            if (held) granted();
        }
        // A router too busy to answer (one of many players' checks at once, say) most likely
        // still holds what it granted: it is ours until its lease runs out.
        if (!held && kept && steady_clock::now() < held_until) held = kept;
        if (holes) {
            auto renewed = in_worker<Pinholes>([&] { return pinholes_renew(holes, lease); }, wake);
            if (!renewed && stopped()) break;
            holes = renewed.value_or(Pinholes{});
        }
        if (!holes && ipv6_here() && !stopped())
            holes = in_worker<Pinholes>([&] { return pinholes_open(tcp, udp, lease); }, wake)
                        .value_or(Pinholes{});
        if (stopped()) break;
        {
            std::lock_guard lock(mutex_);
            mapping_.reset();
            if (held) mapping_ = PortMapping{address_v4(held.external), held.tcp, held.udp};
            tried_ = true;
        }
        cv_.notify_all();
        // A lease renews at half its time, and is checked at least every kPortMapCheck; a
        // permanent one is checked as often.
        seconds wait = kPortMapRetry;
        if (held || holes) {
            wait = kPortMapCheck;
            if (!held.permanent && lease.count() > 0)
                wait = std::clamp<seconds>(lease / 2, seconds(1), kPortMapCheck);
        }
        if (!sleep(wait)) break;
    }
    {
        std::lock_guard lock(mutex_);
        mapping_.reset();
    }
    if (held || holes)
        in_detached_worker([&] {
            if (held.kind == Grant::Kind::upnp) {
                upnp_remove(held, "TCP", held.tcp);
                upnp_remove(held, "UDP", held.udp);
            } else if (held) {
                natpmp_request(NATPMP_PROTOCOL_TCP, tcp, held.tcp, seconds(0));
                natpmp_request(NATPMP_PROTOCOL_UDP, udp, held.udp, seconds(0));
            }
            if (holes) pinholes_close(holes);
        });
}

}  // namespace net
