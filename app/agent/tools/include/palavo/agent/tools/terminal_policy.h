// The gate every command line passes before the agent may start a program.
// It is deliberately conservative: shell syntax, programs that administer the
// machine or interpret other code, destructive rm, dd and git forms, git
// options that run foreign programs, credential and browser-profile stores,
// and any path argument that leaves the workspace roots are refused. The gate
// runs nothing; it returns the canonical working directory or a refusal.
//
//   auto cwd = TRY(validate_terminal("git log --oneline -5", "/w/proj", roots()));
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/base/error.h>

namespace palavo::agent::tools {

namespace fs = std::filesystem;

// The canonical working directory when `command` may run in `cwd`; else the
// first refusal. `roots` are the workspace roots (`roots()`).
Result<fs::path> validate_terminal(std::string_view command, std::string_view cwd, std::vector<fs::path> const& roots);

// Arguments of an argument vector that hold white space reach the program as
// one word, but the command line splits them; each such argument is examined
// again as one path value, so that two harmless halves cannot hide one path
// that leaves the roots.
Result<void> validate_whole_arguments(std::vector<std::string> const& args, fs::path const& cwd,
    std::vector<fs::path> const& roots);

// Whether a program name (a last path component, lower-cased) is one the
// gate refuses: the blocked list, also with a version suffix (python3.12).
bool is_blocked_program(std::string_view name);

// Whether the token's last path component is "git", ASCII case ignored.
bool is_git_program(std::string_view token);
// Whether the name (lowered, a version suffix allowed) is the entry: "python3.12" names "python".
bool names_program(std::string_view name, std::string_view entry);
// Whether the program starts another program of the caller's choosing: a
// wrapper (nice, timeout, setsid, ...), a program whose language runs
// commands (sed, awk), or find, tar or rsync with an option that runs one.
// Such a call is always asked about.
bool runs_other_programs(std::string_view program, std::vector<std::string> const& args);

// The piece without any double quote, single quote or backslash.
std::string unquote_token(std::string_view piece);

// The path one argument token names, normalised to an absolute path: the
// value after the first "=" when there is one, absolute, "~"-relative, or
// relative to `cwd` (a resolved folder) when it holds "/" or starts with ".";
// none when the value is not a path. Fails on control characters, on ".."
// above "/", on ".." after a link (the program steps back from where the link
// leads, not to where the text says), and when HOME is needed but unusable.
Result<std::optional<std::string>> sanitize_command_path_token(std::string_view token, fs::path const& cwd);

} // namespace palavo::agent::tools
