/*
 * Runs git for the agent tools that show status, diff and log and that make commits, and registers
 * those tools. A tool handler resolves its working tree inside the workspace roots, checks the
 * paths it was given and hands a subcommand to run_git. That function first queries the git
 * configuration for programs named by the repository, then runs the real command with environment
 * entries that override them. The query has to come first and use the same directory and
 * environment, or the overrides would describe another repository. Handlers answer with compact
 * JSON, and errors travel back as Result values.
 */
#include <palavo/agent/tools/repo.h>

#include "tool_common.h"

#include <palavo/agent/tool_registry.h>
#include <palavo/agent/tools/output_guard.h>
#include <palavo/agent/tools/path_policy.h>
#include <palavo/agent/tools/process.h>
#include <palavo/base/code_points.h>
#include <palavo/base/text.h>
#include <palavo/base/utf8.h>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>

namespace palavo::agent::tools {

namespace {

using detail::Json;

// Before the subcommand, beside the runner's prefix: no hook of the
// repository runs, no automatic gc or maintenance starts in the background,
// an X.509 signature uses the system's signing program, and no submodule is
// entered on the way (a submodule's own configuration is not overridden
// below, so nothing may run git inside one).
constexpr std::array<std::string_view, 16> git_tool_options { "-c", "core.hooksPath=/dev/null", "-c", "gc.auto=0", "-c",
    "maintenance.auto=false", "-c", "gpg.x509.program=gpgsm", "-c", "status.submoduleSummary=false", "-c",
    "diff.submodule=short", "-c", "submodule.recurse=false", "-c", "fetch.recurseSubmodules=false" };
// After status and diff: a submodule's commit is compared, its working tree never looked at.
constexpr std::array<std::string_view, 2> submodule_comparing_subcommands { "status", "diff" };
// With "dirty", git still reports a submodule whose checked-out commit differs from the recorded
// one, but does not look for modified files inside it.
constexpr std::string_view submodules_unentered = "--ignore-submodules=dirty";

// A setting of the repository's own configuration that names a program,
// and what it is given instead when the user's global configuration has no
// value for it: "section.{name}.setting". git takes the first value of a
// remote's programs, so a later one cannot replace the repository's.
struct ProgramSetting {
    std::string_view section;
    std::string_view setting;
    std::string_view neutral;
    // False means that the repository's own value is reported in
    // GitProgramOverrides::unreplaceable instead of being overridden.
    bool replaceable { true };
};
// An empty command turns a filter step off. "required" has to become false along with it, because
// git treats a missing command of a required filter as an error. Entries are identified by their
// address later on, so the table must keep static storage.
constexpr std::array<ProgramSetting, 6> program_settings { {
    { "filter", "clean", "" },
    { "filter", "smudge", "" },
    { "filter", "process", "" },
    { "filter", "required", "false" },
    { "remote", "uploadpack", "", false },
    { "remote", "receivepack", "", false },
} };

// The comparison is exact, which works because git prints section and setting names in lower case,
// however they are written in the file. Null means that the setting is not one of those handled
// here.
ProgramSetting const* program_setting(std::string_view section, std::string_view setting)
{
    for (auto const& known : program_settings)
        if (known.section == section && known.setting == setting)
            return &known;
    return nullptr;
}

} // namespace

// Builds the full argument list: the submodule option goes right after the subcommand, the -c
// options go near the front. For { "diff", "--", "a" } the part from the subcommand on becomes
// diff --ignore-submodules=dirty -- a. The config query and the real command both pass through
// here, so they run under the same options.
std::vector<std::string> git_tool_arguments(std::vector<std::string> const& args)
{
    auto given = args;
    // The first argument without a leading dash counts as the subcommand. An option with a
    // separate value placed before it, such as -C dir, would make "dir" the match, so callers put
    // the subcommand first.
    auto subcommand = std::ranges::find_if(given, [](std::string const& arg) { return !arg.starts_with('-'); });
    // The option must stand before any "--", since git would read it as a path after that. The
    // insertion invalidates the iterator, which is not used again.
    if (subcommand != given.end() && std::ranges::find(submodule_comparing_subcommands, *subcommand) != submodule_comparing_subcommands.end())
        given.insert(subcommand + 1, std::string(submodules_unentered));
    auto argv = git_arguments(given);
    // The options go after the first element that git_arguments returns, so that list must not be
    // empty. They also have to precede the subcommand, because git reads -c as a configuration
    // setting only there.
    argv.insert(argv.begin() + 1, git_tool_options.begin(), git_tool_options.end());
    return argv;
}

// Finds the programs that the repository's configuration names and returns environment entries
// that replace them for one git run. The query arrives by value: the caller's directory, roots,
// environment and time limit are kept, while arguments and label are replaced on the copy. Nothing
// in the repository's files is changed.
Result<GitProgramOverrides> git_program_overrides(ForegroundRun query)
{
    // With -z and --show-scope the output is scope, NUL, key, newline, value, NUL, and so on.
    // Values may therefore contain newlines without breaking the parsing. A subsection name may
    // itself contain dots, which matters when the key is split below.
    query.args = git_tool_arguments({ "config", "--show-scope", "-z", "--get-regexp", "^(filter|remote|credential)\\." });
    query.label = "git config programs";
    auto finished = TRY(run_foreground(query));
    // Exit 1: none of these sections is configured anywhere.
    if (finished.exit && finished.exit->code && *finished.exit->code == 1)
        return GitProgramOverrides {};
    if (!finished.ok())
        return err(ErrorKind::other, "Failed to read the repository's program settings: {}", finished.output);
    GitProgramOverrides overrides;
    // An overlong list is an error and is not parsed in part: a setting missing from the list
    // would get no override, and the command would run with the repository's value.
    if (code_point_count(finished.output) >= guard_char_limit)
        return err(ErrorKind::too_large, "Refusing to run git: the repository's program settings are too long");

    // (name, setting) of the repository's own settings, and the global values.
    std::set<std::pair<std::string, ProgramSetting const*>> local;
    // A repeated key overwrites the earlier value, so the last one wins, as git itself does for
    // single-valued settings.
    std::map<std::pair<std::string, ProgramSetting const*>, std::string> global;
    // Credential helpers form one list: a repository's own entry empties it, and the global ones come back in order.
    bool local_helper = false;
    // A vector rather than a map, since helpers are tried in order and the same key may occur
    // several times.
    std::vector<std::pair<std::string, std::string>> global_helpers;
    // The fields are views into finished.output, which must stay unchanged until the loop below
    // has copied what it needs.
    std::vector<std::string_view> fields;
    std::string_view rest = finished.output;
    while (!rest.empty()) {
        auto end = rest.find('\0');
        fields.push_back(rest.substr(0, end));
        // A last field without a closing NUL is still taken, and then the loop ends.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    // Fields come in pairs of scope and entry. A lone field at the end is ignored.
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
        auto scope = fields[i];
        auto entry = fields[i + 1];
        auto newline = entry.find('\n');
        auto key = entry.substr(0, newline);
        // A key written without "=" has no newline after it and gets an empty value here.
        auto value = newline == std::string_view::npos ? std::string_view() : entry.substr(newline + 1);
        auto first = key.find('.');
        // The name lies between the first and the last dot. In remote.a.b.uploadpack these are at
        // 6 and 10, so the name is the three characters from 7 on, "a.b", and the setting starts
        // at 11.
        auto last = key.rfind('.');
        if (first == std::string_view::npos)
            continue;
        auto section = key.substr(0, first);
        auto setting = key.substr(last + 1);
        // Both scopes belong to the repository: "worktree" is the configuration of a single linked
        // working tree.
        bool repository = scope == "local" || scope == "worktree";
        // Matches credential.helper and also the form with a URL between the dots, because only
        // the first and the last part of the key are compared. The global key is kept whole, so a
        // helper meant for one URL stays limited to it.
        if (section == "credential" && setting == "helper") {
            local_helper = local_helper || repository;
            if (scope == "global")
                global_helpers.emplace_back(key, value);
            continue;
        }
        auto const* known = program_setting(section, setting);
        // A key such as filter.clean has no name between its dots. There first equals last, and
        // the length computed below would wrap around.
        if (!known || last <= first + 1)
            continue;
        std::string name(key.substr(first + 1, last - first - 1));
        if (repository && !known->replaceable)
            overrides.unreplaceable.emplace_back(key);
        else if (repository)
            local.insert({ name, known });
        else if (scope == "global")
            global[{ name, known }] = std::string(value);
    }
    std::vector<std::pair<std::string, std::string>> settings;
    // A set, so a setting that occurs in both the local and the worktree scope yields one
    // override. Global values serve only as replacements here: a setting that the repository does
    // not define gets no entry.
    for (auto const& key : local) {
        auto it = global.find(key);
        settings.emplace_back(fmt::format("{}.{}.{}", key.second->section, key.first, key.second->setting),
            it != global.end() ? it->second : std::string(key.second->neutral));
    }
    if (local_helper) {
        // An empty value clears the helpers collected so far, so this entry must come before the
        // global ones.
        settings.emplace_back("credential.helper", "");
        settings.insert(settings.end(), global_helpers.begin(), global_helpers.end());
    }
    auto& environment = overrides.environment;
    // git reads numbered pairs from 0 up to the count and ranks them above the configuration
    // files. If the repository sets filter.x.clean and the user has no global value, the result is
    // GIT_CONFIG_KEY_0=filter.x.clean, GIT_CONFIG_VALUE_0= and GIT_CONFIG_COUNT=1. Without the
    // count git would ignore the pairs, so it is added whenever there is one.
    for (std::size_t count = 0; count < settings.size(); ++count) {
        environment.push_back(fmt::format("GIT_CONFIG_KEY_{}={}", count, settings[count].first));
        environment.push_back(fmt::format("GIT_CONFIG_VALUE_{}={}", count, settings[count].second));
    }
    if (!settings.empty())
        environment.push_back(fmt::format("GIT_CONFIG_COUNT={}", settings.size()));
    return overrides;
}

namespace {

// A path given to git_diff or git_commit: absolute, or relative to the
// working directory as git reads it; an existing path, or else one that may
// be created, inside the roots.
Result<fs::path> resolve_repo_path(std::string const& path, fs::path const& cwd, std::vector<fs::path> const& roots)
{
    auto full = fs::path(path).is_absolute() ? path : (cwd / path).string();
    auto existing = validate_existing(full, roots);
    // The second attempt lets a caller name a file that is gone from the working tree, whose
    // deletion can still be shown or staged. If both checks fail, the error of the second one is
    // returned.
    auto resolved = existing ? std::move(existing) : validate_new_target(full, roots);
    if (resolved)
        TRY(refuse_protected(*resolved));
    return resolved;
}

// The directory comes from the required "cwd" field. Handlers call this before anything else that
// uses the input, so a bad directory ends the call before git starts.
Result<fs::path> working_tree(Json const& input, std::vector<fs::path> const& roots)
{
    auto cwd = TRY(detail::required_string(input, "cwd"));
    return resolve_cwd(cwd, roots);
}

std::string result_of(fs::path const& cwd, std::string output, char const* capability)
{
    return detail::compact(Json { { "cwd", cwd.string() }, { "output", std::move(output) }, { "provider", "native" },
        { "capability", capability } });
}

} // namespace

// Runs one git command and returns its output, or an error that names the command. Each call that
// gets as far as the command starts git twice, first for the configuration and then for the
// command itself. If the first run fails, the second does not take place.
Result<std::string> run_git(fs::path const& cwd, std::vector<std::string> const& args, std::vector<fs::path> const& roots,
    GitOptions const& options)
{
    auto joined = fmt::format("{}", fmt::join(args, " "));
    // Made from the caller's arguments, so messages show "git status --short --branch" without the
    // options added below.
    auto label = fmt::format("git {}", joined);
    auto argv = git_tool_arguments(args);
    auto environment = child_environment(true);
    // Pathspecs are taken literally: a path "*.cpp" means a file of that name and not a pattern.
    // This keeps the command on the path that was checked.
    environment.emplace_back("GIT_LITERAL_PATHSPECS=1");
    // A status run would otherwise take the index lock to store refreshed file data, and could get
    // in the way of a git command the user is running.
    environment.emplace_back("GIT_OPTIONAL_LOCKS=0");
    // git looks for the repository no higher than the workspace root.
    auto canonical_roots_now = canonical_roots(roots);
    // git does not look in a ceiling directory or above it. For the root /home/u/work the ceiling
    // is /home/u, so a repository in the root itself is still found. The file system root has no
    // parent to name and gets no ceiling.
    if (auto root = containing_root(cwd, canonical_roots_now); root && root->has_relative_path())
        environment.push_back(fmt::format("GIT_CEILING_DIRECTORIES={}", root->parent_path().string()));

    // The roots are moved here, so the lookup above has to be finished by now.
    ForegroundRun run { "git", std::move(argv), cwd, std::move(canonical_roots_now), std::move(environment),
        git_timeout_secs, options.second, label, options.spill_dir.empty() ? default_spill_dir() : options.spill_dir,
        options.now_ms };
    // The runner's own failures, in the tool's words.
    auto failed = [&](Error error) {
        if (error.is(ErrorKind::timeout))
            return err(ErrorKind::timeout, "{} exceeded timeout of {}s", label, git_timeout_secs);
        if (error.message().starts_with("Failed to spawn process"))
            return err(std::move(error).context(fmt::format("Failed to spawn git {}", joined)));
        auto message = fmt::format("{}: {}", label, error.message());
        return err(std::move(error).context(std::move(message)));
    };
    // The query gets a copy of this run, with the same ceiling, and so reads the configuration of
    // the repository that the command will use.
    auto overrides = git_program_overrides(run);
    if (!overrides)
        return failed(std::move(overrides.error()));
    // The git tools never reach a remote, so a remote's programs cannot run here.
    run.environment.insert(run.environment.end(), overrides->environment.begin(), overrides->environment.end());
    auto finished = run_foreground(run);
    if (!finished)
        return failed(std::move(finished.error()));
    if (finished->ok())
        return std::move(finished->output);
    // A process that ended without an exit code, for example through a signal, is shown as "None";
    // exit code 128 is shown as "Some(128)".
    auto exit = finished->exit && finished->exit->code ? fmt::format("Some({})", *finished->exit->code) : std::string("None");
    return err(ErrorKind::other, "{} failed (exit {}): {}", label, exit, finished->output);
}

Result<std::string> git_status(Json const& input, GitOptions const& options)
{
    auto roots = tools::roots();
    auto cwd = TRY(working_tree(input, roots));
    auto output = TRY(run_git(cwd, { "status", "--short", "--branch" }, roots, options));
    return result_of(cwd, std::move(output), "repo.status");
}

Result<std::string> git_diff(Json const& input, GitOptions const& options)
{
    auto roots = tools::roots();
    auto cwd = TRY(working_tree(input, roots));
    std::vector<std::string> args { "diff" };
    if (detail::true_flag(input, "staged"))
        args.emplace_back("--cached");
    if (auto path = detail::optional_string(input, "path")) {
        // Called only for its check. git receives the path as it was given and reads it relative
        // to the same directory.
        TRY(resolve_repo_path(*path, cwd, roots));
        // After "--" a path that begins with a dash cannot be read as an option.
        args.emplace_back("--");
        args.push_back(*path);
    }
    auto output = TRY(run_git(cwd, args, roots, options));
    return result_of(cwd, std::move(output), "repo.diff");
}

Result<std::string> git_log(Json const& input, GitOptions const& options)
{
    auto roots = tools::roots();
    auto cwd = TRY(working_tree(input, roots));
    auto limit = git_log_default_limit;
    // A missing limit, or one that is_unsigned_integer rejects, keeps the default without an
    // error. A limit of 0 becomes 1, and one above the maximum becomes the maximum.
    if (auto it = detail::field(input, "limit"); it != input.end() && detail::is_unsigned_integer(*it))
        limit = std::clamp<std::uint64_t>(it->get<std::uint64_t>(), 1, git_log_max_limit);
    auto output = TRY(run_git(cwd, { "log", fmt::format("-{}", limit), "--oneline", "--decorate", "--no-color" }, roots, options));
    return result_of(cwd, std::move(output), "repo.log");
}

// Without "paths" the commit takes what is already in the index. With nothing to commit, git exits
// with an error, which is returned as such.
Result<std::string> git_commit(Json const& input, GitOptions const& options)
{
    auto roots = tools::roots();
    auto cwd = TRY(working_tree(input, roots));
    auto message = TRY(detail::required_string(input, "message"));
    if (is_blank(message))
        return err(ErrorKind::invalid_argument, "commit message must not be empty");
    // Every path is checked before anything is staged: one refused path stages none.
    std::vector<std::string> staged;
    if (auto it = detail::field(input, "paths"); it != input.end() && it->is_array()) {
        for (auto const& element : *it) {
            // Elements that are not strings are skipped, while a string that fails its check ends
            // the whole call.
            if (!element.is_string())
                continue;
            auto resolved = TRY(resolve_repo_path(element.get<std::string>(), cwd, roots));
            if (!is_valid_utf8(resolved.string()))
                return err(ErrorKind::invalid_argument, "path utf-8");
            // Here the resolved path is handed to git, unlike in git_diff.
            staged.push_back(resolved.string());
        }
    }
    // One git run per path. If one fails, the paths before it remain staged and no commit is made.
    for (auto const& path : staged)
        TRY(run_git(cwd, { "add", "--", path }, roots, options));
    // The message is a single argument after -m, so newlines and a leading dash in it are kept as
    // text.
    auto output = TRY(run_git(cwd, { "commit", "-m", message }, roots, options));
    return detail::compact(Json { { "ok", true }, { "cwd", cwd.string() }, { "output", std::move(output) },
        { "provider", "native" }, { "capability", "repo.commit" } });
}

// Registers the tools one after another and stops at the first failure, which leaves the earlier
// ones registered.
Result<void> register_repo_tools(ToolRegistry& registry, GitOptions options)
{
    using Call = Result<std::string> (*)(Json const&, GitOptions const&);
    // Adapts a plain function to the registry's coroutine form. The coroutine reads call and
    // options from the closure, so the stored handler must outlive the awaitable it returned. It
    // has no co_await: git runs to its end within a single resumption.
    auto handler = [options](Call call) {
        return [call, options](Json input) -> boost::asio::awaitable<Result<std::vector<ToolResultContent>>> {
            co_return detail::items_of(call(input, options));
        };
    };
    auto policy = [](ToolRisk risk) { return ToolPolicy { .origin = ToolOrigin::native(), .requires_approval = false, .risk = risk }; };
    using detail::definition;
    using detail::property;
    TRY(registry.register_with_policy(
        definition("git_status", "Show git status for a repository under workspace roots (canonical: repo.status).",
            Json { { "cwd", property("string", "Absolute path to a git working tree") } }, { "cwd" }),
        handler(&git_status), policy(ToolRisk::ReadOnly)));
    TRY(registry.register_with_policy(
        definition("git_diff", "Show git diff for a repository (canonical: repo.diff). Optional path filter.",
            Json { { "cwd", property("string") }, { "path", property("string", "Optional path filter") },
                { "staged", property("boolean", "When true, show staged diff only") } },
            { "cwd" }),
        handler(&git_diff), policy(ToolRisk::ReadOnly)));
    TRY(registry.register_with_policy(
        definition("git_log", "Show recent git log (canonical: repo.log). Bounded to 20 commits by default.",
            Json { { "cwd", property("string") }, { "limit", property("integer", "Max commits (1-50, default 20)") } },
            { "cwd" }),
        handler(&git_log), policy(ToolRisk::ReadOnly)));
    TRY(registry.register_with_policy(
        definition("git_commit",
            "Stage optional paths and create a git commit (canonical: repo.commit). Requires approval. Does not push.",
            Json { { "cwd", property("string") }, { "message", property("string") },
                { "paths",
                    Json { { "type", "array" }, { "items", property("string") },
                        { "description", "Optional paths to stage before commit" } } } },
            { "cwd", "message" }),
        handler(&git_commit), policy(ToolRisk::Mutating)));
    return {};
}

} // namespace palavo::agent::tools
