/*
 * Places a regular file from below one root directory at a path below another, as a hard link or a
 * full copy, and canonicalizes or prepares paths against a root. Both public placing functions go
 * through place_bounded, which turns the two paths into root-relative ones and then works through
 * open directory descriptors instead of looking the full paths up again. If no link is wanted, or
 * linking fails for a reason other than an existing destination, the bytes go through copy_into.
 */
#include <palavo/util/rooted.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <palavo/base/crypto.h>
#include <palavo/base/fs.h>

namespace palavo::util {

namespace {

// The components of `relative` below an open directory, created as needed,
// each step resolved beneath it.
Result<UniqueFd> make_directories_beneath(int root_fd, fs::path const& relative)
{
    // A duplicate gives the walk a descriptor of its own to replace and return, while the caller
    // keeps root_fd.
    auto current = UniqueFd(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
    if (!current)
        return errno_error("dup root", errno);
    for (auto const& part : relative) {
        if (part.empty() || part == ".")
            continue;
        // EEXIST also covers a directory made by another process a moment earlier. The existing
        // entry may still be a file or a symlink; the open below refuses both.
        if (::mkdirat(current.get(), part.c_str(), 0700) != 0 && errno != EEXIST)
            return errno_error(fmt::format("create {}", part.string()), errno);
        current = TRY(open_beneath(current.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    }
    return current;
}

// For "day/a.wav" this opens "day"; for a bare "a.wav" it duplicates the root descriptor. It
// creates nothing.
Result<UniqueFd> open_parent_beneath(int root_fd, fs::path const& relative)
{
    if (!relative.has_parent_path())
        return UniqueFd(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
    return open_beneath(root_fd, relative.parent_path(), O_RDONLY | O_DIRECTORY);
}

// Copies the regular file `source` into `leaf` of the open directory through a
// temporary renamed into place: the destination is whole or absent.
Result<void> copy_into(int source_fd, int directory_fd, std::string const& leaf)
{
    // The temporary sits in the destination directory, so the rename stays on one filesystem. The
    // pid and UUID keep concurrent copies of the same leaf apart.
    auto temp = fmt::format(".{}.tmp.{}.{}", leaf, ::getpid(), uuid_v4());
    // O_EXCL refuses a name already present, so cleanup only removes a file that this call
    // created.
    auto out = TRY(open_regular_at(directory_fd, temp, O_WRONLY | O_CREAT | O_EXCL, 0600, temp));
    auto cleanup = [&] { (void)::unlinkat(directory_fd, temp.c_str(), 0); };
    if (auto copied = copy_from_start(source_fd, out.get()); !copied) {
        cleanup();
        return err(std::move(copied.error()));
    }
    // The data is flushed before the final name appears; otherwise a crash could leave that name
    // on incomplete content.
    if (::fsync(out.get()) != 0) {
        // Saved first, because the unlink in cleanup can overwrite errno.
        int const error = errno;
        cleanup();
        return errno_error("fsync", error);
    }
    // RENAME_NOREPLACE makes the existence check and the rename one atomic step, so a leaf created
    // meanwhile gives an error and is not overwritten.
    if (::renameat2(directory_fd, temp.c_str(), directory_fd, leaf.c_str(), RENAME_NOREPLACE) != 0) {
        int const error = errno;
        cleanup();
        return errno_error("rename", error);
    }
    return {};
}

} // namespace

Result<fs::path> safe_canonicalize_bounded(fs::path const& path, fs::path const& root)
{
    auto canonical_root = safe_canonicalize(root);
    if (!canonical_root)
        return err(std::move(canonical_root.error()).context(fmt::format("Failed to canonicalize root directory: {}", root.string())));
    auto canonical = TRY(safe_canonicalize(path));
    // Both sides are canonical here, so ".." and symlinks are resolved before the comparison.
    if (!path_starts_with(canonical, *canonical_root))
        return err(ErrorKind::permission_denied, "Path traversal detected: {} is outside allowed root {}", canonical.string(),
            canonical_root->string());
    return canonical;
}

Result<fs::path> safe_prepare_path(fs::path const& path, fs::path const& root)
{
    auto canonical_root = safe_canonicalize(root);
    if (!canonical_root)
        return err(std::move(canonical_root.error()).context(fmt::format("Failed to canonicalize root directory: {}", root.string())));
    return safe_prepare_path_with_root(path, *canonical_root);
}

namespace {

// The source is checked before make_directories_beneath runs, so a source that is not a regular
// file does not get that far.
Result<void> place_bounded(fs::path const& source, fs::path const& source_root, fs::path const& destination,
    fs::path const& destination_root, bool link)
{
    auto canonical_source_root = TRY(safe_canonicalize(source_root));
    auto canonical_destination_root = TRY(safe_canonicalize(destination_root));
    auto source_relative = TRY(relative_existing_path(source, canonical_source_root));
    auto destination_relative = TRY(relative_prepared_path(destination, canonical_destination_root));
    auto source_root_fd = TRY(open_root_dir(canonical_source_root));
    auto destination_root_fd = TRY(open_root_dir(canonical_destination_root));

    auto source_parent = TRY(open_parent_beneath(source_root_fd.get(), source_relative));
    auto const source_leaf = source_relative.filename().string();
    struct stat st {};
    // The leaf is not followed, so a symlink there shows up as a link and fails the regular-file
    // test.
    if (::fstatat(source_parent.get(), source_leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno_error(fmt::format("stat {}", source.string()), errno);
    if (!S_ISREG(st.st_mode))
        return err(ErrorKind::invalid_argument, "not a regular file: {}", source.string());

    auto destination_parent = destination_relative.has_parent_path()
        ? TRY(make_directories_beneath(destination_root_fd.get(), destination_relative.parent_path()))
        : UniqueFd(::fcntl(destination_root_fd.get(), F_DUPFD_CLOEXEC, 0));
    auto const destination_leaf = destination_relative.filename().string();
    // A hard link, not following a link at either end (flags 0).
    if (link && ::linkat(source_parent.get(), source_leaf.c_str(), destination_parent.get(), destination_leaf.c_str(), 0) == 0)
        return {};
    // errno is still the one linkat set. Other failures, such as EXDEV between filesystems, fall
    // through to the copy.
    if (link && errno == EEXIST)
        return err(ErrorKind::already_exists, "Failed to copy to {}: the destination exists", destination.string());
    // The name may refer to something else since the stat. O_NONBLOCK keeps the open from waiting
    // for a writer if it is now a FIFO.
    auto source_fd = open_beneath(source_parent.get(), source_leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!source_fd)
        return err(std::move(source_fd.error()).context(fmt::format("Failed to copy to {}", destination.string())));
    // Repeats the type check on the open descriptor, which is the object whose bytes are copied.
    if (auto regular = require_regular_file(source_fd->get(), source.string()); !regular)
        return err(std::move(regular.error()).context(fmt::format("Failed to copy to {}", destination.string())));
    if (auto copied = copy_into(source_fd->get(), destination_parent.get(), destination_leaf); !copied)
        return err(std::move(copied.error()).context(fmt::format("Failed to copy to {}", destination.string())));
    return {};
}

} // namespace

// Creates no symlink: the result shares the source's inode or is a separate copy.
Result<void> safe_symlink_or_copy_bounded(fs::path const& source, fs::path const& source_root, fs::path const& destination,
    fs::path const& destination_root)
{
    return place_bounded(source, source_root, destination, destination_root, true);
}

Result<void> safe_copy_bounded(fs::path const& source, fs::path const& source_root, fs::path const& destination,
    fs::path const& destination_root)
{
    return place_bounded(source, source_root, destination, destination_root, false);
}

} // namespace palavo::util
