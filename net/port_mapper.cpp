/*
 * Keeps one TCP and one UDP port forwarded on the home router from a background thread. run looks
 * for a UPnP gateway first and a NAT-PMP one second, maps both ports, renews them in time and
 * searches again when a renewal fails. Router hides the protocol and treats the two ports as one
 * unit: map gives both or neither. Callers see only the copy that run publishes under mutex_, and
 * the destructor stops the thread, which gives the ports back before it ends.
 */
#include "port_mapper.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <natpmp.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace net {

namespace {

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

// A router that maps ports, whichever protocol it speaks.
class Router {
  public:
    virtual ~Router() = default;
    // Maps both ports; nullopt when the router refuses either.
    virtual std::optional<PortMapping> map(uint16_t tcp, uint16_t udp, seconds lease) = 0;
    // Asks again for what map gave; false when the router no longer grants it.
    virtual bool renew(const PortMapping& m, seconds lease) = 0;
    virtual void unmap(const PortMapping& m) = 0;
};

// Remembers the internal ports given to map, because a renewal has to name both sides and the
// external port may be a different one.
class UpnpRouter : public Router {
  public:
    // The LAN's Internet gateway device, when one answers and says it is connected.
    static std::unique_ptr<UpnpRouter> find() {
        int error = 0;
        // The wait goes over as a bare number, which upnpDiscover reads as milliseconds.
        UPNPDev* devices = upnpDiscover(int(kUpnpDiscoverWait.count()), nullptr, nullptr,
                                        UPNP_LOCAL_PORT_ANY, 0, 2, &error);
        if (!devices) return nullptr;
        auto router = std::unique_ptr<UpnpRouter>(new UpnpRouter);
        char lan[64] = {};
        int found = UPNP_GetValidIGD(devices, &router->urls_, &router->data_, lan, sizeof lan);
        freeUPNPDevlist(devices);
        if (found != 1) return nullptr;
        router->lan_ = lan;
        char external[40] = {};
        if (UPNP_GetExternalIPAddress(router->urls_.controlURL, router->data_.first.servicetype,
                                      external) != UPNPCOMMAND_SUCCESS)
            return nullptr;
        asio::error_code ec;
        router->external_ = asio::ip::make_address_v4(external, ec);
        if (ec || router->external_.is_unspecified()) return nullptr;
        return router;
    }
    ~UpnpRouter() override { FreeUPNPUrls(&urls_); }

    std::optional<PortMapping> map(uint16_t tcp, uint16_t udp, seconds lease) override {
        tcp_ = tcp;
        udp_ = udp;
        // The two ports are granted one by one and may end up at different distances from the
        // internal ones. When UDP fails, the TCP port is taken back, so no half mapping stays on
        // the router.
        PortMapping m{external_, add("TCP", tcp, lease), 0};
        if (m.tcp_port == 0) return std::nullopt;
        m.udp_port = add("UDP", udp, lease);
        if (m.udp_port == 0) {
            remove("TCP", m.tcp_port);
            return std::nullopt;
        }
        return m;
    }
    bool renew(const PortMapping& m, seconds lease) override {
        return add_one("TCP", m.tcp_port, tcp_, lease) == 0 &&
               add_one("UDP", m.udp_port, udp_, lease) == 0;
    }
    void unmap(const PortMapping& m) override {
        remove("TCP", m.tcp_port);
        remove("UDP", m.udp_port);
    }

  private:
    // Zeroed so that the destructor's FreeUPNPUrls finds null pointers when find gives up before a
    // device has filled them in.
    UpnpRouter() {
        std::memset(&urls_, 0, sizeof urls_);
        std::memset(&data_, 0, sizeof data_);
    }
    // The external port granted, or 0.
    uint16_t add(const char* protocol, uint16_t internal, seconds lease) {
        // Only a conflict moves on to the next port. If 5000 is taken, 5001 is tried; if the
        // router then wants a permanent mapping, 5001 is asked for again with lease 0, and success
        // sets permanent_, so later requests use 0 from the start.
        for (uint16_t n = 0; n < kExternalPortTries; ++n) {
            uint16_t external = nth_port(internal, n);
            int r = add_one(protocol, external, internal, lease);
            if (r == kUpnpPermanentOnly) r = add_one(protocol, external, internal, seconds(0));
            if (r == 0) return external;
            if (r != kUpnpConflict) return 0;
        }
        return 0;
    }
    int add_one(const char* protocol, uint16_t external, uint16_t internal, seconds lease) {
        if (permanent_) lease = seconds(0);
        std::string ext = std::to_string(external), in = std::to_string(internal),
                    duration = std::to_string(lease.count());
        int r =
            UPNP_AddPortMapping(urls_.controlURL, data_.first.servicetype, ext.c_str(), in.c_str(),
                                lan_.c_str(), "quillo", protocol, nullptr, duration.c_str());
        if (r == 0 && lease.count() == 0) permanent_ = true;
        return r;
    }
    void remove(const char* protocol, uint16_t external) {
        std::string ext = std::to_string(external);
        UPNP_DeletePortMapping(urls_.controlURL, data_.first.servicetype, ext.c_str(), protocol,
                               nullptr);
    }

    UPNPUrls urls_;
    IGDdatas data_;
    std::string lan_;  // our address as the router sees it
    asio::ip::address_v4 external_;
    uint16_t tcp_ = 0, udp_ = 0;
    bool permanent_ = false;
};

class NatPmpRouter : public Router {
  public:
    // The default gateway, when it answers NAT-PMP (PCP routers answer it too).
    static std::unique_ptr<NatPmpRouter> find() {
        auto router = std::unique_ptr<NatPmpRouter>(new NatPmpRouter);
        auto answer = router->ask([](natpmp_t* n) { return sendpublicaddressrequest(n); });
        if (!answer) return nullptr;
        router->external_ = asio::ip::address_v4(ntohl(answer->pnu.publicaddress.addr.s_addr));
        if (router->external_.is_unspecified()) return nullptr;
        return router;
    }

    std::optional<PortMapping> map(uint16_t tcp, uint16_t udp, seconds lease) override {
        tcp_ = tcp;
        udp_ = udp;
        PortMapping m{external_, request(NATPMP_PROTOCOL_TCP, tcp, tcp, lease), 0};
        if (m.tcp_port == 0) return std::nullopt;
        m.udp_port = request(NATPMP_PROTOCOL_UDP, udp, udp, lease);
        if (m.udp_port == 0) {
            request(NATPMP_PROTOCOL_TCP, tcp, m.tcp_port, seconds(0));
            return std::nullopt;
        }
        return m;
    }
    bool renew(const PortMapping& m, seconds lease) override {
        // The router may answer with another port than the one asked for, and that counts as lost:
        // holding 5001 and being given 5002 returns false, and run maps anew.
        return request(NATPMP_PROTOCOL_TCP, tcp_, m.tcp_port, lease) == m.tcp_port &&
               request(NATPMP_PROTOCOL_UDP, udp_, m.udp_port, lease) == m.udp_port;
    }
    void unmap(const PortMapping& m) override {
        request(NATPMP_PROTOCOL_TCP, tcp_, m.tcp_port, seconds(0));
        request(NATPMP_PROTOCOL_UDP, udp_, m.udp_port, seconds(0));
    }

  private:
    NatPmpRouter() = default;
    // The external port granted (for a removal, the one asked), or 0.
    uint16_t request(int protocol, uint16_t internal, uint16_t external, seconds lease) {
        auto answer = ask([&](natpmp_t* n) {
            return sendnewportmappingrequest(n, protocol, internal, external,
                                             uint32_t(lease.count()));
        });
        if (!answer) return 0;
        // The answer to a removal carries external port 0, which would read as a failure here, so
        // the port asked for is returned instead.
        return lease.count() == 0 ? external : answer->pnu.newportmapping.mappedpublicport;
    }
    // One request and its answer, in at most kNatPmpWait (the library's own retries would
    // take minutes).
    static std::optional<natpmpresp_t> ask(const std::function<int(natpmp_t*)>& send) {
        natpmp_t n;
        if (initnatpmp(&n, 0, 0) < 0) return std::nullopt;
        std::optional<natpmpresp_t> out;
        auto deadline = steady_clock::now() + kNatPmpWait;
        if (send(&n) >= 0) {
            for (;;) {
                timeval tv{};
                getnatpmprequesttimeout(&n, &tv);
                // Rounded up, so that a last 0.4 ms becomes a wait of 1 ms and not a busy loop of
                // zero waits. The library's time-out is then cut to what is left: 250 ms with 100
                // ms to go waits 100. The inner max keeps the upper bound from falling below 0,
                // which clamp does not allow.
                auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now());
                long wait = std::clamp<long>(tv.tv_sec * 1000 + tv.tv_usec / 1000, 0,
                                             std::max<long>(left.count(), 0));
                pollfd p{n.s, POLLIN, 0};
                ::poll(&p, 1, int(wait));
                natpmpresp_t response;
                // Sends the request again when the library's own time-out has passed, and reports
                // NATPMP_TRYAGAIN as long as there is no answer.
                int r = readnatpmpresponseorretry(&n, &response);
                if (r >= 0) {
                    out = response;
                    break;
                }
                if (r != NATPMP_TRYAGAIN || steady_clock::now() >= deadline) break;
            }
        }
        closenatpmp(&n);
        return out;
    }

    asio::ip::address_v4 external_;
    uint16_t tcp_ = 0, udp_ = 0;
};

std::unique_ptr<Router> find_router() {
    if (auto upnp = UpnpRouter::find()) return upnp;
    return NatPmpRouter::find();
}

}  // namespace

PortMapper::PortMapper(uint16_t tcp_port, uint16_t udp_port, std::chrono::seconds lease)
    : tcp_port_(tcp_port), udp_port_(udp_port), lease_(lease) {
    thread_ = std::thread([this] { run(); });
}

PortMapper::~PortMapper() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock, so run cannot test stop_, miss the notify and then sleep out its
        // whole wait. The join below also waits for a router call in progress and for the
        // unmapping.
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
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

bool PortMapper::stopping() const {
    std::lock_guard lock(mutex_);
    return stop_;
}

void PortMapper::run() {
    std::unique_ptr<Router> router;
    std::optional<PortMapping> held;
    while (!stopping()) {
        // held is only ever filled by the current router, so router is not null here. The router
        // calls run without mutex_, which keeps mapping from blocking on the network.
        if (held && !router->renew(*held, lease_)) held.reset();
        if (!held) {
            router = find_router();
            if (router) held = router->map(tcp_port_, udp_port_, lease_);
        }
        std::unique_lock lock(mutex_);
        mapping_ = held;
        tried_ = true;
        cv_.notify_all();
        // A lease renews at half its time; a lease of 0 (permanent) still gets checked.
        auto wait = held ? std::max<seconds>(lease_ / 2, seconds(1)) : kPortMapRetry;
        // Half of a zero lease is raised to one second above, which would ask the router every
        // second; the retry interval replaces it. A lease of 3600 seconds renews after 1800.
        if (held && lease_.count() == 0) wait = kPortMapRetry;
        cv_.wait_for(lock, wait, [&] { return stop_; });
    }
    if (held) router->unmap(*held);
    std::lock_guard lock(mutex_);
    mapping_.reset();
}

}  // namespace net
