/*
 * Checks, on hand-built interface snapshots, how the lookup picks a link and turns it into display
 * text. A link counts as active when it is point-to-point, up and running, and not loopback. The
 * address is shown only if exactly one link counts and it has an IPv4 address; the other cases
 * expect the same failure text. A last test calls the two lookup steps directly, to tell a missing
 * link from a missing address.
 */
#include "addrtool/dialup_lookup.h"

#include <gtest/gtest.h>
#include <net/if.h>

namespace {

// Up and running are separate bits, so a case can clear one alone: ppp_up without IFF_RUNNING is a
// link that is enabled but has no carrier.
constexpr unsigned ppp_up = IFF_POINTOPOINT | IFF_UP | IFF_RUNNING | IFF_NOARP | IFF_MULTICAST;
constexpr unsigned ether_up = IFF_BROADCAST | IFF_UP | IFF_RUNNING | IFF_MULTICAST;
constexpr unsigned loop_up = IFF_LOOPBACK | IFF_UP | IFF_RUNNING;

LinkEntry link(const char* name, unsigned flags, std::array<std::uint8_t, 4> ipv4) {
    return {name, flags, ipv4};
}
// Leaves the address as nullopt, which is distinct from an address of 0.0.0.0.
LinkEntry link(const char* name, unsigned flags) { return {name, flags, std::nullopt}; }

struct LookupCase {
    const char* what;
    LinkSnapshot snapshot;
    const char* shown;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LookupCase; without it a failure would print the parameter as raw bytes.
void PrintTo(const LookupCase& c, std::ostream* out) { *out << c.what; }

class DialupLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(DialupLookup, ShowsTheAddressOfTheOneActiveLinkOrTheFailureText) {
    const LookupCase& c = GetParam();
    EXPECT_EQ(tick_text(c.snapshot), c.shown);
}

// Neither of these has IFF_POINTOPOINT, so adding them to a snapshot must not change the result.
const LinkEntry lo = link("lo", loop_up, {127, 0, 0, 1});
const LinkEntry eth0 = link("eth0", ether_up, {192, 168, 1, 20});

INSTANTIATE_TEST_SUITE_P(
    Snapshots, DialupLookup,
    ::testing::Values(
        LookupCase{"no interfaces at all", {}, "Get失敗！検索中"},
        LookupCase{"one PPP link with an address, among others",
                   {lo, eth0, link("ppp0", ppp_up, {10, 64, 0, 2})},
                   "10.64.0.2"},
        LookupCase{
            "a VPN tun link", {eth0, link("tun0", ppp_up, {172, 16, 255, 254})}, "172.16.255.254"},
        LookupCase{"two active links",
                   {link("ppp0", ppp_up, {10, 64, 0, 2}), link("tun0", ppp_up, {10, 8, 0, 6})},
                   "Get失敗！検索中"},
        // The second link still counts although it has no IPv4: which one is meant is open.
        LookupCase{"two active links, one without IPv4",
                   {link("ppp0", ppp_up, {10, 64, 0, 2}), link("tun0", ppp_up)},
                   "Get失敗！検索中"},
        LookupCase{
            "the one link has no IPv4 address", {eth0, link("ppp0", ppp_up)}, "Get失敗！検索中"},
        LookupCase{"the link is administratively down",
                   {link("ppp0", ppp_up & ~unsigned(IFF_UP | IFF_RUNNING), {10, 64, 0, 2})},
                   "Get失敗！検索中"},
        LookupCase{"the link is up without carrier",
                   {link("ppp0", ppp_up & ~unsigned(IFF_RUNNING), {10, 64, 0, 2})},
                   "Get失敗！検索中"},
        LookupCase{"a down link beside an active one",
                   {link("ppp1", ppp_up & ~unsigned(IFF_RUNNING), {10, 9, 0, 1}),
                    link("ppp0", ppp_up, {10, 64, 0, 2})},
                   "10.64.0.2"},
        LookupCase{"an Ethernet link only", {eth0}, "Get失敗！検索中"},
        LookupCase{"loopback only", {lo}, "Get失敗！検索中"},
        LookupCase{"a loopback that claims point-to-point",
                   {link("lo", loop_up | IFF_POINTOPOINT, {127, 0, 0, 1})},
                   "Get失敗！検索中"},
        LookupCase{"octets are printed in full",
                   {link("ppp0", ppp_up, {255, 0, 10, 200})},
                   "255.0.10.200"}));

TEST(DialupLookupRoutines, ConnectionAndAddressAreReportedSeparately) {
    const LinkSnapshot one_without_ipv4{eth0, link("ppp0", ppp_up)};
    // Stops the test here on an empty result, since the next line dereferences the optional.
    ASSERT_TRUE(find_ras_connection(one_without_ipv4).has_value());
    EXPECT_EQ(find_ras_connection(one_without_ipv4)->name, "ppp0");
    EXPECT_EQ(ppp_ip_address(one_without_ipv4), "");
    EXPECT_FALSE(find_ras_connection({eth0, lo}).has_value());
}

}  // namespace
