// The .env overlay: "KEY=value" lines in the data directory, older than the
// settings document. Writes of promoted keys go to settings.json instead,
// credentials go to the credential store, and the rest land here. The file is
// replaced atomically inside its own directory (0600 when new), so a crash
// never leaves it half written.
//
//   TRY(save_to_env("AI_MAX_TOKENS", "2048"));   // .env, its own line only
//   TRY(save_to_env("PASTE_MODE", "comfort"));   // settings.json
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/config/settings/user_settings.h>

namespace palavo::config {

using EnvMap = std::map<std::string, std::string>;

// Held by every writer of the .env file (after the app-data gate).
std::unique_lock<std::mutex> config_persistence_guard();

// Entry lines split at the first '='; key and value trimmed, then surrounding
// double and single quotes removed; comments, blank lines and lines without
// '=' ignored; a later duplicate wins. No escapes, no "export " handling.
EnvMap parse_env_text(std::string_view text);
// The file's entries. Missing file, non-regular file ("Config env path is not
// a file: {}") and files over 1 MiB are errors.
Result<EnvMap> parse_env_file(std::filesystem::path const& path);

// Rewrites the file with `updates` merged in: matching entry lines get the
// new value in place, every other line is kept byte for byte, new keys go to
// the end under "# Added by Palavo" in key order. New keys must be
// identifiers and no value may hold CR, LF or NUL.
Result<void> write_env_file(std::filesystem::path const& path, EnvMap const& updates);

// Stores one setting where it belongs: credential store, settings.json or .env.
Result<void> save_to_env(std::string_view key, std::string_view value);
// Stores a batch; everything is validated before anything is written.
Result<void> save_to_env_many(std::span<std::pair<std::string, std::string> const> pairs);
// Removes every entry line of these keys; a missing file is success.
Result<void> remove_env_keys(std::span<std::string const> keys);
// The same for the .env file at `path`.
Result<void> remove_env_keys_at(std::filesystem::path const& path, std::span<std::string const> keys);

// Applies one of the six language-model lane keys (provider, model, reasoning
// of the formatting and assistive lanes); an empty value clears. Returns
// whether the key was one of them.
bool apply_optional_override(UserSettings& settings, std::string_view key, std::string_view value);

} // namespace palavo::config
