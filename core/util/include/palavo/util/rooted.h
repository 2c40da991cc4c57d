// File access confined to a root directory. A path given by an outside party
// (an agent tool call, a configuration value, a model directory) cannot reach
// outside the root: the path is proven to lie inside it, then the operation runs
// relative to an open handle of the root with openat2(RESOLVE_BENEATH), so a
// symbolic link or parent component swapped in after the check cannot redirect it.
//
// "Bounded" in these names means confined to a root. Reads also take a size
// limit (default `rooted_read_limit`) so a huge file cannot exhaust memory.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <palavo/base/error.h>
#include <palavo/base/fd.h>

namespace palavo::util {

namespace fs = std::filesystem;

inline constexpr std::size_t rooted_read_limit = 64u << 20;

// The canonical absolute path (the file must exist), or
// "Failed to canonicalize path: {}" with the system error as cause.
Result<fs::path> safe_canonicalize(fs::path const& path);
// The canonical path relative to the root; refuses paths outside the root and the root itself.
Result<fs::path> relative_existing_path(fs::path const& path, fs::path const& root);
// An absolute, lexically normalised path for a file that may not exist yet,
// proven to stay inside the root (its existing parent is canonicalised).
Result<fs::path> safe_prepare_path_with_root(fs::path const& path, fs::path const& root);
Result<fs::path> relative_prepared_path(fs::path const& path, fs::path const& root);
Result<UniqueFd> open_root_dir(fs::path const& root);

// Opens `relative` beneath the directory handle; never leaves it (absolute
// paths, ".." above it and links out of it fail).
Result<UniqueFd> open_beneath(int directory_fd, fs::path const& relative, int flags, unsigned mode = 0666);

// Through the file's own canonical parent directory.
Result<UniqueFd> safe_open(fs::path const& path);
Result<std::string> safe_read_to_string(fs::path const& path, std::size_t max_bytes = rooted_read_limit);

// Confined to `root`.
Result<UniqueFd> safe_open_bounded(fs::path const& path, fs::path const& root);
Result<std::string> safe_read_to_string_bounded(fs::path const& path, fs::path const& root, std::size_t max_bytes = rooted_read_limit);
// Creates or replaces the file atomically (a temporary beside it, fsync,
// rename, fsync of the directory), creating missing parents inside the root.
// A replaced file keeps its permission bits; a final symbolic link is written
// through only while its target stays inside the root.
Result<void> safe_write_bounded(fs::path const& path, fs::path const& root, std::string_view bytes);
// The same for the user's own words: missing parents are created 0700 and the
// file ends 0600 whatever the umask, a replaced file narrowed to it too.
Result<void> safe_write_private_bounded(fs::path const& path, fs::path const& root, std::string_view bytes);

// The canonical path, which must lie inside the canonical root (compared
// component by component, so "/a/bc" is not inside "/a/b"). A root that does
// not resolve: "Failed to canonicalize root directory: {}".
Result<fs::path> safe_canonicalize_bounded(fs::path const& path, fs::path const& root);
// safe_prepare_path_with_root against the canonical root.
Result<fs::path> safe_prepare_path(fs::path const& path, fs::path const& root);
// Places the regular file `source` (inside `source_root`) at `destination`
// (inside `destination_root`, parents created): a hard link when the file
// system allows one, else a copy written whole under a temporary name
// ("Failed to copy to {}"). No link is followed at either end.
Result<void> safe_symlink_or_copy_bounded(fs::path const& source, fs::path const& source_root, fs::path const& destination,
    fs::path const& destination_root);

// The same, always as a copy (never a link to the source).
Result<void> safe_copy_bounded(fs::path const& source, fs::path const& source_root, fs::path const& destination,
    fs::path const& destination_root);

// Whether `path` equals `root` or lies below it, compared component by component.
bool path_starts_with(fs::path const& path, fs::path const& root);
// Lexical normalisation: drops ".", lets ".." remove the last kept component
// (never above the top), keeps the root component.
fs::path normalize_lexically(fs::path const& path);

} // namespace palavo::util
