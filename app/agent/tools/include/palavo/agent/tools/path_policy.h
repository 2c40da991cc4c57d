// Where the agent's native tools may touch files: inside the workspace roots
// the user configured. Every check compares canonical paths (symbolic links
// followed) component by component, so a link inside a root that points out is
// refused and /a/bc is not inside /a/b. The roots are read from the
// configuration on every call, so a settings change applies to the next tool
// call.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/base/fd.h>

#include <sys/stat.h>

namespace palavo::agent::tools {

namespace fs = std::filesystem;

// "~" is $HOME and "~/rest" is $HOME joined with the rest; without HOME the text is used as it is.
fs::path expand_tilde(std::string_view text);
// The configured roots, each through expand_tilde; not canonicalised.
std::vector<fs::path> resolved_roots();
// An existing directory's canonical form (links followed); none for anything
// else. A path that is its own canonical form is remembered while watches on
// the folders along it see none of its names change; another is remembered per
// path text and trusted again only while the path and the remembered form both
// still lead to the same directory (device and inode).
std::optional<fs::path> canonical_directory(fs::path const& path);
// Each path's canonical form in the given order; a path that does not resolve
// to a directory is dropped, and so is a canonical path already taken.
std::vector<fs::path> canonical_roots(std::vector<fs::path> const& paths);
// The tools' workspace roots: canonical_roots of resolved_roots.
std::vector<fs::path> roots();
// The workspace roots followed by the configuration directory, for reading.
std::vector<fs::path> allowed_read_roots();

// A path holding a NUL or another control character: "Path contains control
// characters: {}" (the path quoted and escaped).
Result<void> refuse_control_characters(std::string_view path);
// The path when absolute, else "Path must be absolute: {}"; first
// refuse_control_characters.
Result<fs::path> absolute(std::string_view path);
// Whether the path lies inside one of the roots (canonicalised first): none
// left gives "No agent workspace roots are configured", outside gives
// "Path is outside configured agent workspace roots: {}".
Result<void> ensure_within_roots(fs::path const& path, std::vector<fs::path> const& roots);
// The same with roots already canonical (canonical_roots), for a caller that checks several paths in one step.
Result<void> ensure_within_canonical_roots(fs::path const& path, std::vector<fs::path> const& canonical);
// An existing path, resolved, inside a root: its canonical form.
Result<fs::path> validate_existing(std::string_view path, std::vector<fs::path> const& roots);
// The same with roots already canonical.
Result<fs::path> validate_existing_within_canonical_roots(std::string_view path, std::vector<fs::path> const& canonical);
// The same for a working directory, asked for on every call: a path that is
// its own canonical form is remembered while watches on the folders along it
// see none of its names change.
Result<fs::path> validate_working_directory(std::string_view path, std::vector<fs::path> const& canonical);
// A path at which something may be created: no "." or ".." component, its
// deepest existing ancestor resolved inside a root, the missing rest appended
// as given.
Result<fs::path> validate_new_target(std::string_view path, std::vector<fs::path> const& roots);
// $HOME, which must be set, valid text and absolute.
Result<std::string> home_dir_string();
// "/" followed by the segments joined with "/".
std::string normalize_absolute_stack(std::vector<std::string> const& segments);

// An existing directory inside the roots, opened for listing.
struct OpenDirectory {
    fs::path path; // canonical
    UniqueFd fd;
};
Result<OpenDirectory> open_dir_under_roots(std::string_view dir, std::vector<fs::path> const& roots);

// Whether the path's canonical form (the path itself when it does not resolve)
// lies inside one of the roots, which are already canonical.
bool path_stays_under_roots(fs::path const& path, std::vector<fs::path> const& roots);
// The deepest root containing the path; among equally deep ones the later.
std::optional<fs::path> containing_root(fs::path const& path, std::vector<fs::path> const& roots);

// What a name in a folder is, as far as the path checks care: a link leads
// elsewhere, a regular file may be another name of a guarded file.
enum class EntryKind : unsigned char { other, link, file };

// What each name in `folder` (resolved; `status` its stat as the caller has
// just taken it) is. The folder's list of links and files is remembered while
// an inotify watch on it reports no entry made, removed or renamed and the
// folder is still the same directory; a large folder, or one without a watch,
// is asked name by name.
std::vector<EntryKind> entries_in(fs::path const& folder, struct stat const& status, std::span<std::string_view const> names);

// Whether a path names something no tool may read, write or hand to a
// command: a secret-bearing path (keys, credentials, ".env", the MCP
// configuration, the tool grants), or a file the library reads as its
// configuration (the settings file, the data directory's ".env", "mcp.json"
// and "tool_grants.json", the energy calibration, the onboarding markers,
// anything in the prompts folder), also when reached through a link.
bool is_protected_path(std::string_view path);
// A protected path: "Path is a protected credential or policy file: {}".
Result<void> refuse_protected(fs::path const& path);
// The same refusal for a file just opened at `path` (its fstat), when it is a
// guarded file under another name: what was opened, not only what was checked.
Result<void> refuse_guarded_file(struct stat const& status, fs::path const& path);

// The same test with the guarded files resolved once, for a caller that
// tests many paths in one step (the terminal gate).
class ProtectedPaths {
public:
    ProtectedPaths();
    // Also a file that is a guarded file under another name (a hard link).
    bool contains(std::string_view path) const;
    // For a path already resolved (or, when it does not resolve, lexically
    // normalised); by name only.
    bool contains_resolved(fs::path const& path) const;
    // Whether a file, by its status, is a guarded or secret file reached
    // through another name: a regular file with more than one link whose
    // device and inode are those of a guarded file, of a file in a guarded
    // folder or the credential store, or of a secret file in its usual place
    // below the home folder. The guarded files are looked at on the first
    // such file only.
    bool is_guarded_file(struct stat const& status) const;

private:
    struct FileIdentity {
        dev_t device;
        ino_t inode;
        auto operator<=>(FileIdentity const&) const = default;
    };
    std::vector<FileIdentity> const& identities() const;

    std::vector<fs::path> m_guarded;
    // Guarded with everything beneath them.
    std::vector<fs::path> m_guarded_folders;
    mutable std::optional<std::vector<FileIdentity>> m_identities;
};

} // namespace palavo::agent::tools
