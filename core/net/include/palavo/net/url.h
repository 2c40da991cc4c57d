// A small parser for absolute URLs, following the WHATWG URL rules for the
// schemes endpoints use (http, https, ws, wss): lower-cased scheme and host,
// IPv4 and IPv6 hosts in canonical form, the scheme's default port dropped,
// dot segments removed and "/" for an empty path. Other schemes parse into
// scheme, optional authority and an opaque rest, enough to refuse them.
//
//   auto url = Url::parse("HTTP://LocalHost:80/v1");
//   url->serialize();   // "http://localhost/v1"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace palavo::net {

struct Url {
    std::string scheme;
    std::string username;
    std::string password;
    // Absent when the URL has no authority; IPv6 hosts keep their brackets.
    std::optional<std::string> host;
    // Explicit port, none when absent or equal to the scheme's default.
    std::optional<std::uint16_t> port;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // None for anything that is not an absolute URL (no scheme, bad host or
    // port, control characters, spaces in the authority).
    static std::optional<Url> parse(std::string_view text);

    bool is_special() const;
    bool has_credentials() const { return !username.empty() || !password.empty(); }
    // The host, or empty when there is none.
    std::string_view host_or_empty() const { return host ? std::string_view(*host) : std::string_view(); }
    // The explicit port, else the scheme's default (80, 443, 21), else none.
    std::optional<std::uint16_t> port_or_known_default() const;
    std::string serialize() const;
};

// The default port of a scheme (http/ws 80, https/wss 443, ftp 21).
std::optional<std::uint16_t> default_port(std::string_view scheme);

// True for "localhost" (any letter case), an IPv4 address in 127.0.0.0/8 and
// the IPv6 address ::1; surrounding square brackets are ignored.
bool is_loopback_host(std::string_view host);

// Replaces each "%" followed by two hexadecimal digits by that byte; any
// other text, a stray "%" included, stays as it is.
std::string percent_decode(std::string_view text);

// ASCII letters, digits and "-", ".", "_", "~" stay; every other byte is "%"
// and two upper-case hexadecimal digits (a query value, a form field).
std::string percent_encode_component(std::string_view text);

// A name or value of a form-encoded query: "+" is a space, the rest as
// `percent_decode`.
std::string form_decode(std::string_view text);

} // namespace palavo::net
