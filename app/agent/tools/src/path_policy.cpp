#include <palavo/agent/tools/path_policy.h>

#include <palavo/agent/secret_paths.h>
#include <palavo/base/env.h>
#include <palavo/base/fs.h>
#include <palavo/base/text.h>
#include <palavo/base/utf8.h>
#include <palavo/calibration/calibration_file.h>
#include <palavo/config/environment/credential_store.h>
#include <palavo/config/prompts/prompts.h>
#include <palavo/config/runtime/config.h>
#include <palavo/config/runtime/paths.h>
#include <palavo/os/notifications.h>
#include <palavo/util/rooted.h>

#include "tool_common.h"

#include <fmt/ranges.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <span>
#include <unordered_map>

namespace palavo::agent::tools {

namespace {

std::optional<std::string> home_variable()
{
    char const* value = std::getenv("HOME");
    if (!value)
        return std::nullopt;
    return std::string(value);
}

std::string display(fs::path const& path) { return path.string(); }

// Present without following a final link: a dangling link counts as present,
// so it is resolved (and refused) rather than created through.
bool present(fs::path const& path)
{
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

Result<fs::path> canonical_inside(fs::path const& path, std::vector<fs::path> const& roots)
{
    auto canonical = TRY(util::safe_canonicalize(path));
    TRY(ensure_within_roots(canonical, roots));
    return canonical;
}

struct DirectoryIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(DirectoryIdentity const&) const = default;
};

// The directory a path leads to (links followed), if it is one.
std::optional<DirectoryIdentity> directory_at(char const* path)
{
    struct stat st {};
    if (::stat(path, &st) != 0 || !S_ISDIR(st.st_mode))
        return std::nullopt;
    return DirectoryIdentity { st.st_dev, st.st_ino };
}

// Canonical forms of directories, remembered per path text. A directory has
// one canonical path, so a remembered form is used again while the path and
// the form still lead to the same directory: a link retargeted, a folder
// replaced, moved or removed shows as another directory or none, and the path
// is resolved again. A form gone stale in place (a folder above it moved and a
// link left at its old name) still leads there but holds a link now; no
// resolved path starts with it, so as a root it only refuses.
class CanonicalDirectories {
public:
    std::optional<fs::path> resolve(fs::path const& path)
    {
        auto const& text = path.native();
        auto identity = directory_at(text.c_str());
        if (!identity)
            return std::nullopt;
        {
            std::lock_guard lock(m_mutex);
            auto it = m_known.find(text);
            if (it != m_known.end() && it->second.identity == *identity
                && (it->second.canonical.native() == text || directory_at(it->second.canonical.c_str()) == identity))
                return it->second.canonical;
        }
        auto canonical = util::safe_canonicalize(path);
        if (!canonical || directory_at(canonical->c_str()) != identity)
            return std::nullopt; // changed while it was resolved: the caller's own check decides
        std::lock_guard lock(m_mutex);
        if (m_known.size() >= max_known)
            m_known.clear();
        m_known.insert_or_assign(text, Known { *canonical, *identity });
        return *canonical;
    }

private:
    static constexpr std::size_t max_known = 256;
    struct Known {
        fs::path canonical;
        DirectoryIdentity identity;
    };
    std::mutex m_mutex;
    std::unordered_map<std::string, Known> m_known;
};

CanonicalDirectories& canonical_directories()
{
    static CanonicalDirectories known;
    return known;
}

Result<fs::path> existing_within(std::string_view path, std::vector<fs::path> const& canonical, auto&& resolve)
{
    auto value = TRY(absolute(path));
    auto resolved = resolve(value);
    std::error_code ec;
    if (!resolved && !fs::exists(value, ec))
        return err(ErrorKind::not_found, "Path does not exist: {}", path);
    if (!resolved)
        return std::unexpected(std::move(resolved.error()));
    TRY(ensure_within_canonical_roots(*resolved, canonical));
    return *resolved;
}

} // namespace


fs::path expand_tilde(std::string_view text)
{
    auto home = home_variable();
    return palavo::expand_tilde(text, home ? std::optional<fs::path>(*home) : std::nullopt);
}

std::vector<fs::path> resolved_roots()
{
    std::vector<fs::path> paths;
    for (auto const& root : config::Config::effective_agent_workspace_roots())
        paths.push_back(expand_tilde(root));
    return paths;
}

std::vector<fs::path> canonical_roots(std::vector<fs::path> const& paths)
{
    std::vector<fs::path> canonical;
    for (auto const& path : paths) {
        auto resolved = canonical_directory(path);
        if (!resolved)
            continue;
        if (std::find(canonical.begin(), canonical.end(), *resolved) == canonical.end())
            canonical.push_back(std::move(*resolved));
    }
    return canonical;
}

std::vector<fs::path> roots() { return canonical_roots(resolved_roots()); }

std::vector<fs::path> allowed_read_roots()
{
    auto paths = resolved_roots();
    paths.push_back(config::config_dir());
    return canonical_roots(paths);
}

Result<void> refuse_control_characters(std::string_view path)
{
    // The system call would see the text only up to a NUL: "mcp.json\0" must not pass as another name.
    if (has_control_character(path))
        return err(ErrorKind::invalid_argument, "Path contains control characters: {}", debug_quoted(path));
    return {};
}

Result<fs::path> absolute(std::string_view path)
{
    TRY(refuse_control_characters(path));
    fs::path value { std::string(path) };
    if (!value.is_absolute())
        return err(ErrorKind::invalid_argument, "Path must be absolute: {}", path);
    return value;
}

Result<void> ensure_within_roots(fs::path const& path, std::vector<fs::path> const& roots)
{
    return ensure_within_canonical_roots(path, canonical_roots(roots));
}

Result<void> ensure_within_canonical_roots(fs::path const& path, std::vector<fs::path> const& canonical)
{
    if (canonical.empty())
        return err(ErrorKind::permission_denied, "No agent workspace roots are configured");
    for (auto const& root : canonical)
        if (util::path_starts_with(path, root))
            return {};
    return err(ErrorKind::permission_denied, "Path is outside configured agent workspace roots: {}", display(path));
}

Result<fs::path> validate_existing(std::string_view path, std::vector<fs::path> const& roots)
{
    return validate_existing_within_canonical_roots(path, canonical_roots(roots));
}

Result<fs::path> validate_existing_within_canonical_roots(std::string_view path, std::vector<fs::path> const& canonical)
{
    return existing_within(path, canonical, [](fs::path const& value) { return util::safe_canonicalize(value); });
}

Result<fs::path> validate_new_target(std::string_view path, std::vector<fs::path> const& roots)
{
    auto value = TRY(absolute(path));
    // Repeated separators and "." vanish; ".." is refused, never resolved.
    fs::path normalized;
    for (auto const& part : value) {
        if (part == "..")
            return err(ErrorKind::invalid_argument, "New target paths may not contain '.' or '..' components: {}", path);
        if (part.empty() || part == ".")
            continue;
        normalized /= part;
    }
    if (present(normalized))
        return canonical_inside(normalized, roots);
    if (!normalized.has_filename() || normalized == normalized.root_path())
        return err(ErrorKind::invalid_argument, "New target must name a file or directory");
    std::vector<fs::path> missing;
    auto ancestor = normalized.parent_path();
    while (!present(ancestor)) {
        if (ancestor == ancestor.root_path() || ancestor.empty())
            return err(ErrorKind::not_found, "No existing parent for target: {}", path);
        if (!ancestor.has_filename())
            return err(ErrorKind::invalid_argument, "New target contains an invalid path component");
        missing.push_back(ancestor.filename());
        ancestor = ancestor.parent_path();
    }
    auto base = util::safe_canonicalize(ancestor);
    if (!base)
        return err(std::move(base.error()).context(fmt::format("Failed to canonicalize target parent: {}", display(ancestor))));
    TRY(ensure_within_roots(*base, roots));
    auto result = *base;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        result /= *it;
    return result / normalized.filename();
}

Result<std::string> home_dir_string()
{
    char const* value = std::getenv("HOME");
    if (!value || !is_valid_utf8(value))
        return err(ErrorKind::not_found, "HOME is not set; cannot expand ~");
    std::string home = value;
    if (home.empty() || home.front() != '/')
        return err(ErrorKind::invalid_argument, "HOME must be an absolute path");
    return home;
}

std::string normalize_absolute_stack(std::vector<std::string> const& segments) { return fmt::format("/{}", fmt::join(segments, "/")); }

Result<OpenDirectory> open_dir_under_roots(std::string_view dir, std::vector<fs::path> const& roots)
{
    if (!is_valid_utf8(dir))
        return err(ErrorKind::invalid_argument, "Directory path is not valid UTF-8: {}", dir);
    auto canonical = TRY(validate_existing(dir, roots));
    std::error_code ec;
    if (!fs::is_directory(canonical, ec))
        return err(ErrorKind::invalid_argument, "Path is not a directory: {}", display(canonical));
    // Opened beneath its root's handle: a link or ".." swapped in after the
    // check cannot lead the listing out of the root.
    auto root = containing_root(canonical, canonical_roots(roots));
    if (!root)
        return err(ErrorKind::permission_denied, "Path is outside configured agent workspace roots: {}", display(canonical));
    auto root_fd = util::open_root_dir(*root);
    if (!root_fd)
        return err(std::move(root_fd.error()).context(fmt::format("Failed to list directory {}", display(canonical))));
    auto relative = canonical.lexically_relative(*root);
    auto fd = util::open_beneath(root_fd->get(), relative.empty() ? fs::path(".") : relative, O_RDONLY | O_DIRECTORY);
    if (!fd)
        return err(std::move(fd.error()).context(fmt::format("Failed to list directory {}", display(canonical))));
    return OpenDirectory { std::move(canonical), std::move(*fd) };
}

bool path_stays_under_roots(fs::path const& path, std::vector<fs::path> const& roots)
{
    auto canonical = util::safe_canonicalize(path);
    auto const& tested = canonical ? *canonical : path;
    for (auto const& root : roots)
        if (util::path_starts_with(tested, root))
            return true;
    return false;
}

std::optional<fs::path> containing_root(fs::path const& path, std::vector<fs::path> const& roots)
{
    std::optional<fs::path> best;
    std::size_t best_depth = 0;
    for (auto const& root : roots) {
        if (!util::path_starts_with(path, root))
            continue;
        std::size_t depth = 0;
        for (auto const& part : root)
            depth += !part.empty();
        if (!best || depth >= best_depth) {
            best = root;
            best_depth = depth;
        }
    }
    return best;
}

bool is_protected_path(std::string_view path) { return ProtectedPaths().contains(path); }

namespace {

Error protected_file(std::string_view path)
{
    return Error(fmt::format("Path is a protected credential or policy file: {}", path), ErrorKind::permission_denied);
}

} // namespace

Result<void> refuse_protected(fs::path const& path)
{
    if (is_protected_path(path.string()))
        return std::unexpected(protected_file(path.native()));
    return {};
}

Result<void> refuse_guarded_file(struct stat const& status, fs::path const& path)
{
    if (ProtectedPaths().is_guarded_file(status))
        return std::unexpected(protected_file(path.native()));
    return {};
}

namespace {

fs::path resolved_or_lexical(fs::path const& path)
{
    auto canonical = util::safe_canonicalize(path);
    return canonical ? *canonical : util::normalize_lexically(path);
}

} // namespace

namespace {

// What the path checks learn of the file system, remembered while inotify
// watches report that it has not changed; the kernel queues an event with the
// change itself, so a change made before a look-up is seen by it, and a lost
// event (queue overflow) forgets everything. Two things are remembered:
//
// - which names in a folder are links or regular files (these as hashes of
//   their names: a match is asked again by the caller), per canonical folder,
//   while a watch on the folder reports no entry made, removed or renamed and
//   the folder is still the same directory; a folder of more than
//   `max_listed` entries is asked name by name instead;
// - the canonical form of a folder path that holds no link, while a watch on
//   every folder along it reports no change of the name that leads on (made,
//   removed, renamed, replaced by a link), so that a guarded folder is not
//   resolved again on every call; a path that holds a link is.
//
// Without inotify, or past the limit of watches, nothing is remembered. The
// watches are the process's one inotify instance, opened close-on-exec; a
// watch is removed when nothing remembered relies on it any more.
class FolderLinks {
public:
    // What each name in `folder` (canonical) is.
    std::vector<EntryKind> kinds(fs::path const& folder, std::span<std::string_view const> names)
    {
        return kinds(folder, directory_at(folder.c_str()), names);
    }

    // The same with the folder's identity as the caller has just seen it.
    std::vector<EntryKind> kinds(fs::path const& folder, std::optional<DirectoryIdentity> identity,
        std::span<std::string_view const> names)
    {
        std::lock_guard lock(m_mutex);
        forget_changed();
        return kinds_locked(folder, identity, names);
    }

    // Folders given by paths not yet resolved, in one step: each one's
    // canonical form (none when it does not resolve) and what each of its
    // names is. A folder whose form and list are both remembered costs no
    // system call: neither the folder nor a name along its path has changed.
    struct FolderQuery {
        fs::path path;
        std::vector<std::string_view> names;
        std::optional<fs::path> canonical {};
        std::vector<EntryKind> kinds {};
    };
    void look_up(std::span<FolderQuery> queries)
    {
        std::lock_guard lock(m_mutex);
        forget_changed();
        for (auto& query : queries) {
            bool remembered = false;
            auto resolved = canonical_locked(query.path, remembered);
            if (!resolved)
                continue;
            auto it = m_known.find(resolved->native());
            query.kinds = remembered && it != m_known.end() ? members(it->second.entries, query.names)
                                                            : kinds_locked(*resolved, directory_at(resolved->c_str()), query.names);
            query.canonical = std::move(*resolved);
        }
    }

    // The path's canonical form, as realpath gives it.
    Result<fs::path> canonical(fs::path const& path)
    {
        std::lock_guard lock(m_mutex);
        forget_changed();
        bool remembered = false;
        return canonical_locked(path, remembered);
    }

    // Whether the path is remembered as its own canonical form and a directory.
    bool remembered_directory(fs::path const& path)
    {
        std::lock_guard lock(m_mutex);
        forget_changed();
        auto it = m_forms.find(path.native());
        return it != m_forms.end() && it->second.directory;
    }

private:
    std::vector<EntryKind> kinds_locked(fs::path const& folder, std::optional<DirectoryIdentity> identity,
        std::span<std::string_view const> names)
    {
        auto it = m_known.find(folder.native());
        if (identity && it != m_known.end() && it->second.identity == *identity)
            return members(it->second.entries, names);
        if (it != m_known.end()) {
            release(it->second.watch);
            m_known.erase(it);
        }
        // Room is made before a watch is added, so that no watch about to be relied on is removed.
        if (m_known.size() >= max_known)
            forget_listings();
        // Watched before the folder is read: a change in between forgets it at the next call.
        auto watch = identity ? watch_folder(folder.c_str()) : -1;
        auto listed = watch >= 0 ? list_entries(folder) : std::nullopt;
        if (listed && directory_at(folder.c_str()) == identity) {
            acquire(watch);
            auto answer = members(*listed, names);
            m_known.insert_or_assign(folder.native(), Known { watch, *identity, std::move(*listed) });
            return answer;
        }
        release_unused(watch);
        std::vector<EntryKind> kinds;
        for (auto name : names) {
            struct stat st {};
            auto path = folder / name;
            kinds.push_back(::lstat(path.c_str(), &st) != 0 ? EntryKind::other : kind_of(st.st_mode));
        }
        return kinds;
    }

    Result<fs::path> canonical_locked(fs::path const& path, bool& remembered)
    {
        auto const& text = path.native();
        remembered = m_forms.contains(text);
        if (remembered)
            return path;
        // Room is made before a watch is added, so that no watch about to be relied on is removed.
        if (m_forms.size() >= max_forms)
            forget_forms();
        // Watched from the top down before the path is resolved: a change of
        // a folder already watched is seen at the next call.
        std::vector<Link> chain;
        bool watched = text.size() > 1 && text.front() == '/' && text.back() != '/';
        std::string folder = "/";
        for (std::size_t at = 1; watched && at < text.size();) {
            auto end = std::min(text.find('/', at), text.size());
            auto watch = watch_folder(folder.c_str());
            watched = watch >= 0 && end > at;
            if (watch >= 0)
                chain.push_back(Link { watch, text.substr(at, end - at) });
            folder.assign(text, 0, end);
            at = end + 1;
        }
        auto resolved = util::safe_canonicalize(path);
        // Only a form that is its own canonical form (no link, ".", ".." or
        // repeated "/" in it) is remembered: it depends on the names along it alone.
        if (watched && resolved && resolved->native() == text) {
            for (auto const& link : chain)
                acquire(link.watch);
            m_forms.emplace(text, Form { std::move(chain), directory_at(text.c_str()).has_value() });
        } else {
            for (auto const& link : chain)
                release_unused(link.watch);
        }
        return resolved;
    }

    static constexpr std::size_t max_known = 16;
    static constexpr std::size_t max_forms = 64;
    static constexpr std::size_t max_listed = 4096;
    struct Entries {
        std::vector<std::string> links; // sorted
        std::vector<std::size_t> files; // hashes of the names, sorted
    };
    struct Known {
        int watch;
        DirectoryIdentity identity;
        Entries entries;
    };
    // A folder along a remembered form and the name in it that leads on.
    struct Link {
        int watch;
        std::string name;
    };

    static EntryKind kind_of(mode_t mode)
    {
        return S_ISLNK(mode) ? EntryKind::link : S_ISREG(mode) ? EntryKind::file : EntryKind::other;
    }

    static std::vector<EntryKind> members(Entries const& entries, std::span<std::string_view const> names)
    {
        std::vector<EntryKind> out(names.size(), EntryKind::other);
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (!entries.links.empty() && std::binary_search(entries.links.begin(), entries.links.end(), names[i], std::less<> {}))
                out[i] = EntryKind::link;
            else if (!entries.files.empty()
                && std::binary_search(entries.files.begin(), entries.files.end(), std::hash<std::string_view> {}(names[i])))
                out[i] = EntryKind::file;
        }
        return out;
    }

    // The folder's links and regular files; none for a folder too large or unreadable.
    static std::optional<Entries> list_entries(fs::path const& folder)
    {
        UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd)
            return std::nullopt;
        detail::DirectoryEntries listing(fd.get());
        Entries entries;
        std::size_t count = 0;
        while (auto entry = listing.next()) {
            if (++count > max_listed)
                return std::nullopt;
            auto kind = entry->type == DT_LNK ? EntryKind::link : entry->type == DT_REG ? EntryKind::file : EntryKind::other;
            if (entry->type == DT_UNKNOWN) {
                struct stat st {};
                std::string name(entry->name);
                kind = ::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? kind_of(st.st_mode) : EntryKind::other;
            }
            if (kind == EntryKind::link)
                entries.links.emplace_back(entry->name);
            else if (kind == EntryKind::file)
                entries.files.push_back(std::hash<std::string_view> {}(entry->name));
        }
        if (listing.failed())
            return std::nullopt;
        std::sort(entries.links.begin(), entries.links.end());
        std::sort(entries.files.begin(), entries.files.end());
        return entries;
    }

    int watch_folder(char const* folder)
    {
        if (!m_inotify.valid() && !m_inotify_failed) {
            m_inotify = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
            m_inotify_failed = !m_inotify.valid();
        }
        if (!m_inotify.valid())
            return -1;
        // One mask for every watch: the kernel keeps one watch per folder and instance.
        constexpr std::uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF
            | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
        return ::inotify_add_watch(m_inotify.get(), folder, mask);
    }

    void acquire(int watch) { ++m_users[watch]; }

    void release(int watch)
    {
        auto it = m_users.find(watch);
        if (it != m_users.end() && --it->second == 0) {
            m_users.erase(it);
            ::inotify_rm_watch(m_inotify.get(), watch);
        }
    }

    // A watch just added that nothing came to rely on.
    void release_unused(int watch)
    {
        if (watch >= 0 && !m_users.contains(watch))
            ::inotify_rm_watch(m_inotify.get(), watch);
    }

    void forget_changed()
    {
        // Drained even with nothing remembered, so that old events never pile up into an overflow.
        if (!m_inotify.valid())
            return;
        alignas(inotify_event) char buffer[4096];
        // Bounded: a folder changing faster than it is read is simply not remembered.
        for (int round = 0; round < 16; ++round) {
            auto got = ::read(m_inotify.get(), buffer, sizeof buffer);
            if (got <= 0)
                return;
            for (std::size_t at = 0; at + sizeof(inotify_event) <= std::size_t(got);) {
                auto const* event = reinterpret_cast<inotify_event const*>(buffer + at);
                if (event->mask & IN_Q_OVERFLOW)
                    return forget_all();
                forget(*event);
                at += sizeof(inotify_event) + event->len;
            }
        }
        forget_all();
    }

    void forget(inotify_event const& event)
    {
        // A watch the kernel dropped (its folder gone) may be handed out again: nothing may rely on it.
        bool gone = event.mask & IN_IGNORED;
        if (gone)
            m_users.erase(event.wd);
        std::string_view name = event.len > 0 ? std::string_view(event.name) : std::string_view {};
        std::erase_if(m_known, [&](auto const& entry) {
            if (entry.second.watch != event.wd)
                return false;
            release(entry.second.watch);
            return true;
        });
        // A form changes only with a name along it (or a folder along it itself).
        std::erase_if(m_forms, [&](auto const& entry) {
            auto const& chain = entry.second.chain;
            bool changed = std::ranges::any_of(chain, [&](Link const& link) {
                return link.watch == event.wd && (gone || name.empty() || name == link.name);
            });
            if (changed)
                for (auto const& link : chain)
                    release(link.watch);
            return changed;
        });
    }

    void forget_forms()
    {
        for (auto const& [text, form] : m_forms)
            for (auto const& link : form.chain)
                release(link.watch);
        m_forms.clear();
    }

    void forget_listings()
    {
        for (auto const& [folder, known] : m_known)
            release(known.watch);
        m_known.clear();
    }

    void forget_all()
    {
        for (auto const& [watch, users] : m_users)
            ::inotify_rm_watch(m_inotify.get(), watch);
        m_users.clear();
        m_known.clear();
        m_forms.clear();
    }

    std::mutex m_mutex;
    UniqueFd m_inotify;
    bool m_inotify_failed = false;
    std::unordered_map<std::string, Known> m_known;
    struct Form {
        std::vector<Link> chain;
        bool directory;
    };
    std::unordered_map<std::string, Form> m_forms;
    // How many remembered things rely on each watch.
    std::unordered_map<int, std::size_t> m_users;
};

FolderLinks& folder_links()
{
    static FolderLinks links;
    return links;
}

} // namespace

std::optional<fs::path> canonical_directory(fs::path const& path)
{
    // A root that is its own canonical form is watched along its way; one
    // given through a link is looked at on every call.
    if (folder_links().remembered_directory(path))
        return path;
    auto resolved = canonical_directories().resolve(path);
    if (resolved && resolved->native() == path.native())
        (void)folder_links().canonical(path);
    return resolved;
}

Result<fs::path> validate_working_directory(std::string_view path, std::vector<fs::path> const& canonical)
{
    return existing_within(path, canonical, [](fs::path const& value) { return folder_links().canonical(value); });
}

std::vector<EntryKind> entries_in(fs::path const& folder, struct stat const& status, std::span<std::string_view const> names)
{
    auto identity = S_ISDIR(status.st_mode) ? std::optional(DirectoryIdentity { status.st_dev, status.st_ino }) : std::nullopt;
    return folder_links().kinds(folder, identity, names);
}

ProtectedPaths::ProtectedPaths()
{
    // Every file the library reads as configuration: a tool that rewrote one
    // would carry an injection into every later conversation. The last is a
    // folder, guarded with everything beneath it.
    auto const dir = config::config_dir();
    fs::path const guarded[] { config::settings_path(), config::env_path(), dir / "mcp.json", dir / "tool_grants.json",
        calibration::energy_calibration_path(), os::setup_done_path(),
        os::onboarding_progress_path(), config::prompts_dir() };
    constexpr std::size_t count = std::size(guarded);
    // Each folder is resolved once; a guarded file that is itself a link is
    // followed (a folder that does not resolve holds no file at all).
    std::array<fs::path, count> resolved;
    std::array<std::string, count> names;
    std::vector<FolderLinks::FolderQuery> folders;
    std::array<std::size_t, count> folder_of {};
    for (std::size_t i = 0; i < count; ++i) {
        names[i] = guarded[i].filename().native();
        auto parent = guarded[i].parent_path();
        auto same = std::ranges::find_if(folders, [&](auto const& folder) { return folder.path.native() == parent.native(); });
        if (same == folders.end())
            same = folders.insert(folders.end(), FolderLinks::FolderQuery { std::move(parent), {} });
        same->names.push_back(names[i]);
        folder_of[i] = std::size_t(same - folders.begin());
    }
    folder_links().look_up(folders);
    std::vector<std::size_t> next(folders.size(), 0);
    for (std::size_t i = 0; i < count; ++i) {
        auto const& folder = folders[folder_of[i]];
        auto k = next[folder_of[i]]++;
        if (!folder.canonical) {
            resolved[i] = util::normalize_lexically(guarded[i]);
            continue;
        }
        auto candidate = *folder.canonical / names[i];
        resolved[i] = folder.kinds[k] == EntryKind::link ? resolved_or_lexical(candidate) : std::move(candidate);
    }
    m_guarded.assign(std::make_move_iterator(resolved.begin()), std::make_move_iterator(resolved.end() - 1));
    m_guarded_folders.push_back(std::move(resolved.back()));
}

bool ProtectedPaths::contains(std::string_view path) const
{
    if (is_secret_path(path))
        return true;
    fs::path value { std::string(path) };
    auto resolved = util::safe_canonicalize(value);
    if (!resolved)
        return contains_resolved(util::normalize_lexically(value));
    struct stat status {};
    return contains_resolved(*resolved) || (::stat(resolved->c_str(), &status) == 0 && is_guarded_file(status));
}

bool ProtectedPaths::is_guarded_file(struct stat const& status) const
{
    // A file with one name is reached by that name only, which the name checks judge.
    if (!S_ISREG(status.st_mode) || status.st_nlink < 2)
        return false;
    return std::ranges::binary_search(identities(), FileIdentity { status.st_dev, status.st_ino });
}

namespace {

constexpr std::size_t max_guarded_files = 4096;

void add_identity(struct stat const& status, auto& identities)
{
    if (S_ISREG(status.st_mode) && identities.size() < max_guarded_files)
        identities.push_back({ status.st_dev, status.st_ino });
}

// The regular files in a folder and its folders down to `depth`, links
// followed (a guarded folder's link to a key elsewhere guards the key).
void add_folder_identities(int parent, char const* name, int depth, auto& identities)
{
    UniqueFd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return;
    detail::DirectoryEntries listing(fd.get());
    std::string entry_name;
    while (auto entry = listing.next()) {
        if (identities.size() >= max_guarded_files)
            return;
        entry_name.assign(entry->name);
        struct stat status {};
        if (::fstatat(fd.get(), entry_name.c_str(), &status, 0) != 0)
            continue;
        if (S_ISDIR(status.st_mode) && depth > 0)
            add_folder_identities(fd.get(), entry_name.c_str(), depth - 1, identities);
        else
            add_identity(status, identities);
    }
}

} // namespace

std::vector<ProtectedPaths::FileIdentity> const& ProtectedPaths::identities() const
{
    if (m_identities)
        return *m_identities;
    auto& identities = m_identities.emplace();
    auto add_file = [&](fs::path const& path) {
        struct stat status {};
        if (::stat(path.c_str(), &status) == 0)
            add_identity(status, identities);
    };
    // Two levels below a folder: a key store's own folders (".gnupg/private-keys-v1.d").
    constexpr int depth = 2;
    for (auto const& file : m_guarded)
        add_file(file);
    for (auto const& folder : m_guarded_folders)
        add_folder_identities(AT_FDCWD, folder.c_str(), depth, identities);
    if (auto store = config::FileCredentialStore::default_root())
        add_folder_identities(AT_FDCWD, store->c_str(), depth, identities);
    if (auto home = home_variable(); home && home->starts_with('/')) {
        fs::path base(*home);
        for (auto folder : home_secret_folders())
            add_folder_identities(AT_FDCWD, (base / folder).c_str(), depth, identities);
        for (auto file : home_secret_files())
            add_file(base / file);
    }
    std::ranges::sort(identities);
    return identities;
}

bool ProtectedPaths::contains_resolved(fs::path const& path) const
{
    // Both sides are resolved or lexically normal (single "/", no "." or ".."
    // parts, no trailing "/"), where equal text is equal components.
    auto const& text = path.native();
    auto beneath = [&](fs::path const& folder) {
        auto const& root = folder.native();
        return text.starts_with(root) && (text.size() == root.size() || root.ends_with('/') || text[root.size()] == '/');
    };
    return is_secret_path(text) || std::ranges::any_of(m_guarded, [&](fs::path const& guarded) { return guarded.native() == text; })
        || std::ranges::any_of(m_guarded_folders, beneath);
}

} // namespace palavo::agent::tools
