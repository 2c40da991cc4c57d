// The agent's file-system tools inside the workspace roots: list_directory
// (fs.list), search_files (fs.search), write_file (fs.write), apply_patch
// (fs.patch) and move_path (fs.move).
//
// Every path is checked with the workspace path policy against the roots
// read anew on each call, and every access then runs through a handle on the
// containing root (openat2 beneath it), so a link or ".." swapped in after
// the check cannot lead outside. Only regular files are opened for reading:
// a FIFO, socket or device in the tree is never opened. Writes replace a file
// atomically (temporary, fsync, rename) and keep its permission bits; the
// credential and policy files are never written or moved.
//
//   auto json = TRY(list_directory(nlohmann::json{{"path", "/w/proj"}, {"recursive", true}}));
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <palavo/agent/tool_types.h>
#include <palavo/base/error.h>

namespace palavo::agent {
class ToolRegistry;
}

namespace palavo::agent::tools {

namespace fs = std::filesystem;

inline constexpr std::size_t list_entry_limit = 500;
inline constexpr std::size_t search_hit_limit = 50;
inline constexpr std::uint64_t search_entry_limit = 100'000;
// Whole seconds a search may run; it stops in the one after.
inline constexpr std::int64_t search_time_limit_secs = 14;
inline constexpr int search_depth_limit = 32;
// Bytes of a file searched, written or patched at most.
inline constexpr std::uint64_t fs_content_limit = 524'288;
inline constexpr std::size_t search_snippet_chars = 200;

// ".git", "target", "node_modules" and every name starting with ".".
bool is_skipped_name(std::string_view name);

// Each answers with the tool's JSON text (list and search indented, the
// others compact, keys sorted) or the error the tool reports.
Result<std::string> list_directory(nlohmann::json const& input);

struct SearchControl {
    // Raised when the call is abandoned; the walk reads it before each entry.
    std::shared_ptr<std::atomic<bool>> cancelled;
    // Measures the time limit; empty: steady_clock.
    std::function<std::chrono::steady_clock::time_point()> now;
    // Where the output guard spills; empty: its default folder.
    fs::path spill_dir;
    // Spill names; empty: the system clock.
    std::function<std::int64_t()> now_ms;
};

// Walks on the calling thread.
Result<std::string> search_files(nlohmann::json const& input, SearchControl const& control = {});
// Walks on a thread of its own. Destroying the awaiting coroutine, or
// cancelling it through its cancellation slot, raises the flag, so the walk
// ends at its next entry. The executor must outlive the walk.
boost::asio::awaitable<Result<std::string>> search_files_async(nlohmann::json input, SearchControl control = {});

Result<std::string> write_file(nlohmann::json const& input);
Result<std::string> apply_patch(nlohmann::json const& input);
Result<std::string> move_path(nlohmann::json const& input);

// The call preview of "list_directory", "search_files", "write_file",
// "apply_patch" or "move_path": the paths validated as the call will, and a
// one-line summary.
Result<ToolCallPreview> native_fs_preview(std::string_view tool, nlohmann::json const& input);

// list_directory, search_files, write_file, apply_patch, move_path, in that order.
Result<void> register_native_fs_tools(ToolRegistry& registry);

} // namespace palavo::agent::tools
