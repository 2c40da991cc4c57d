// A thread as a readable Markdown transcript: a title, two metadata lines,
// one section per message with readable text and one per tool result, each
// stamped with the message's local time. Choosing and writing the file is
// the caller's.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/agent/thread.h>

namespace palavo::agent {

struct ExportedToolResult {
    std::string tool_use_id;
    std::string text;
    bool is_error { false };
};

// Appends the readable text pieces of a stored content value (trimmed, not
// empty); the content of tool results only when `include_tool_results`.
void collect_text(nlohmann::json const& value, std::vector<std::string>& chunks, bool include_tool_results);
// The trimmed, non-empty chunks joined with a blank line.
std::string join_chunks(std::vector<std::string> const& chunks);
// Tool-call id → tool name of every "tool_use" block in the value.
void gather_tool_names(nlohmann::json const& value, std::map<std::string, std::string>& names);
// Every "tool_result" block of the value, with its text.
void gather_tool_results(nlohmann::json const& value, std::vector<ExportedToolResult>& results);
// The time in the local time zone as "%Y-%m-%d %H:%M".
std::string local_timestamp(SystemTime time);
// "User", "Assistant", "System", "Tool", "Message" for an empty role, else the
// lower-cased role with its first character upper-cased.
std::string role_label(std::string_view role);

// The transcript; only the assistant's messages when `assistant_only`.
// `exported_at` is shown in local time with seconds.
std::string thread_to_markdown(Thread const& thread, bool assistant_only,
    SystemTime exported_at = std::chrono::system_clock::now());

} // namespace palavo::agent
