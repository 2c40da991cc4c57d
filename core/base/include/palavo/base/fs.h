// File helpers shared by every store: bounded reads, whole writes, fsync and the
// atomic replacement every JSON file of the system goes through.
#pragma once

#include <cstdint>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/base/fd.h>

namespace palavo {

namespace fs = std::filesystem;

// The default bound for metadata files read from disk (settings, .env, prompts).
inline constexpr std::size_t metadata_read_limit = 1 << 20;

enum class FollowLinks : bool { no, yes };

// Opens a file with open(2); the error names the path.
Result<UniqueFd> open_file(fs::path const& path, int flags, unsigned mode = 0600);

// Reads a whole regular file; a file larger than max_bytes is refused with
// "{path} exceeds the {max_bytes}-byte read limit" (kind too_large). The open
// never blocks: a FIFO, device or socket where a file belongs is refused with
// "read {path}: not a regular file" (a directory: "read {path}: is a directory").
Result<std::string> read_file_bounded(fs::path const& path, std::size_t max_bytes, FollowLinks follow = FollowLinks::yes);
// The check every bounded read makes on a descriptor opened with O_NONBLOCK:
// refuses anything but a regular file (kind invalid_argument) and switches the
// descriptor back to blocking reads. `name` is used in messages.
Result<void> require_regular_file(int fd, std::string_view name);
// Same, from an open descriptor; `name` is used in messages.
Result<std::string> read_fd_bounded(int fd, std::size_t max_bytes, std::string_view name);

// Opens the regular file `name` inside the open directory `directory_fd` (or
// AT_FDCWD) with `flags` (O_CREAT and the rest as the caller needs) for a
// write that must stay where it was asked: a final symbolic link is refused
// (O_NOFOLLOW), and a FIFO, device or socket in the file's place is refused
// without blocking with "{display}: not a regular file" (kind invalid_argument).
// The descriptor is close-on-exec and blocking.
Result<UniqueFd> open_regular_at(int directory_fd, std::string_view name, int flags, unsigned mode = 0600,
    std::string_view display = {});
// The same for a path; `display` is the path.
Result<UniqueFd> open_regular_file(fs::path const& path, int flags, unsigned mode = 0600);

// Writes every byte, retrying on EINTR and short writes.
Result<void> write_all(int fd, std::string_view bytes);
// Copies all of `from`, read from its start, to the current position of `to`;
// returns the number of bytes copied.
Result<std::uint64_t> copy_from_start(int from, int to);

// The entries of a folder in the order the system lists them: none when it
// cannot be opened, those before the failure when listing it fails midway.
std::vector<fs::directory_entry> folder_entries(fs::path const& directory);

// fsync of a directory (so that a rename in it is durable).
Result<void> fsync_directory(fs::path const& directory);

// Creates a new file (O_EXCL) with the given mode, writes the bytes and fsyncs it.
Result<void> write_new_file(fs::path const& path, std::string_view bytes, unsigned mode = 0600);

// The temporary name used by write_json_atomic: "." + file name + ".tmp." + pid + "." + uuid.
std::string atomic_temp_name(fs::path const& target);

// How replace_file_atomic names, creates and flushes.
struct AtomicWrite {
    // Mode of the new file (before the umask).
    unsigned mode { 0600 };
    // Name of the temporary in the target's directory; atomic_temp_name when empty.
    std::string temp_name {};
    // Whether the mode is set exactly (fchmod), whatever the process umask.
    bool exact_mode { false };
    // Whether the directory is flushed after the rename.
    bool sync_directory { true };
    // Test seam: runs between the flushed temporary and the rename (a test
    // kills the process there to see the target keep its old content).
    std::function<void()> before_rename {};
};

// Replaces the file `name` inside the open directory `directory_fd` atomically:
// a temporary beside it (created new, O_NOFOLLOW), write, fsync, rename over
// the target, then (unless switched off) fsync of the directory. Until the
// rename succeeds the target keeps its previous content and a failure removes
// the temporary; a failed directory flush after the rename is returned as an
// error although the new content is in place. `display` names the target in
// messages.
Result<void> replace_file_atomic_at(int directory_fd, std::string_view name, std::string_view bytes,
    AtomicWrite const& how = {}, std::string_view display = {});
// The same for a path; its directory must exist.
Result<void> replace_file_atomic(fs::path const& path, std::string_view bytes, AtomicWrite const& how = {});

// Replaces `path` atomically: a temporary file in the same directory (created new,
// mode 0600), write, fsync, rename over the target, fsync the directory. On any
// failure the temporary is removed and the target keeps its previous content.
// The directory must exist; a path without a parent fails with
// "settings path has no parent: {}".
Result<void> write_json_atomic(fs::path const& path, std::string_view bytes);

// The name of a repair backup beside `path`:
// "{file name}.bak-{UTC %Y%m%dT%H%M%S.nnnnnnnnnZ}-{uuid v4}".
fs::path repair_backup_path(fs::path const& path, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// A path's metadata without following a final symbolic link: true when present,
// false when not found; other errors are returned.
Result<bool> path_present(fs::path const& path);

// "~" is `home` and "~/x" is x under it; anything else, or any text when there
// is no home, is taken as it is ("~other/x" stays itself).
fs::path expand_tilde(std::string_view text, std::optional<fs::path> const& home);

// Creates a folder and its missing parents, new ones with mode 0700 (existing
// ones are left as they are), and refuses a final component that is not a
// real directory (a symbolic link, a file): folders that hold the user's own
// words.
Result<void> create_private_directories(fs::path const& path);

} // namespace palavo
