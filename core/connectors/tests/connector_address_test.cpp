/*
 * Checks both block predicates against textual addresses on either side of the range edges,
 * including IPv4 addresses wrapped in IPv6.
 */
#include <palavo/connectors/connector_address.h>

#include <arpa/inet.h>

#include <gtest/gtest.h>

namespace palavo::connectors {
namespace {

Ipv4Octets v4(char const* text)
{
    // inet_pton writes network byte order, so octet 0 is the leading one, as the predicates
    // expect.
    Ipv4Octets octets {};
    EXPECT_EQ(::inet_pton(AF_INET, text, octets.data()), 1) << text;
    return octets;
}

Ipv6Octets v6(char const* text)
{
    Ipv6Octets octets {};
    EXPECT_EQ(::inet_pton(AF_INET6, text, octets.data()), 1) << text;
    return octets;
}

TEST(ConnectorAddress, RefusesPrivateSharedMulticastAndWrappedForms)
{
    for (auto const* blocked : { "10.0.0.1", "127.0.0.1", "0.0.0.0", "169.254.1.1", "172.16.0.1", "192.168.1.1", "100.64.0.1",
             "100.127.255.255", "224.0.0.1", "239.255.255.250", "255.255.255.255", "240.0.0.1" })
        EXPECT_TRUE(is_blocked_connector_ipv4(v4(blocked))) << blocked;
    for (auto const* open : { "8.8.8.8", "100.63.255.255", "100.128.0.1", "172.32.0.1", "223.255.255.255" })
        EXPECT_FALSE(is_blocked_connector_ipv4(v4(open))) << open;

    for (auto const* blocked : { "::", "::1", "fe80::1", "fd00::1", "fec0::1", "ff02::1", "::ffff:10.0.0.1", "::ffff:127.0.0.1",
             "::10.0.0.1", "64:ff9b::a00:1", "64:ff9b::100.64.0.1", "::ffff:100.64.0.1" })
        EXPECT_TRUE(is_blocked_connector_ipv6(v6(blocked))) << blocked;
    for (auto const* open : { "2001:db8::1", "2606:4700::1111", "::ffff:8.8.8.8", "64:ff9b::808:808", "64:ff9b:1::a00:1" })
        EXPECT_FALSE(is_blocked_connector_ipv6(v6(open))) << open;

    // The private-address tables themselves keep their narrower answers.
    EXPECT_FALSE(is_private_ipv4(v4("100.64.0.1")));
    EXPECT_FALSE(is_private_ipv6(v6("::ffff:10.0.0.1")));
}

} // namespace
} // namespace palavo::connectors
