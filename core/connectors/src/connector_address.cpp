/*
 * Screens addresses for connector requests by first asking the shared private-address tables and
 * then adding further ranges. The IPv6 check unwraps embedded IPv4 addresses and hands them to the
 * IPv4 check, so wrapped and plain IPv4 addresses get the same answer.
 */
#include <palavo/connectors/connector_address.h>

#include <algorithm>

namespace palavo::connectors {

namespace {

Ipv4Octets last_four(Ipv6Octets const& a) { return { a[12], a[13], a[14], a[15] }; }

bool zero_bytes(Ipv6Octets const& a, std::size_t from, std::size_t to)
{
    return std::all_of(a.begin() + from, a.begin() + to, [](std::uint8_t b) { return b == 0; });
}

} // namespace

bool is_blocked_connector_ipv4(Ipv4Octets const& a)
{
    if (is_private_ipv4(a))
        return true;
    // The mask keeps the second octet's top two bits, so 64 to 127 match: 127 & 0xC0 is 64, while
    // 128 & 0xC0 is 128.
    if (a[0] == 100 && (a[1] & 0xC0) == 64)
        return true;
    // Multicast 224/4, reserved 240/4 and the broadcast address inside it.
    return a[0] >= 224;
}

bool is_blocked_connector_ipv6(Ipv6Octets const& a)
{
    if (is_private_ipv6(a))
        return true;
    // Both top bits set means fec0 to feff; fe80 would give 0x80 here.
    if (a[0] == 0xfe && (a[1] & 0xc0) == 0xc0)
        return true;
    if (a[0] == 0xff)
        return true;
    // ::ffff:a.b.c.d
    if (zero_bytes(a, 0, 10) && a[10] == 0xff && a[11] == 0xff)
        return is_blocked_connector_ipv4(last_four(a));
    // ::a.b.c.d (deprecated IPv4-compatible form)
    if (zero_bytes(a, 0, 12))
        return is_blocked_connector_ipv4(last_four(a));
    // 64:ff9b::a.b.c.d, the well-known NAT64 prefix
    if (a[0] == 0x00 && a[1] == 0x64 && a[2] == 0xff && a[3] == 0x9b && zero_bytes(a, 4, 12))
        return is_blocked_connector_ipv4(last_four(a));
    return false;
}

} // namespace palavo::connectors
