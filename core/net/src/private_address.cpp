/*
 * Matches the octets of an IPv4 or IPv6 address against fixed unspecified, loopback, link-local
 * and private ranges.
 */
#include <palavo/net/private_address.h>

#include <algorithm>

namespace palavo::net {

bool is_private_ipv4(Ipv4Octets const& a)
{
    if (a[0] == 0 || a[0] == 10 || a[0] == 127)
        return true;
    if (a[0] == 169 && a[1] == 254)
        return true;
    if (a[0] == 172 && a[1] >= 16 && a[1] <= 31)
        return true;
    return a[0] == 192 && a[1] == 168;
}

bool is_private_ipv6(Ipv6Octets const& a)
{
    bool const leading_zero = std::all_of(a.begin(), a.begin() + 15, [](std::uint8_t b) { return b == 0; });
    if (leading_zero && (a[15] == 0 || a[15] == 1))
        return true;
    // The first ten bits decide, so fe80 to febf match: 0xbf & 0xc0 is 0x80.
    if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80)
        return true;
    return (a[0] & 0xfe) == 0xfc;
}

} // namespace palavo::net
