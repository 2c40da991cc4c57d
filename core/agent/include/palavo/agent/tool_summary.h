// Short, redacted descriptions of tool results for interface events and logs,
// and the small name and error tests of the session turn loop.
//
//   summarize_tool_result(items);            // "42 files found", "2 image result(s)", ...
//   redact_tool_summary("Authorization: x"); // "[redacted sensitive tool output]"
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <palavo/agent/tool_types.h>
#include <palavo/base/error.h>

namespace palavo::agent {

// Event summaries keep at most 120 characters, first error lines 200.
inline constexpr std::size_t tool_summary_limit = 120;
inline constexpr std::size_t error_line_limit = 200;

// The first text item (trimmed, redacted, 120 characters; "Empty tool output"
// when blank); else "{n} image result(s)"; else the first error item (or
// "{n} error result(s)" when it is blank); else "No tool output".
std::string summarize_tool_result(std::vector<ToolResultContent> const& items);
// The first line of the first error item, trimmed, redacted, 200 characters;
// empty without an error item.
std::string first_error_line(std::vector<ToolResultContent> const& items);
// JSON keeps its shape with sensitive members replaced by "[REDACTED]"; other
// text becomes "[redacted sensitive tool output]" when it shows a secret: a
// word whose key names one, a token of a known shape (`looks_like_token`) or
// a URL with user information.
std::string redact_tool_summary(std::string_view text);
// Every member whose key names a secret, and every string that shows one as
// prose would, becomes "[REDACTED]", at any depth.
void redact_json_value(nlohmann::json& value);
// At most `limit` characters (Unicode scalar values): the first limit − 3 and "...".
std::string truncate_summary(std::string_view text, std::size_t limit);
// "github" for "mcp__github__search"; none for "mcp__github" or a native name.
std::optional<std::string> mcp_server_name(std::string_view tool_name);
// Whether a failed stream start is worth one retry: the outermost message
// names a time-out, a dropped connection, a rate limit, a 429/502/503 or a
// lost previous response.
bool is_transient_stream_start_error(Error const& error);

} // namespace palavo::agent
