// search_threads: the agent's look-up of earlier conversations in the local
// thread index. Read-only; every call opens the store and loads the index
// afresh, keeps at most 20 matches (newest first) and gives each a window of
// at most 320 characters around the first hit of the query's first word.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include <palavo/agent/thread_index.h>
#include <palavo/base/error.h>

namespace palavo::agent {
class ToolRegistry;
}

namespace palavo::agent::tools {

inline constexpr std::size_t thread_search_default_limit = 5;
inline constexpr std::size_t thread_search_max_limit = 20;
inline constexpr std::size_t thread_snippet_chars = 320;
// Characters of context kept before the hit.
inline constexpr std::size_t thread_snippet_lead = 24;

// The window of one row: its title, summary, latest note, latest message and
// search text joined, white space collapsed, from up to 24 characters before
// the first (ASCII case-insensitive) occurrence of the query's first word,
// 320 characters long; from the start when the word does not occur.
std::string thread_snippet(ThreadSummary const& row, std::string_view query);

// {"query", "count", "matches": [{"id", "title", "updated_at", "mode",
// "tags", "snippet", "summary", "latest_message", "latest_note"}]}, indented,
// keys in that order.
Result<std::string> search_threads_from_input(nlohmann::json const& input);

Result<void> register_thread_search_tools(ToolRegistry& registry);

} // namespace palavo::agent::tools
