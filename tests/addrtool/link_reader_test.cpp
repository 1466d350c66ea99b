/*
 * Checks how a linked list of ifaddrs entries is folded into a LinkSnapshot, and what text
 * tick_text makes of such a snapshot. Two tests build the list by hand with FakeIfaddrs and pass
 * its head to snapshot_from_ifaddrs, so names, flags, order and addresses are known beforehand.
 * The last test calls read_link_snapshot on the running machine and therefore needs a loopback
 * interface named lo.
 */
#include "addrtool/link_reader.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <deque>

#include "addrtool/dialup_lookup.h"

namespace {

// A getifaddrs-style list built by hand; entries and their addresses live as long as it does.
class FakeIfaddrs {
  public:
    // The name is stored as a pointer, so it must outlive the list; the tests pass string
    // literals. An address is required for AF_INET and AF_INET6, because inet_pton reads it. With
    // AF_UNSPEC no branch runs and ifa_addr stays null from the value-initialised entry.
    void add(const char* name, unsigned flags, int family, const char* address = nullptr) {
        ifaddrs& entry = entries_.emplace_back();
        entry.ifa_name = const_cast<char*>(name);
        entry.ifa_flags = flags;
        if (family == AF_INET) {
            sockaddr_in& sin = v4_.emplace_back();
            sin.sin_family = AF_INET;
            inet_pton(AF_INET, address, &sin.sin_addr);
            entry.ifa_addr = reinterpret_cast<sockaddr*>(&sin);
        } else if (family == AF_INET6) {
            sockaddr_in6& sin6 = v6_.emplace_back();
            sin6.sin6_family = AF_INET6;
            inet_pton(AF_INET6, address, &sin6.sin6_addr);
            entry.ifa_addr = reinterpret_cast<sockaddr*>(&sin6);
        } else if (family == AF_PACKET) {
            sockaddr& packet = other_.emplace_back();
            packet.sa_family = AF_PACKET;
            entry.ifa_addr = &packet;
        }
        // Hooks the new entry behind the previous one. The newest entry keeps its null ifa_next,
        // which ends the list for a reader.
        if (entries_.size() > 1) entries_[entries_.size() - 2].ifa_next = &entry;
    }
    const ifaddrs* list() const { return entries_.empty() ? nullptr : &entries_.front(); }

  private:
    // deques keep addresses stable as they grow
    std::deque<ifaddrs> entries_;
    std::deque<sockaddr_in> v4_;
    std::deque<sockaddr_in6> v6_;
    std::deque<sockaddr> other_;
};

constexpr unsigned ppp_up = IFF_POINTOPOINT | IFF_UP | IFF_RUNNING | IFF_NOARP;
constexpr unsigned ether_up = IFF_BROADCAST | IFF_UP | IFF_RUNNING;

TEST(LinkReader, GathersOneEntryPerInterfaceWithItsFirstIpv4Address) {
    FakeIfaddrs fake;
    fake.add("lo", IFF_LOOPBACK | IFF_UP | IFF_RUNNING, AF_PACKET);
    fake.add("eth0", ether_up, AF_PACKET);
    fake.add("ppp0", ppp_up, AF_PACKET);
    fake.add("wwan0", ppp_up, AF_PACKET);
    fake.add("lo", IFF_LOOPBACK | IFF_UP | IFF_RUNNING, AF_INET, "127.0.0.1");
    fake.add("eth0", ether_up, AF_INET6, "fe80::1");
    fake.add("ppp0", ppp_up, AF_INET, "10.64.0.2");
    fake.add("ppp0:1", ppp_up, AF_INET, "10.64.0.9");  // an alias label, not another link
    fake.add("wwan0", ppp_up, AF_INET6, "2001:db8::7");
    fake.add("dummy0", IFF_BROADCAST, AF_UNSPEC);  // an entry without any address

    const LinkSnapshot snapshot = snapshot_from_ifaddrs(fake.list());

    // Ten entries fold into five links, in the order each name first appears. The later lo, eth0,
    // ppp0 and wwan0 entries add to links already present, and ppp0:1 adds none.
    ASSERT_EQ(snapshot.size(), 5u);
    EXPECT_EQ(snapshot[0].name, "lo");
    EXPECT_EQ(snapshot[0].ipv4, (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
    EXPECT_EQ(snapshot[1].name, "eth0");
    // eth0 carries an IPv6 address only, which must not fill the IPv4 field.
    EXPECT_FALSE(snapshot[1].ipv4.has_value());
    EXPECT_EQ(snapshot[2].name, "ppp0");
    EXPECT_EQ(snapshot[2].flags, ppp_up);
    EXPECT_EQ(snapshot[2].ipv4, (std::array<std::uint8_t, 4>{10, 64, 0, 2}));
    EXPECT_EQ(snapshot[3].name, "wwan0");
    EXPECT_FALSE(snapshot[3].ipv4.has_value());
    EXPECT_EQ(snapshot[4].name, "dummy0");
}

TEST(LinkReader, AnAliasDoesNotMakeASecondLink) {
    FakeIfaddrs fake;
    fake.add("ppp0", ppp_up, AF_PACKET);
    fake.add("ppp0", ppp_up, AF_INET, "10.64.0.2");
    fake.add("ppp0:vpn", ppp_up, AF_INET, "10.64.0.9");
    EXPECT_EQ(tick_text(snapshot_from_ifaddrs(fake.list())), "10.64.0.2");
    EXPECT_TRUE(snapshot_from_ifaddrs(nullptr).empty());
}

TEST(LinkReader, ReadsTheSystemsLoopback) {
    const LinkSnapshot snapshot = read_link_snapshot();
    const auto lo = std::find_if(snapshot.begin(), snapshot.end(),
                                 [](const LinkEntry& l) { return (l.flags & IFF_LOOPBACK) != 0; });
    // Stops the test here if no loopback was found, since the next check dereferences the
    // iterator.
    ASSERT_NE(lo, snapshot.end());
    EXPECT_EQ(lo->name, "lo");
}

}  // namespace
