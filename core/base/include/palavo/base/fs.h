// File helpers shared by every store: bounded reads, whole writes, fsync and the
// atomic replacement every JSON file of the system goes through.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <palavo/base/error.h>
#include <palavo/base/fd.h>

namespace palavo {

namespace fs = std::filesystem;

// The default bound for metadata files read from disk (settings, .env, prompts).
inline constexpr std::size_t metadata_read_limit = 1 << 20;

enum class FollowLinks : bool { no, yes };

// Opens a file with open(2); the error names the path.
Result<UniqueFd> open_file(fs::path const& path, int flags, unsigned mode = 0600);

// Reads a whole file; a file larger than max_bytes is refused with
// "{path} exceeds the {max_bytes}-byte read limit" (kind too_large).
Result<std::string> read_file_bounded(fs::path const& path, std::size_t max_bytes, FollowLinks follow = FollowLinks::yes);
// Same, from an open descriptor; `name` is used in messages.
Result<std::string> read_fd_bounded(int fd, std::size_t max_bytes, std::string_view name);

// Writes every byte, retrying on EINTR and short writes.
Result<void> write_all(int fd, std::string_view bytes);

// fsync of a directory (so that a rename in it is durable).
Result<void> fsync_directory(fs::path const& directory);

// Creates a new file (O_EXCL) with the given mode, writes the bytes and fsyncs it.
Result<void> write_new_file(fs::path const& path, std::string_view bytes, unsigned mode = 0600);

// The temporary name used by write_json_atomic: "." + file name + ".tmp." + pid + "." + uuid.
std::string atomic_temp_name(fs::path const& target);

// Replaces `path` atomically: a temporary file in the same directory (created new,
// mode 0600), write, fsync, rename over the target, fsync the directory. On any
// failure the temporary is removed and the target keeps its previous content.
// The directory must exist; a path without a parent fails with
// "settings path has no parent: {}".
Result<void> write_json_atomic(fs::path const& path, std::string_view bytes);

// A path's metadata without following a final symbolic link: true when present,
// false when not found; other errors are returned.
Result<bool> path_present(fs::path const& path);

} // namespace palavo
