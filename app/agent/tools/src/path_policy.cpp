#include <palavo/agent/tools/path_policy.h>

#include <palavo/agent/secret_paths.h>
#include <palavo/base/env.h>
#include <palavo/base/fs.h>
#include <palavo/base/text.h>
#include <palavo/base/utf8.h>
#include <palavo/calibration/calibration_file.h>
#include <palavo/config/prompts/prompts.h>
#include <palavo/config/runtime/config.h>
#include <palavo/config/runtime/paths.h>
#include <palavo/os/notifications.h>
#include <palavo/util/rooted.h>

#include <fcntl.h>
#include <unistd.h>


#include <algorithm>
#include <map>
#include <cerrno>
#include <cstdlib>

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
        auto resolved = util::safe_canonicalize(path);
        std::error_code ec;
        if (!resolved || !fs::is_directory(*resolved, ec))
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
    auto value = TRY(absolute(path));
    std::error_code ec;
    if (!fs::exists(value, ec))
        return err(ErrorKind::not_found, "Path does not exist: {}", path);
    auto resolved = TRY(util::safe_canonicalize(value));
    TRY(ensure_within_canonical_roots(resolved, canonical));
    return resolved;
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

std::string normalize_absolute_stack(std::vector<std::string> const& segments)
{
    std::string text = "/";
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0)
            text += '/';
        text += segments[i];
    }
    return text;
}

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

Result<void> refuse_protected(fs::path const& path)
{
    if (is_protected_path(path.string()))
        return err(ErrorKind::permission_denied, "Path is a protected credential or policy file: {}", path.string());
    return {};
}

namespace {

fs::path resolved_or_lexical(fs::path const& path)
{
    auto canonical = util::safe_canonicalize(path);
    return canonical ? *canonical : util::normalize_lexically(path);
}

} // namespace

ProtectedPaths::ProtectedPaths()
{
    // Each folder is resolved once; a guarded file that is itself a link is
    // followed (a folder that does not resolve holds no file at all).
    std::map<fs::path, std::optional<fs::path>> folders;
    auto resolved = [&](fs::path const& path) {
        auto parent = path.parent_path();
        auto it = folders.find(parent);
        if (it == folders.end()) {
            auto folder = util::safe_canonicalize(parent);
            it = folders.emplace(parent, folder ? std::optional<fs::path>(*folder) : std::nullopt).first;
        }
        if (!it->second)
            return util::normalize_lexically(path);
        auto candidate = *it->second / path.filename();
        std::error_code ec;
        return fs::is_symlink(candidate, ec) ? resolved_or_lexical(candidate) : candidate;
    };
    // Every file the library reads as configuration: a tool that rewrote one
    // would carry an injection into every later conversation.
    for (auto const& guarded : { config::settings_path(), config::env_path(), config::config_dir() / "mcp.json",
             config::config_dir() / "tool_grants.json", calibration::energy_calibration_path(), os::setup_done_path(),
             os::onboarding_progress_path() })
        m_guarded.push_back(resolved(guarded));
    m_guarded_folders.push_back(resolved(config::prompts_dir()));
}

bool ProtectedPaths::contains(std::string_view path) const
{
    if (is_secret_path(path))
        return true;
    fs::path value { std::string(path) };
    auto resolved = util::safe_canonicalize(value);
    return contains_resolved(resolved ? *resolved : util::normalize_lexically(value));
}

bool ProtectedPaths::contains_resolved(fs::path const& path) const
{
    return is_secret_path(path.string()) || std::ranges::find(m_guarded, path) != m_guarded.end()
        || std::ranges::any_of(m_guarded_folders, [&](fs::path const& folder) { return util::path_starts_with(path, folder); });
}

} // namespace palavo::agent::tools
