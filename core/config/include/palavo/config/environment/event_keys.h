// The forms of the scoped signing keys an MCP server keeps through
// `palavo mcp-event-key`: a namespace per server, a reference per key inside
// it, and the secret in its vendor's format.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace palavo::config {

inline constexpr std::string_view event_key_namespace_prefix = "MCP_EVENTS_";
inline constexpr std::string_view default_event_secret_prefix = "whsec_";
inline constexpr std::size_t event_secret_limit = 100;

// Exactly `length` characters, each 0-9 or a-f.
bool lower_hex(std::string_view text, std::size_t length);
// "MCP_EVENTS_", 64 lower-case hex digits, "_".
bool valid_namespace(std::string_view text);
// The namespace followed by 32 lower-case hex digits.
bool valid_reference(std::string_view reference, std::string_view name_space);
// The secret prefix, then canonical standard Base64 of 24 to 64 bytes; at
// most 100 characters in all.
bool valid_secret(std::string_view secret, std::string_view prefix);
// $PALAVO_MCP_EVENT_SECRET_PREFIX when it is six printable ASCII
// characters, else "whsec_".
std::string event_secret_prefix();

} // namespace palavo::config
