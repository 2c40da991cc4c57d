// Endpoint validation for requests that carry a credential: https anywhere,
// plain http only on loopback, and never a private or internal address,
// neither as a literal nor after resolution. The addresses that passed are
// kept, so that the connection goes only where the check looked.
//
//   auto endpoint = TRY(validated_endpoint_url(text, resolver));
//   request.url = endpoint.url;
//   request.pinned_addresses = endpoint.addresses;
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <palavo/base/error.h>

namespace palavo::llm::client {

// One IPv4 or IPv6 address in network byte order.
struct IpAddress {
    std::variant<std::array<std::uint8_t, 4>, std::array<std::uint8_t, 16>> octets;

    static Result<IpAddress> parse(std::string_view text);
    // "10.0.0.1", "::1" (no brackets).
    std::string to_string() const;
    bool is_v6() const { return octets.index() == 1; }
    // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) becomes its IPv4 address.
    IpAddress unmapped() const;
    // The private-network rules, after unwrapping an IPv4-mapped address.
    bool is_private() const;
    bool operator==(IpAddress const&) const = default;
};

// Looks up the addresses of a host name. Injected so that tests can answer
// with any address without touching the network.
class HostResolver {
public:
    virtual ~HostResolver() = default;
    // The addresses in the resolver's order; an error when the lookup fails.
    // Blocking: call it on the blocking pool.
    virtual Result<std::vector<IpAddress>> resolve(std::string const& host, std::uint16_t port) = 0;
};

// The operating system's resolver (getaddrinfo).
std::shared_ptr<HostResolver> system_resolver();

struct ValidatedEndpoint {
    std::string url;    // the trimmed endpoint text
    std::string scheme; // "http" or "https"
    std::string host;   // without brackets
    std::uint16_t port { 0 };
    bool loopback { false };
    // The resolved addresses that passed the check; empty for loopback and IP
    // literals (the connection then goes to the literal itself).
    std::vector<IpAddress> addresses;
};

// Validates an endpoint; the first failing rule decides, with one of the
// messages "Endpoint URL is empty", "Endpoint is not a valid URL",
// "Plain HTTP is only allowed for localhost loopback endpoints",
// "Unsupported endpoint URL scheme", "Endpoint URL is missing a host",
// "Private/internal endpoint URLs are not allowed", "Endpoint DNS resolution
// failed", "Endpoint resolves to a private/internal address" or "Endpoint DNS
// returned no addresses". A resolved private address is allowed only when the
// whole text equals `private_exempt_url` (the built-in gateway).
Result<ValidatedEndpoint> validated_endpoint_url(std::string_view endpoint, HostResolver& resolver,
    std::string_view private_exempt_url = {});

// The URL fit for a log line: user information, query and fragment removed.
std::string redact_url(std::string_view url);

} // namespace palavo::llm::client
