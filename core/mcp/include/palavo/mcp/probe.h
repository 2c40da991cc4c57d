// Tests one MCP server entry from code outside any asynchronous runtime (the
// settings screen): the client's probe runs on a thread and an io_context of
// its own, with both time limits set to the caller's, and the call blocks
// until it has finished, shutdown included.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include <palavo/base/error.h>
#include <palavo/llm_client/http_client.h>
#include <palavo/mcp/config_store.h>

namespace palavo::mcp {

struct McpProbeSummary {
    std::optional<std::string> server_name;
    std::optional<std::string> server_version;
    std::optional<std::string> protocol_version;
    std::size_t tool_count { 0 };
    bool operator==(McpProbeSummary const&) const = default;
};

// The probe's error unchanged on failure. `http_test` is for tests only.
Result<McpProbeSummary> probe_server_config_blocking(McpServerConfig server, std::chrono::milliseconds limit,
    llm::client::HttpTestOptions http_test = {});

} // namespace palavo::mcp
