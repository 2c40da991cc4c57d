// fetch_github_file: the raw content of one file of a GitHub repository,
// named by a web link or "owner/repo[@ref]:path", through the REST API at
// "https://api.github.com" with the configured GITHUB_TOKEN when there is
// one. The request follows no redirect, so the token never reaches another
// host; bodies over 10 MiB are abandoned as soon as they pass the limit.
//
//   auto text = co_await fetch_github_file(input, {});
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <palavo/base/error.h>

namespace palavo::agent {
class ToolRegistry;
}
namespace palavo::connectors {
class ConnectorClient;
}

namespace palavo::agent::tools {

inline constexpr std::string_view github_api_base = "https://api.github.com";
inline constexpr std::size_t github_blob_limit = 10'485'760;
inline constexpr std::chrono::milliseconds github_fetch_timeout { 30000 };

struct GitHubFetchOptions {
    // The process-wide connector client when empty.
    std::shared_ptr<connectors::ConnectorClient> client;
    std::chrono::milliseconds timeout { github_fetch_timeout };
};

// "Fetched from GitHub: {owner}/{repo}/{path}@{ref} (filename: {name}, {n}
// bytes)", a blank line, then the body (ill-formed UTF-8 replaced).
boost::asio::awaitable<Result<std::string>> fetch_github_file(nlohmann::json input, GitHubFetchOptions options);

Result<void> register_github_tools(ToolRegistry& registry, GitHubFetchOptions options = {});

} // namespace palavo::agent::tools
