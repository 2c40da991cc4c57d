// Which IP addresses belong to private or internal networks. Requests that
// carry a credential or fetch on the user's behalf refuse such addresses.
#pragma once

#include <array>
#include <cstdint>

namespace palavo::net {

using Ipv4Octets = std::array<std::uint8_t, 4>;
using Ipv6Octets = std::array<std::uint8_t, 16>;

// 0/8, 10/8, 127/8, 169.254/16, 172.16/12 and 192.168/16. Shared (100.64/10)
// and multicast addresses count as public.
bool is_private_ipv4(Ipv4Octets const& address);

// "::", "::1", link-local fe80::/10 and unique-local fc00::/7. IPv4-mapped
// addresses are not unwrapped here; callers that accept them unwrap first.
bool is_private_ipv6(Ipv6Octets const& address);

} // namespace palavo::net
