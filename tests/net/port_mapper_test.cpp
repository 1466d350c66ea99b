// Which external addresses a router may report for the search replies to carry: public ones.
#include "net/port_mapper.h"

#include <gtest/gtest.h>

namespace {

TEST(PortMapper, AdvertisesPublicAddressesOnly) {
    struct Case {
        const char* address;
        bool is_public;
    };
    const Case cases[] = {
        {"25.17.0.1", true},        {"11.22.33.44", true},      {"1.1.1.1", true},
        {"100.63.255.255", true},   {"100.128.0.0", true},      {"172.15.255.255", true},
        {"172.32.0.0", true},       {"223.255.255.255", true},  {"0.0.0.0", false},
        {"0.1.2.3", false},         {"10.0.0.1", false},        {"100.64.0.1", false},
        {"100.127.255.255", false}, {"127.0.0.1", false},       {"169.254.1.1", false},
        {"172.16.0.1", false},      {"172.31.255.255", false},  {"192.0.0.9", false},
        {"192.0.2.1", false},       {"192.88.99.1", false},     {"192.168.1.1", false},
        {"198.18.0.1", false},      {"198.19.255.255", false},  {"198.51.100.7", false},
        {"203.0.113.9", false},     {"224.0.0.1", false},       {"239.255.255.250", false},
        {"240.0.0.1", false},       {"255.255.255.255", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(net::is_public(asio::ip::make_address_v4(c.address)), c.is_public) << c.address;
}

}  // namespace
