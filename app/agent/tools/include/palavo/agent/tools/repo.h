// The agent's git tools: git_status (repo.status), git_diff (repo.diff),
// git_log (repo.log) and git_commit (repo.commit, stages the given paths
// first and never pushes). Each builds git's argument vector itself, so the
// model cannot add options, and runs the real git in a working tree inside
// the workspace roots through the process runner.
//
// git runs with the runner's fixed prefix (no pager, no fsmonitor, editor,
// askpass or signing program from the configuration, no external diff or
// text conversion) plus no hooks (core.hooksPath=/dev/null), no automatic gc,
// the system's X.509 signing program, no submodule entered, no filter driver
// or other program that the repository's own configuration defines (a global
// one, such as Git LFS, stays), literal
// pathspecs, no optional locks, the allow-listed environment, the repository
// search stopped at the workspace root's parent (so a checkout above the
// roots is never used), standard input on /dev/null, a 60 s limit that kills
// git's process group, and capped output through the output guard.
//
//   auto json = TRY(git_status(nlohmann::json{{"cwd", "/w/proj"}}));
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <palavo/agent/tools/process.h>
#include <palavo/base/error.h>

namespace palavo::agent {
class ToolRegistry;
}

namespace palavo::agent::tools {

namespace fs = std::filesystem;

inline constexpr int git_timeout_secs = 60;
inline constexpr std::uint64_t git_log_default_limit = 20;
inline constexpr std::uint64_t git_log_max_limit = 50;

struct GitOptions {
    // Where the output guard spills and output is captured; empty: the default spill folder.
    fs::path spill_dir;
    // Spill names; empty: the system clock.
    std::function<std::int64_t()> now_ms;
    // The length of one second of the time limit (tests shorten it).
    std::chrono::milliseconds second { 1000 };
};

// The argument vector after "git" for every git this system starts (the git
// tools and run_process): `git_arguments` with, after its first word, no
// hooks, no automatic gc or maintenance, the system's X.509 signing program,
// and no submodule entered (no summary, no recursion, short submodule diffs,
// and "--ignore-submodules=dirty" right after a status or diff subcommand).
std::vector<std::string> git_tool_arguments(std::vector<std::string> const& args);

// The settings of the repository's own configuration (local or worktree
// scope, or a file that configuration includes) that name a program, given
// again for this run as GIT_CONFIG_KEY_n / GIT_CONFIG_VALUE_n entries (which
// keep key and value apart, where "-c" would split a name that holds "="):
// a filter driver's clean, smudge and process (empty: no program) and
// required ("false"), each with the user's global value when there is one
// (so a global Git LFS keeps working); and, when the repository adds a
// credential helper, the helper list emptied and the global helpers given
// again. A remote's uploadpack or receivepack cannot be given again (git
// keeps the first value): those keys are listed instead, for a caller that
// may reach a remote to refuse. `query` is the run to ask git with (working
// directory, roots, environment).
struct GitProgramOverrides {
    std::vector<std::string> environment;
    std::vector<std::string> unreplaceable;
};
Result<GitProgramOverrides> git_program_overrides(ForegroundRun query);

// git with `args` in `cwd` (canonical, inside `roots`): the guarded output
// (standard output, then standard error after a line feed), or
// "git {args} failed (exit Some(n)): {output}" ("None" when a signal ended
// it), "git {args} exceeded timeout of 60s", "Failed to spawn git {args}".
Result<std::string> run_git(fs::path const& cwd, std::vector<std::string> const& args,
    std::vector<fs::path> const& roots, GitOptions const& options = {});

// Each answers with the tool's compact JSON object (keys sorted) or the error.
Result<std::string> git_status(nlohmann::json const& input, GitOptions const& options = {});
Result<std::string> git_diff(nlohmann::json const& input, GitOptions const& options = {});
Result<std::string> git_log(nlohmann::json const& input, GitOptions const& options = {});
Result<std::string> git_commit(nlohmann::json const& input, GitOptions const& options = {});

// git_status, git_diff, git_log, git_commit, in that order.
Result<void> register_repo_tools(ToolRegistry& registry, GitOptions options = {});

} // namespace palavo::agent::tools
