// Recoverable resets: app data, agent data and the MCP configuration are moved
// into a new folder of the user's Trash ($HOME/.Trash), never deleted; the full
// reset keeps a JSON-lines audit log in $HOME/Library/Logs/Palavo. Moves never
// replace what is at the target and never follow a symbolic link.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <palavo/base/error.h>

#include "config/config_records.h"
#include "frame/types.h"

namespace palavo::config {
class AppDataResetGuard;
}

namespace palavo::bridge {

namespace fs = std::filesystem;

std::vector<fs::path> app_data_dirs();
std::uint64_t path_size(fs::path const& path);
std::uint64_t path_file_count(fs::path const& path);
bool is_audio_file(fs::path const& path);
// (audio files, files) of a tree; links are skipped.
std::pair<std::uint64_t, std::uint64_t> count_transcription_tree(fs::path const& directory);
std::uint64_t thread_index_count(fs::path const& index_file);
PlResetPreview reset_preview_for_dirs(std::vector<fs::path> const& roots);
// "%Y-%m-%dT%H-%M-%S.mmmZ" in UTC.
std::string timestamp_slug(std::chrono::system_clock::time_point time);
std::optional<fs::path> palavo_trash_dir();
std::optional<fs::path> reset_audit_path();
// One line appended and flushed to disk; the file is 0600 in a 0700 folder
// and never reached through a symbolic link.
Result<void> append_reset_audit(fs::path const& log, std::string const& line);
fs::path reset_root_destination(fs::path const& destination, std::size_t index);
// base, base-1, ... base-10000 (with ".ext" when given); then base-{pid}.
fs::path unique_destination(fs::path const& parent, std::string const& base, std::optional<std::string> const& extension);
// Creates `target` (which must not exist) as a copy of `source`: directories
// entry by entry, links as links, regular files copied and flushed, FIFOs
// recreated; sockets and devices are skipped with a warning. Everything is on
// disk when it returns.
Result<void> copy_path_without_following_symlinks(fs::path const& source, fs::path const& target);
Result<void> remove_path_without_following_symlinks(fs::path const& path);
// A rename that never replaces the target; across volumes a copy, then the
// removal of the source (the gate is marked destructive before it).
Result<void> move_path_recoverably(fs::path const& source, fs::path const& target, config::AppDataResetGuard* guard);

PlResetPreview reset_preview();
PlAgentResetPreview reset_agent_preview();
PlResult<void> reset_app_data(bool include_keys, bool include_prompts);
PlResult<void> reset_agent_data();
PlResult<void> clear_mcp_configuration();

} // namespace palavo::bridge
