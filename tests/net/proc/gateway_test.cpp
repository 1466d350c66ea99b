// The port mapper against a home router of the test's own that lies, hoards or stalls, and a
// stranger on the LAN that answers in its place; and what the mapper says on stderr. Needs root
// and `ip netns`; skipped otherwise.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "fake_gateway.h"
#include "lan.h"
#include "net/port_mapper.h"
#include "net/timings.h"
#include "tests/support/child_process.h"
#include "tests/support/peer_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kGateway = "192.168.7.1";
constexpr const char* kStranger = "192.168.7.66";
constexpr uint16_t kTcp = 24714, kUdp = 24713;

// A home LAN on one cable: this machine (192.168.7.2, its default route through the gateway)
// and, in one namespace on the other end, the gateway (.1) and a stranger (.66).
class GatewayLan {
  public:
    GatewayLan()
        : home_("qg" + std::to_string(getpid()) + "h"),
          lan_("qg" + std::to_string(getpid()) + "l") {
        if (geteuid() != 0 || add_netns(home_) != 0) return;
        made_ = 1;
        if (add_netns(lan_) != 0) return;
        made_ = 2;
        std::string h = "ip -n " + home_ + " ", l = "ip -n " + lan_ + " ";
        ok_ =
            sh("ip link add eth0 netns " + home_ + " type veth peer name lan netns " + lan_) == 0 &&
            sh(h + "link set lo up") == 0 && sh(l + "link set lo up") == 0 &&
            sh(h + "addr add 192.168.7.2/24 dev eth0") == 0 &&
            sh(l + "addr add " + kGateway + "/24 dev lan") == 0 &&
            sh(l + "addr add " + kStranger + "/24 dev lan") == 0 &&
            sh(h + "link set eth0 up") == 0 && sh(l + "link set lan up") == 0 &&
            sh(h + "route add default via " + kGateway) == 0;
    }
    ~GatewayLan() {
        if (made_ > 1) sh("ip netns del " + lan_);
        if (made_ > 0) sh("ip netns del " + home_);
    }
    bool ok() const { return ok_; }
    const std::string& home() const { return home_; }
    const std::string& lan() const { return lan_; }

  private:
    std::string home_, lan_;
    int made_ = 0;
    bool ok_ = false;
};

// This process's peak resident memory in KiB, since it was last set back.
long peak_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A gateway whose UPnP answers come from `ssdp` and name control URLs on `control`.
FakeGateway::Script upnp(const char* ssdp, const char* control, const char* external = "25.17.0.1",
                         FakeGateway::Body body = FakeGateway::Body::normal) {
    FakeGateway::Script s;
    s.ssdp_address = ssdp;
    s.control_address = control;
    s.external = external;
    s.description = body;
    return s;
}

// What the mapper would have the search replies advertise, and who it asked.
TEST(HostileGateway, OnlyAPublicAddressFromTheGatewayItselfIsAdvertised) {
    struct Case {
        const char* what;
        FakeGateway::Script script;
        bool mapped;
        const char* never_asked;  // a host that must get no request at all
    };
    const Case cases[] = {
        {"an honest gateway", upnp(kGateway, kGateway), true, kStranger},
        {"a stranger answers the search, with its own description",
         upnp(kStranger, kStranger, "11.22.33.44"), false, kStranger},
        {"the gateway's description sends the calls to a stranger",
         upnp(kGateway, kStranger, "11.22.33.44"), false, kStranger},
        {"the gateway reports a private address", upnp(kGateway, kGateway, "192.168.0.99"), false,
         nullptr},
        {"the gateway reports a shared address", upnp(kGateway, kGateway, "100.64.3.4"), false,
         nullptr},
    };
    GatewayLan lan;
    if (!lan.ok()) GTEST_SKIP() << "needs root and ip netns";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeGateway gateway(lan.lan(), kGateway, c.script);
        ASSERT_TRUE(gateway.ok());
        {
            InNamespace home(lan.home());
            ASSERT_TRUE(home.ok());
            net::PortMapper mapper(kTcp, kUdp);
            ASSERT_TRUE(mapper.wait_first_try(20s));
            auto m = mapper.mapping();
            EXPECT_EQ(m.has_value(), c.mapped) << (m ? m->external.to_string() : "");
            if (m) {
                EXPECT_EQ(m->external.to_string(), "25.17.0.1");
                EXPECT_EQ(m->tcp_port, kTcp);
                EXPECT_EQ(m->udp_port, kUdp);
            }
        }
        if (c.script.ssdp_address == kGateway) {
            EXPECT_GT(gateway.requests_to(kGateway), 0);
        }
        if (c.never_asked) {
            EXPECT_EQ(gateway.requests_to(c.never_asked), 0);
        }
    }
}

TEST(HostileGateway, AHugeDescriptionCostsTheProgramNoMemory) {
    GatewayLan lan;
    if (!lan.ok()) GTEST_SKIP() << "needs root and ip netns";
    FakeGateway gateway(lan.lan(), kGateway,
                        upnp(kGateway, kGateway, "25.17.0.1", FakeGateway::Body::huge));
    ASSERT_TRUE(gateway.ok());
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts afresh
    long before = peak_kib();
    auto t0 = Clock::now();
    {
        InNamespace home(lan.home());
        net::PortMapper mapper(kTcp, kUdp);
        EXPECT_TRUE(mapper.wait_first_try(net::kPortMapWorkerDeadline + 10s));
        EXPECT_FALSE(mapper.mapping());
    }
    std::printf("first try over after %.0f ms, peak %+ld KiB\n", ms_since(t0), peak_kib() - before);
    EXPECT_GT(gateway.requests_to(kGateway), 0);
    EXPECT_LT(peak_kib() - before, 64 * 1024) << "KiB more at the peak";
}

TEST(HostileGateway, ATricklingGatewayHoldsNeitherTheMapperNorAQuit) {
    GatewayLan lan;
    if (!lan.ok()) GTEST_SKIP() << "needs root and ip netns";
    FakeGateway gateway(lan.lan(), kGateway,
                        upnp(kGateway, kGateway, "25.17.0.1", FakeGateway::Body::trickle));
    ASSERT_TRUE(gateway.ok());
    {
        InNamespace home(lan.home());
        // The exchange has a deadline: the first try ends, though the gateway never does.
        auto t0 = Clock::now();
        net::PortMapper first(kTcp, kUdp);
        EXPECT_TRUE(first.wait_first_try(net::kPortMapWorkerDeadline + 5s));
        EXPECT_FALSE(first.mapping());
        std::printf("first try over after %.0f ms\n", ms_since(t0));
        // A mapper that goes while the gateway holds it goes at once.
        int asked = gateway.requests_to(kGateway);
        auto second = std::make_unique<net::PortMapper>(kTcp, kUdp);
        ASSERT_TRUE(eventually([&] { return gateway.requests_to(kGateway) > asked; }, 10s));
        t0 = Clock::now();
        second.reset();
        EXPECT_LT(ms_since(t0), 500) << "ms to go";
    }
    // So does a chatpeer that hosts a place and is told to end.
    int asked = gateway.requests_to(kGateway);
    auto argv = std::vector<std::string>{"ip",          "netns",      "exec", lan.home(),
                                         CHATPEER_PATH, "--provider", "tcp",  "--create"};
    PeerProcess host(argv);
    ASSERT_TRUE(wait_chatpeer_start(host).starts_with("ready ")) << host.transcript();
    ASSERT_TRUE(eventually([&] { return gateway.requests_to(kGateway) > asked; }, 10s));
    auto t0 = Clock::now();
    host.signal(SIGTERM);
    auto code = host.wait_exit(5s);
    ASSERT_TRUE(code) << "still running 5 s after SIGTERM";
    std::printf("chatpeer ended %.0f ms after SIGTERM\n", ms_since(t0));
    EXPECT_EQ(*code, 0);
    EXPECT_LT(ms_since(t0), 2000);
}

// libnatpmp talks to the default gateway only; an answer from another address must not count,
// whether or not the gateway answers after it.
TEST(HostileGateway, NatPmpAnswersFromAnotherAddressAreIgnored) {
    GatewayLan lan;
    if (!lan.ok()) GTEST_SKIP() << "needs root and ip netns";
    for (auto natpmp : {FakeGateway::NatPmp::silent, FakeGateway::NatPmp::honest}) {
        bool honest = natpmp == FakeGateway::NatPmp::honest;
        SCOPED_TRACE(honest ? "the gateway answers after the stranger" : "a silent gateway");
        FakeGateway::Script script;
        script.natpmp = natpmp;
        script.natpmp_forger = kStranger;
        FakeGateway gateway(lan.lan(), kGateway, script);
        ASSERT_TRUE(gateway.ok());
        {
            InNamespace home(lan.home());
            net::PortMapper mapper(kTcp, kUdp);
            ASSERT_TRUE(mapper.wait_first_try(20s));
            auto m = mapper.mapping();
            ASSERT_EQ(m.has_value(), honest) << (m ? m->external.to_string() : "");
            if (m) {
                EXPECT_EQ(m->external.to_string(), "25.17.0.1");
                EXPECT_EQ(m->tcp_port, kTcp);
                EXPECT_EQ(m->udp_port, kUdp);
            }
        }
        EXPECT_GT(gateway.forged_answers(), 0) << "the stranger never answered";
    }
}

// A gateway that refuses every mapping over UPnP may still grant one over NAT-PMP.
TEST(PortMapper, AsksOverNatPmpForWhatUpnpRefused) {
    GatewayLan lan;
    if (!lan.ok()) GTEST_SKIP() << "needs root and ip netns";
    FakeGateway::Script script = upnp(kGateway, kGateway);
    script.refuse_mappings = true;
    script.natpmp = FakeGateway::NatPmp::honest;
    FakeGateway gateway(lan.lan(), kGateway, script);
    ASSERT_TRUE(gateway.ok());
    InNamespace home(lan.home());
    net::PortMapper mapper(kTcp, kUdp);
    ASSERT_TRUE(mapper.wait_first_try(20s));
    auto m = mapper.mapping();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->external.to_string(), "25.17.0.1");
    EXPECT_EQ(m->tcp_port, kTcp);
    EXPECT_EQ(m->udp_port, kUdp);
    EXPECT_GT(gateway.requests_to(kGateway), 2) << "UPnP was not asked";
}

// A machine without a default route (here: loopback only) asks no router, and a program that
// writes no log of its own prints nothing on stderr for it.
TEST(PortMapper, SaysNothingOnStderrWithoutADefaultRoute) {
    LoopbackMachine machine("e");
    if (!machine.ok()) GTEST_SKIP() << "needs root and ip netns";
    auto err =
        std::filesystem::temp_directory_path() / ("quillo-stderr-" + std::to_string(getpid()));
    auto argv = machine.exec_in();
    for (const char* a : {CHATPEER_PATH, "--provider", "tcp", "--create"}) argv.push_back(a);
    ChildProcess::Options options;
    options.err = ChildStream::to(err);
    PeerProcess host(argv, options);
    ASSERT_TRUE(wait_chatpeer_start(host).starts_with("ready ")) << host.transcript();
    std::this_thread::sleep_for(1500ms);  // the mapper's first try, had it one
    host.close_stdin();
    EXPECT_EQ(host.wait_exit(10s), 0);
    std::ifstream in(err);
    std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(err);
    EXPECT_EQ(said, "");
}

}  // namespace
