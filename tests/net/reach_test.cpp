// Where a player is reached, what its friends type to find it, and the order in which a joiner
// tries a host's addresses.
#include "net/reach.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace net {
namespace {

using asio::ip::make_address;
using asio::ip::tcp;

// A machine at home: its LAN, a global IPv6 address, a link-local one.
LanInterfaces home(const char* v4 = "192.168.1.2", const char* v6 = "2001:db8:1::2") {
    LanInterfaces lan;
    lan.addresses = {
        {make_address(v4), 24}, {make_address(v6), 64}, {make_address("fe80::2%1"), 64}};
    return lan;
}

TEST(Reach, APlayerIsReachedAtTheRoutersPublicAddressFirstThenEachOfItsOwn) {
    auto lan = home();
    lan.addresses.push_back({make_address("127.0.0.1"), 8});
    PortMapping mapped{asio::ip::make_address_v4("25.17.0.1"), 24760, 24761};
    auto at = reachable_at(lan, 24713, 24714, mapped);
    const std::vector<ReachableAt> want{{make_address("25.17.0.1"), 24761, 24760},
                                        {make_address("2001:db8:1::2"), 24713, 24714},
                                        {make_address("192.168.1.2"), 24713, 24714}};
    EXPECT_EQ(at, want);
    // What friends type: the port only where it is not the one everybody searches.
    std::vector<std::string> typed;
    for (const auto& r : at) typed.push_back(host_box_text(r, 24713));
    EXPECT_EQ(typed, (std::vector<std::string>{"25.17.0.1:24761", "2001:db8:1::2", "192.168.1.2"}));
    EXPECT_EQ(host_box_text({make_address("2001:db8::5"), 30000, 1}, 24713), "[2001:db8::5]:30000");
    // No mapping: our own addresses only; nothing at all before the listener has a port.
    EXPECT_EQ(reachable_at(lan, 24713, 24714, std::nullopt).size(), 2u);
    EXPECT_TRUE(reachable_at(lan, 24713, 0, mapped).empty());
}

TEST(Reach, AJoinerTriesItsOwnNetworkFirstThenWhatAnsweredThenTheInternet) {
    const tcp::endpoint lan_a{make_address("192.168.1.2"), 24714},
        public_a{make_address("25.17.0.1"), 24760}, v6_a{make_address("2001:db8:1::2"), 24714},
        ula{make_address("fd00::2"), 24714};
    const std::vector<tcp::endpoint> given{public_a, lan_a, v6_a, ula};
    struct Case {
        const char* joiner;
        LanInterfaces lan;
        const char* answered;
        std::vector<tcp::endpoint> want;
    } cases[] = {
        // At the host's home: the LAN address, even when the answer came from the public one.
        {"home A", home(), "25.17.0.1", {lan_a, v6_a, public_a, ula}},
        // At another home with IPv6 of its own: what answered, then the internet's addresses.
        {"home B", home("192.168.2.2", "2001:db8:2::2"), "25.17.0.1", {public_a, v6_a, lan_a, ula}},
        // Without a global IPv6 address of its own, IPv6 comes after the public IPv4.
        {"IPv4 only",
         LanInterfaces{{}, {}, {{make_address("25.17.0.3"), 24}}},
         "25.17.0.1",
         {public_a, lan_a, v6_a, ula}},
        // Found over IPv6 (a shared IPv4 line): the IPv6 address that answered first.
        {"IPv6 outside",
         LanInterfaces{{}, {}, {{make_address("2001:db8:ff::2"), 64}}},
         "2001:db8:1::2",
         {v6_a, public_a, lan_a, ula}},
    };
    for (auto& c : cases) {
        auto hosts = given;
        order_for_joining(hosts, {make_address(c.answered)}, c.lan);
        EXPECT_EQ(hosts, c.want) << c.joiner;
    }
}

}  // namespace
}  // namespace net
