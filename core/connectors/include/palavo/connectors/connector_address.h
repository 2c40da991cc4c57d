// The addresses a connector request (a fetch on the user's behalf that may
// follow redirects) refuses to reach: every private address, plus shared
// carrier space, multicast, broadcast and reserved ranges, also when they are
// wrapped in an IPv6 form that leads to them (IPv4-mapped ::ffff:a.b.c.d,
// IPv4-compatible ::a.b.c.d, NAT64 64:ff9b::a.b.c.d).
#pragma once

#include <palavo/net/private_address.h>

namespace palavo::connectors {

using net::Ipv4Octets;
using net::Ipv6Octets;
using net::is_private_ipv4;
using net::is_private_ipv6;

// Private (is_private_ipv4), 100.64/10, 224/4 multicast and 240/4 reserved
// with 255.255.255.255 broadcast.
bool is_blocked_connector_ipv4(Ipv4Octets const& address);

// Private (is_private_ipv6), fec0::/10 site-local, ff00::/8 multicast, and
// the embedded IPv4 address of the mapped, compatible and NAT64 forms.
bool is_blocked_connector_ipv6(Ipv6Octets const& address);

} // namespace palavo::connectors
