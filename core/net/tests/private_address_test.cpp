#include <palavo/net/private_address.h>

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace palavo::net {
namespace {

Ipv4Octets v4(char const* text)
{
    Ipv4Octets out {};
    EXPECT_EQ(inet_pton(AF_INET, text, out.data()), 1) << text;
    return out;
}

Ipv6Octets v6(char const* text)
{
    Ipv6Octets out {};
    EXPECT_EQ(inet_pton(AF_INET6, text, out.data()), 1) << text;
    return out;
}

TEST(PrivateAddress, Ipv4Table)
{
    struct Case {
        char const* address;
        bool is_private;
    };
    Case const cases[] = {
        { "0.1.2.3", true }, { "10.0.0.5", true }, { "127.0.0.1", true }, { "169.254.1.1", true },
        { "172.16.0.1", true }, { "172.31.255.255", true }, { "192.168.1.1", true },
        { "172.15.0.1", false }, { "172.32.0.1", false }, { "169.253.1.1", false }, { "100.64.0.1", false },
        { "224.0.0.1", false }, { "203.0.113.7", false }, { "8.8.8.8", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(is_private_ipv4(v4(c.address)), c.is_private) << c.address;
}

TEST(PrivateAddress, Ipv6Table)
{
    struct Case {
        char const* address;
        bool is_private;
    };
    Case const cases[] = {
        { "::", true }, { "::1", true }, { "fe80::1", true }, { "febf::1", true }, { "fd00::1", true }, { "fc00::1", true },
        { "fec0::1", false }, { "2001:db8::1", false }, { "::2", false }, { "::ffff:10.0.0.1", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(is_private_ipv6(v6(c.address)), c.is_private) << c.address;
}

} // namespace
} // namespace palavo::net
