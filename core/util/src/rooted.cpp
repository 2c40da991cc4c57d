/*
 * Confines file access to a root in two stages. First the path is canonicalised or normalised,
 * compared with the root and reduced to a relative path; then the work goes through an open
 * directory handle and that relative path, with the kernel refusing to resolve outside it. Reads
 * check the opened descriptor, not the name. Writes create missing parents, settle where a final
 * link leads and replace the file through its parent's handle. The root must be canonical before
 * any comparison, so the bounded functions resolve it first.
 */
#include <palavo/base/fs.h>
#include <palavo/base/utf8.h>
#include <palavo/util/rooted.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace palavo::util {

namespace {

Error os_cause(int error_number, std::string message)
{
    return Error::from_errno("os error", error_number).context(std::move(message));
}

Error chained(Error cause, std::string message) { return std::move(cause).context(std::move(message)); }

} // namespace

// Purely lexical: links and ".." are not resolved, so the answer proves containment only when both
// paths were canonicalised or normalised beforehand.
bool path_starts_with(fs::path const& path, fs::path const& root)
{
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty())
            continue; // a trailing separator
        if (p == path.end() || *p != *r)
            return false;
    }
    return true;
}

namespace {

// Whether the text is its own lexical normal form: single separators, no "."
// or ".." part, no trailing separator (the root alone aside).
bool lexically_normal(std::string_view text)
{
    // "/a/b" passes; "/a//b" fails on the empty part between the separators. "/a/" leaves the loop
    // with nothing after its last separator and fails the final length test, which lets through
    // just "" and "/".
    std::size_t at = text.starts_with('/') ? 1 : 0;
    while (at < text.size()) {
        auto end = std::min(text.find('/', at), text.size());
        auto part = text.substr(at, end - at);
        if (part.empty() || part == "." || part == "..")
            return false;
        if (end == text.size())
            return true;
        at = end + 1;
    }
    return text.size() <= 1;
}

} // namespace

fs::path normalize_lexically(fs::path const& path)
{
    // Most paths given are normal already; taking them apart costs more than the check.
    if (lexically_normal(path.native()))
        return path;
    std::vector<fs::path> kept;
    fs::path root = path.root_path();
    for (auto const& part : path.relative_path()) {
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            // With nothing left to remove, ".." is dropped: "/a/../../b" becomes "/b", and the
            // relative "../b" becomes "b".
            if (!kept.empty())
                kept.pop_back();
            continue;
        }
        kept.push_back(part);
    }
    fs::path result = root;
    for (auto const& part : kept)
        result /= part;
    return result;
}

Result<fs::path> safe_canonicalize(fs::path const& path)
{
    char buffer[PATH_MAX];
    if (!::realpath(path.c_str(), buffer))
        return err(os_cause(errno, fmt::format("Failed to canonicalize path: {}", path.string())));
    return fs::path(buffer);
}

namespace {

// Requires that path_starts_with has already held, since the path's iterator advances without an
// end check. "/a/b/c/d" under "/a/b" gives "c/d"; equal paths give an empty result, which
// relative_inside refuses.
fs::path strip_root(fs::path const& path, fs::path const& root)
{
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r) {
        if (r->empty())
            continue;
        ++p;
    }
    fs::path rest;
    for (; p != path.end(); ++p)
        rest /= *p;
    return rest;
}

std::unexpected<Error> traversal(fs::path const& path, fs::path const& root)
{
    return err(ErrorKind::permission_denied, "Path traversal detected: {} is outside allowed root {}", path.string(), root.string());
}

// The part of `path` under `root`; the root itself is refused, as nothing may act on it.
Result<fs::path> relative_inside(fs::path const& path, fs::path const& root)
{
    if (!path_starts_with(path, root))
        return traversal(path, root);
    auto relative = strip_root(path, root);
    if (relative.empty())
        return err(ErrorKind::invalid_argument, "Refusing to operate on root path: {}", root.string());
    return relative;
}

} // namespace

// The root is compared as given, so it must already be canonical; one that goes through a link
// would not match the resolved path. A relative path is resolved from the working directory here,
// not from the root.
Result<fs::path> relative_existing_path(fs::path const& path, fs::path const& root)
{
    auto canonical = TRY(safe_canonicalize(path));
    return relative_inside(canonical, root);
}

Result<fs::path> safe_prepare_path_with_root(fs::path const& path, fs::path const& root)
{
    // Unlike relative_existing_path, a relative path is taken from the root.
    auto joined = path.is_absolute() ? path : root / path;
    auto normalized = normalize_lexically(joined);
    if (!path_starts_with(normalized, root))
        return traversal(normalized, root);
    if (!normalized.has_parent_path() || normalized.parent_path() == normalized)
        return normalized;
    auto parent = normalized.parent_path();
    std::error_code ec;
    // With no parent to resolve yet, the lexical proof is all that can be given. write_bounded
    // later creates such parents beneath the root handle, where the kernel checks each step.
    if (!fs::exists(parent, ec))
        return normalized;
    // Normalising cannot see links: "/r/link/f" looks inside "/r" even when "link" points
    // elsewhere, and resolving the parent reveals that.
    auto canonical_parent = TRY(safe_canonicalize(parent));
    if (!path_starts_with(canonical_parent, root))
        return traversal(canonical_parent, root);
    // The lexical form is returned, so links among the parents and a final link are still in it;
    // write_destination deals with the final one.
    return normalized;
}

Result<fs::path> relative_prepared_path(fs::path const& path, fs::path const& root)
{
    auto prepared = TRY(safe_prepare_path_with_root(path, root));
    return relative_inside(prepared, root);
}

// The handle stays on this directory even if the name is later moved or replaced, so operations
// relative to it keep the root that was checked.
Result<UniqueFd> open_root_dir(fs::path const& root)
{
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return err(os_cause(errno, fmt::format("Failed to open root dir: {}", root.string())));
    return UniqueFd(fd);
}

Result<UniqueFd> open_beneath(int directory_fd, fs::path const& relative, int flags, unsigned mode)
{
    struct open_how how {};
    how.flags = std::uint64_t(flags | O_CLOEXEC);
    // O_TMPFILE shares its bits with O_DIRECTORY: a mode with a plain directory open is EINVAL.
    how.mode = ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) ? mode : 0;
    // Refusing magic links also blocks jumps through entries such as those in /proc/self/fd, which
    // do not resolve by path components.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd;
    do {
        // The kernel answers EAGAIN when a concurrent rename or mount change keeps it from proving
        // that ".." stayed beneath the handle, so the call is repeated as for an interrupt.
        fd = ::syscall(SYS_openat2, directory_fd, relative.c_str(), &how, sizeof how);
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    if (fd < 0)
        return errno_error(fmt::format("open {}", relative.string()), errno);
    return UniqueFd(int(fd));
}

namespace {

Result<std::string> read_through(int root_fd, fs::path const& relative, fs::path const& display, std::size_t max_bytes)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the regular-file check
    // then rejects it.
    auto fd = open_beneath(root_fd, relative, O_RDONLY | O_NONBLOCK);
    if (!fd)
        return err(chained(std::move(fd.error()), fmt::format("Failed to open file: {}", display.string())));
    // Checking the descriptor ties the answer to the very file that is read, whatever happens to
    // its name meanwhile.
    if (auto regular = require_regular_file(fd->get(), display.string()); !regular)
        return err(chained(std::move(regular.error()), fmt::format("Failed to read file: {}", display.string())));
    auto bytes = read_fd_bounded(fd->get(), max_bytes, display.string());
    if (!bytes)
        return err(chained(std::move(bytes.error()), fmt::format("Failed to read file: {}", display.string())));
    if (!is_valid_utf8(*bytes))
        return err(Error("stream did not contain valid UTF-8", ErrorKind::corrupt)
                       .context(fmt::format("Failed to read file: {}", display.string())));
    return bytes;
}

// The relative path has meaning only together with this directory handle.
struct ParentHandle {
    UniqueFd directory;
    fs::path relative;
};

Result<ParentHandle> open_via_parent(fs::path const& path)
{
    // Resolving the whole path first means the parent is that of a link's target, not of the link
    // itself.
    auto canonical = TRY(safe_canonicalize(path));
    // "/" is its own parent and has no name to open beneath one.
    if (!canonical.has_parent_path() || canonical.parent_path() == canonical)
        return err(ErrorKind::invalid_argument, "Path has no parent: {}", path.string());
    auto parent = TRY(safe_canonicalize(canonical.parent_path()));
    auto relative = TRY(relative_existing_path(canonical, parent));
    auto directory = TRY(open_root_dir(parent));
    return ParentHandle { std::move(directory), std::move(relative) };
}

} // namespace

Result<UniqueFd> safe_open(fs::path const& path)
{
    auto handle = TRY(open_via_parent(path));
    auto fd = open_beneath(handle.directory.get(), handle.relative, O_RDONLY);
    if (!fd)
        return err(chained(std::move(fd.error()), fmt::format("Failed to open file: {}", path.string())));
    return fd;
}

Result<std::string> safe_read_to_string(fs::path const& path, std::size_t max_bytes)
{
    auto handle = TRY(open_via_parent(path));
    return read_through(handle.directory.get(), handle.relative, path, max_bytes);
}

Result<UniqueFd> safe_open_bounded(fs::path const& path, fs::path const& root)
{
    // Must come first, because relative_existing_path compares against the root exactly as it gets
    // it.
    auto canonical_root = TRY(safe_canonicalize(root));
    auto relative = TRY(relative_existing_path(path, canonical_root));
    auto directory = TRY(open_root_dir(canonical_root));
    auto fd = open_beneath(directory.get(), relative, O_RDONLY);
    if (!fd)
        return err(chained(std::move(fd.error()), fmt::format("Failed to open file: {}", path.string())));
    return fd;
}

Result<std::string> safe_read_to_string_bounded(fs::path const& path, fs::path const& root, std::size_t max_bytes)
{
    auto canonical_root = TRY(safe_canonicalize(root));
    auto relative = TRY(relative_existing_path(path, canonical_root));
    auto directory = TRY(open_root_dir(canonical_root));
    // The caller's own path goes along just for messages, while the open uses the relative one.
    return read_through(directory.get(), relative, path, max_bytes);
}

namespace {

// Where a write to `relative` lands: a final symbolic link is followed, but only
// while it stays beneath the root (the handle refuses anything else).
Result<fs::path> write_destination(int root_fd, fs::path const& canonical_root, fs::path const& relative)
{
    struct stat st {};
    // A name that cannot be examined, usually because it does not exist yet, is treated like a
    // plain file and kept as the destination.
    if (::fstatat(root_fd, relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
        return relative;
    // O_PATH locates the target without needing read permission on it. A dangling link fails here,
    // so a write does not create its missing target.
    auto target = TRY(open_beneath(root_fd, relative, O_PATH));
    char buffer[PATH_MAX];
    auto proc = fmt::format("/proc/self/fd/{}", target.get());
    // readlink adds no terminator, so the string is built from the returned length.
    auto length = ::readlink(proc.c_str(), buffer, sizeof buffer - 1);
    if (length < 0)
        return errno_error(fmt::format("resolve {}", relative.string()), errno);
    fs::path resolved(std::string(buffer, std::size_t(length)));
    // The kernel reports an absolute path; it is cut back to a relative one so that later steps
    // can again start from the root handle.
    return relative_inside(resolved, canonical_root);
}

// The steps depend on their order: parents must exist before the destination's directory can be
// opened, and a link must be followed before that directory is known. Directories created here
// remain when a later step fails.
Result<void> write_bounded(fs::path const& path, fs::path const& root, std::string_view bytes, bool owner_only)
{
    auto canonical_root = TRY(safe_canonicalize(root));
    auto relative = TRY(relative_prepared_path(path, canonical_root));
    auto directory = TRY(open_root_dir(canonical_root));

    // Create missing parents one component at a time, each step resolved
    // beneath the root handle.
    if (relative.has_parent_path()) {
        fs::path walked;
        // For "a/b/c.txt", "a" is made in the root, then "b" in the reopened "a"; the file name is
        // left out.
        for (auto const& part : relative.parent_path()) {
            auto parent_fd = walked.empty() ? Result<UniqueFd>(UniqueFd(::dup(directory.get())))
                                            : open_beneath(directory.get(), walked, O_RDONLY | O_DIRECTORY);
            if (!parent_fd)
                return err(chained(std::move(parent_fd.error()),
                    fmt::format("Failed to create directory: {}", relative.parent_path().string())));
            // An existing directory is accepted with its mode unchanged. If the name belongs to a
            // file instead, the next open with O_DIRECTORY fails.
            if (::mkdirat(parent_fd->get(), part.c_str(), owner_only ? 0700 : 0777) != 0 && errno != EEXIST)
                return err(os_cause(errno, fmt::format("Failed to create directory: {}", relative.parent_path().string())));
            walked /= part;
        }
    }
    auto destination = write_destination(directory.get(), canonical_root, relative);
    if (!destination)
        return err(chained(std::move(destination.error()), fmt::format("Failed to open file: {}", path.string())));
    // After a followed link this may be another directory than the one just walked. The
    // replacement happens beside the target, so the link itself survives.
    auto parent = destination->has_parent_path() ? open_beneath(directory.get(), destination->parent_path(), O_RDONLY | O_DIRECTORY)
                                                 : Result<UniqueFd>(UniqueFd(::dup(directory.get())));
    if (!parent)
        return err(chained(std::move(parent.error()), fmt::format("Failed to open file: {}", path.string())));
    // A replaced file keeps its permission bits; a new one is created 0666 before the umask.
    AtomicWrite how { .mode = 0666 };
    struct stat st {};
    auto leaf = destination->filename().string();
    // Without following links, a link put here after the destination was settled counts as not
    // regular and is refused, as is a directory.
    if (::fstatat(parent->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(st.st_mode))
            return err(ErrorKind::invalid_argument, "Failed to write file: {}: not a regular file", path.string());
        // The mask keeps the setuid, setgid and sticky bits along with the permissions.
        how.mode = st.st_mode & 07777;
        how.exact_mode = true;
    }
    // Placed after the lookup so that it overrides the kept bits: an existing 0644 file becomes
    // 0600.
    if (owner_only) {
        how.mode = 0600;
        how.exact_mode = true;
    }
    auto written = replace_file_atomic_at(parent->get(), leaf, bytes, how, path.string());
    if (!written)
        return err(chained(std::move(written.error()), fmt::format("Failed to write file: {}", path.string())));
    return {};
}

} // namespace

Result<void> safe_write_bounded(fs::path const& path, fs::path const& root, std::string_view bytes)
{
    return write_bounded(path, root, bytes, false);
}

Result<void> safe_write_private_bounded(fs::path const& path, fs::path const& root, std::string_view bytes)
{
    return write_bounded(path, root, bytes, true);
}

} // namespace palavo::util
