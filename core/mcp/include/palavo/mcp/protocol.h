// What both MCP transports share: the JSON-RPC message shapes, the handshake
// parameters, response matching, the records a server sends, the bounded
// resource failures and the parsing of tool lists and tool results.
//
//   auto outcome = matching_mcp_result(message, 2, "tools/list");
//   if (!outcome) ...                 // not the awaited response: keep reading
//   auto tools = TRY(parse_tools_list(TRY(std::move(*outcome))));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <palavo/agent/tool_types.h>
#include <palavo/base/error.h>

namespace palavo::mcp {

// Messages as read from a server keep their key order.
using JsonValue = nlohmann::ordered_json;

inline constexpr std::string_view mcp_protocol_version = "2025-06-18";
inline constexpr std::string_view mcp_client_name = "palavo";
inline constexpr std::string_view mcp_client_version = "0.18.0";

// Bytes read while waiting for one response, and the longest stdio line.
inline constexpr std::size_t mcp_response_byte_limit = 16u << 20;
inline constexpr std::size_t mcp_stderr_byte_limit = 65536;
inline constexpr std::size_t mcp_ignored_message_limit = 128;
inline constexpr std::size_t mcp_sse_frame_limit = 128;
inline constexpr std::size_t mcp_tool_catalog_limit = 1024;
inline constexpr std::size_t mcp_encoded_image_byte_limit = 11184812;
inline constexpr std::size_t mcp_decoded_image_byte_limit = 8u << 20;

// The bounded-resource failures. Never retried; recognisable in an error
// whatever context was wrapped around them.
enum class McpClientError : std::uint8_t {
    ResponseBytes,
    StdioLineBytes,
    StderrBytes,
    IgnoredMessages,
    SseFrames,
    ToolCatalog,
    EncodedImageBytes,
    DecodedImageBytes,
};

// "mcp_response_bytes_exceeded", "mcp_stdio_line_bytes_exceeded", ...
std::string_view display(McpClientError kind);
// The error of that kind (kind too_large), its display text as message.
Error mcp_client_error(McpClientError kind);
// The kind carried anywhere in the error's chain, if any.
std::optional<McpClientError> mcp_client_error_of(Error const& error);

struct McpServerInfo {
    std::optional<std::string> name;
    std::optional<std::string> version;
    bool operator==(McpServerInfo const&) const = default;
};

struct McpHandshake {
    std::optional<std::string> protocol_version;
    std::optional<McpServerInfo> server_info;

    std::optional<std::string> server_name() const { return server_info ? server_info->name : std::nullopt; }
    std::optional<std::string> server_version() const { return server_info ? server_info->version : std::nullopt; }
    bool operator==(McpHandshake const&) const = default;
};

struct McpTool {
    std::string name;
    std::optional<std::string> description;
    // The tool's "inputSchema" as compact JSON text; {"type":"object"} when absent.
    std::string input_schema;
    bool operator==(McpTool const&) const = default;
};

struct McpProbe {
    McpHandshake handshake;
    std::vector<McpTool> tools;
};

// {"type":"object"}.
std::string_view default_input_schema();

// The three outcomes for a message read while waiting for request `id`: none
// (not the awaited response: numeric ids only), the result (JSON null when
// missing) or "MCP request '{method}' failed: {error}".
std::optional<Result<JsonValue>> matching_mcp_result(JsonValue const& message, std::uint64_t id, std::string_view method);
// The same for a message handed over: a large result is moved, not copied.
std::optional<Result<JsonValue>> matching_mcp_result(JsonValue&& message, std::uint64_t id, std::string_view method);

// An "initialize" result of another shape gives the empty handshake.
McpHandshake parse_handshake(JsonValue const& result);

// More than 1,024 tools fail with mcp_tool_catalog_exceeded before any is read;
// "Failed to parse MCP tools/list result" around other causes.
Result<std::vector<McpTool>> parse_tools_list(JsonValue const& result);

// Text and image blocks in order (other types skipped), images bounded before
// they are decoded; "Failed to parse MCP tools/call result" around a shape
// fault, "Failed to decode MCP image content" around bad base64.
Result<std::vector<agent::ToolResultContent>> parse_tool_call_result(JsonValue const& result);

// Words joined by single spaces; past 200 characters the first 197 and "...".
std::string truncate_stderr(std::string_view text);

// Logs "MCP server '{label}' {operation} failed: {error}" at warning level,
// with " — stderr: {stderr_text}" when the drained text is not empty.
void warn_handshake_failure(std::string_view label, std::string_view operation, Error const& error, std::string_view stderr_text);

// Compact JSON-RPC text (keys in byte order) of a request and of a
// notification; "Failed to serialize MCP message" (text that is not UTF-8).
Result<std::string> mcp_request_text(std::uint64_t id, std::string_view method, nlohmann::json const& params);
Result<std::string> mcp_notification_text(std::string_view method, nlohmann::json const& params);
// The "initialize" parameters both transports send.
nlohmann::json mcp_initialize_params();

} // namespace palavo::mcp
