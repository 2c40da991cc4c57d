#include <palavo/agent/tools/terminal_policy.h>

#include <palavo/agent/secret_paths.h>
#include <palavo/agent/tools/path_policy.h>
#include <palavo/base/text.h>
#include <palavo/base/utf8.h>
#include <palavo/util/rooted.h>

#include <fmt/format.h>

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <span>

namespace palavo::agent::tools {

namespace {

// Compared with the last path component of every token, also with a version
// suffix (python3.12, bash-5, perl5).
constexpr std::array<std::string_view, 54> blocked_programs { "sudo", "su", "shutdown", "reboot", "halt", "poweroff",
    "diskutil", "fdisk", "mkfs", "dscl", "sysadminctl", "security", "profiles", "mount", "umount", "gpt", "newfs",
    "shred", "chown", "chgrp", "chmod", "launchctl", "nvram", "csrutil", "installer", "systemsetup", "osascript", "kill",
    "killall", "pkill", "eval", "bash", "sh", "zsh", "dash", "ksh", "csh", "tcsh", "fish", "python", "python3", "perl",
    "ruby", "node", "deno", "bun", "php", "expect", "env", "xargs", "nohup", "exec", "source", "open" };

constexpr auto blocked_in_order = [] {
    auto sorted = blocked_programs;
    std::ranges::sort(sorted);
    return sorted;
}();

// Searched in the whole lowered command line.
constexpr std::array<std::string_view, 8> protected_substrings { "/library/keychains", "/login.keychain", "/safari/",
    "/chrome/", "/chromium/", "/firefox/", "alloweddirectories", "blockedcommands" };

constexpr std::array<std::string_view, 8> git_global_options { "--no-pager", "--no-optional-locks",
    "--no-replace-objects", "--literal-pathspecs", "--glob-pathspecs", "--noglob-pathspecs", "--icase-pathspecs",
    "--version" };

constexpr std::array<std::string_view, 66> git_subcommands { "add", "am", "annotate", "apply", "archive", "blame",
    "branch", "cat-file", "check-attr", "check-ignore", "checkout", "cherry", "cherry-pick", "clean", "clone", "commit",
    "config", "count-objects", "describe", "diff", "diff-files", "diff-index", "diff-tree", "fetch", "for-each-ref",
    "format-patch", "fsck", "gc", "grep", "init", "log", "ls-files", "ls-remote", "ls-tree", "merge", "merge-base", "mv",
    "name-rev", "notes", "pull", "push", "range-diff", "rebase", "reflog", "remote", "reset", "restore", "rev-list",
    "rev-parse", "revert", "rm", "shortlog", "show", "show-branch", "show-ref", "sparse-checkout", "stash", "status",
    "switch", "symbolic-ref", "tag", "verify-commit", "verify-tag", "version", "whatchanged", "worktree" };

// A long option is blocked when one of these starts with its name, so that
// git's own abbreviations (--upload, --conf, --ext) are caught too.
constexpr std::array<std::string_view, 11> git_blocked_long_options { "upload-pack", "receive-pack", "exec",
    "open-files-in-pager", "ext-diff", "config", "config-env", "show-signature", "textconv", "filters", "template" };

struct ForbiddenShortOptions {
    std::string_view subcommand;
    std::string_view characters;
};
// Short options that run a program or set configuration, per subcommand.
constexpr std::array<ForbiddenShortOptions, 3> git_forbidden_short_options { {
    { "clone", "uc" },
    { "grep", "O" },
    { "rebase", "x" },
} };

constexpr std::array<std::string_view, 6> git_config_read_options { "--get", "--get-all", "--get-regexp",
    "--get-urlmatch", "--list", "-l" };
constexpr std::array<std::string_view, 6> git_config_write_options { "--add", "--unset", "--unset-all",
    "--replace-all", "--edit", "-e" };

constexpr std::string_view shell_operators = "|;&<>()$`";
constexpr std::string_view version_suffix_characters = "-.0123456789";

constexpr std::string_view protected_message = "Command targets protected credentials, profiles, or policy settings";

// Programs whose whole job is to start another program, or whose own
// language can run a command (awk's system(), sed's "e", make's recipes);
// compared like blocked_programs.
constexpr std::array<std::string_view, 22> program_runners { "sed", "gsed", "awk", "gawk", "mawk", "nawk", "nice",
    "timeout", "setsid", "stdbuf", "ionice", "chrt", "taskset", "flock", "watch", "script", "time", "strace", "ltrace",
    "busybox", "unbuffer", "parallel" };
// Options that make a program run a command of the caller's choosing.
struct RunnerOptions {
    std::string_view program;
    std::array<std::string_view, 6> prefixes;
};
constexpr std::array<RunnerOptions, 3> runner_options { {
    { "find", { "-exec", "-execdir", "-ok", "-okdir" } },
    { "tar", { "--to-command", "--use-compress-program", "--checkpoint-action", "--info-script", "--new-volume-script", "-I" } },
    { "rsync", { "-e", "--rsh", "--rsync-path" } },
} };

bool listed(auto const& table, std::string_view value) { return std::ranges::find(table, value) != table.end(); }

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The last path component; a token without one ("..", "/") stands for itself.
std::string_view last_component(std::string_view token)
{
    auto rest = token;
    for (;;) {
        if (rest.size() > 1 && rest.ends_with('/'))
            rest.remove_suffix(1);
        else if (rest.size() > 2 && rest.ends_with("/."))
            rest.remove_suffix(2);
        else
            break;
    }
    auto slash = rest.rfind('/');
    auto name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        return token;
    return name;
}


// The segment in double quotes with control characters, quotes and
// backslashes escaped, as a developer would read it in a message.
std::string debug_quoted(std::string_view text)
{
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80
            && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[++i]));
        } else {
            out += char(c);
        }
    }
    out += '"';
    return out;
}

std::vector<std::string> tokens_of(std::string_view command)
{
    std::vector<std::string> tokens;
    for (auto word : split_ascii_whitespace(command)) {
        auto token = unquote_token(word);
        if (!token.empty())
            tokens.push_back(std::move(token));
    }
    return tokens;
}

std::string_view option_value(std::string_view token)
{
    auto eq = token.find('=');
    return eq == std::string_view::npos ? token : token.substr(eq + 1);
}

// What every path argument of one command is checked against, resolved once.
struct PathContext {
    fs::path const& cwd;
    std::vector<fs::path> roots; // canonical
    ProtectedPaths protected_paths;
    // The cwd was resolved by this call: its folders need not be read again.
    bool cwd_resolved_here = false;
    // The cwd's status as this call took it.
    struct stat cwd_status {};
    // Plain names met (views of the tokens), files of the cwd: judged once all
    // are known (check_plain_names).
    std::vector<std::string_view> plain_names {};
};

// A lexically normal absolute path ("/" and names, no ".", ".." or repeated
// "/"), resolved as realpath resolves it but walked only from the deepest
// folder it shares with `base`, a folder this call has just resolved. A link
// or anything else but a name that is there hands the whole path to realpath.
// `status` receives what the walk saw at the path's last name, when it walked one.
Result<fs::path> resolve_from(std::string const& path, std::string const& base, std::optional<struct stat>& status)
{
    // The shared folder ends where base and path stop agreeing on a whole component.
    std::size_t shared = 0;
    for (std::size_t at = 1; base.size() > 1 && at <= base.size();) {
        auto end = std::min(base.find('/', at), base.size());
        auto length = end - at;
        if (path.size() < end || path.compare(at, length, base, at, length) != 0
            || (path.size() > end && path[end] != '/'))
            break;
        shared = end;
        at = end + 1;
    }
    std::string walked = path.substr(0, shared);
    for (std::size_t at = shared + 1; at <= path.size() && shared < path.size();) {
        auto end = std::min(path.find('/', at), path.size());
        walked.push_back('/');
        walked.append(path, at, end - at);
        // Only "there, and not a link" is taken here; a link, a missing name,
        // a file with more below it or a folder it may not read goes to realpath.
        struct stat st {};
        if (::lstat(walked.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
            return util::safe_canonicalize(path);
        if (end == path.size())
            status = st;
        at = end + 1;
    }
    return fs::path(path);
}

bool under_roots(fs::path const& canonical, std::vector<fs::path> const& roots)
{
    return std::ranges::any_of(roots, [&](fs::path const& root) { return util::path_starts_with(canonical, root); });
}

// One argument as a path: protected locations first, then the roots. An
// existing path must resolve inside a root; a missing one must be a new
// target whose existing part does.
Result<void> check_path_value(std::string_view token, PathContext& context)
{
    auto path = TRY(sanitize_command_path_token(token, context.cwd));
    auto value = option_value(token);
    if (!path) {
        // A bare name ("id_rsa", "mcp.json") is a file in the working directory.
        if (!value.empty() && is_secret_path(value))
            return err(ErrorKind::permission_denied, "{}", protected_message);
        if (!value.empty())
            context.plain_names.push_back(value);
        return {};
    }
    if (is_secret_path(*path))
        return err(ErrorKind::permission_denied, "{}", protected_message);
    std::optional<struct stat> status;
    auto resolved = context.cwd_resolved_here ? resolve_from(*path, context.cwd.native(), status) : util::safe_canonicalize(*path);
    auto tested = resolved ? *resolved : util::normalize_lexically(*path);
    if (context.protected_paths.contains_resolved(tested))
        return err(ErrorKind::permission_denied, "{}", protected_message);
    // The same file under another name (a hard link) is as guarded as its own name.
    if (resolved && !status && ::stat(resolved->c_str(), &status.emplace()) != 0)
        status.reset();
    if (status && context.protected_paths.is_guarded_file(*status))
        return err(ErrorKind::permission_denied, "{}", protected_message);
    if (resolved ? under_roots(*resolved, context.roots) : bool(validate_new_target(*path, context.roots)))
        return {};
    return err(ErrorKind::permission_denied, "Command references a path outside configured workspace roots: {}", value);
}

// A token and, for a short option with its value attached ("-C/tmp",
// "-o../x"), that value too: many programs read it as a path.
Result<void> check_argument(std::string_view token, PathContext& context)
{
    TRY(check_path_value(token, context));
    if (token.size() > 2 && token[0] == '-' && token[1] != '-')
        TRY(check_path_value(token.substr(2), context));
    return {};
}

// A plain name that is a link in the cwd leads where the link does, and one
// that is a file there may be a guarded file's other name, as "./name" would:
// judged so. The cwd's entries are looked up once for all names.
Result<void> check_plain_names(PathContext& context)
{
    auto names = std::move(context.plain_names);
    if (names.empty())
        return {};
    auto kinds = entries_in(context.cwd, context.cwd_status, names);
    for (std::size_t i = 0; i < names.size(); ++i)
        if (kinds[i] != EntryKind::other)
            TRY(check_path_value(fmt::format("./{}", names[i]), context));
    return {};
}

Result<void> check_git(std::vector<std::string> const& tokens, std::size_t after_git)
{
    auto i = after_git;
    for (; i < tokens.size() && tokens[i].starts_with('-'); ++i)
        if (!listed(git_global_options, tokens[i]))
            return err(ErrorKind::permission_denied, "Git option is blocked by Palavo terminal policy: {}", tokens[i]);
    if (i == tokens.size())
        return {};
    auto const& subcommand = tokens[i];
    if (!listed(git_subcommands, subcommand))
        return err(ErrorKind::permission_denied, "Git subcommand is not admitted by Palavo terminal policy: {}", subcommand);
    std::string_view forbidden;
    for (auto const& row : git_forbidden_short_options)
        if (row.subcommand == subcommand)
            forbidden = row.characters;
    for (auto j = i + 1; j < tokens.size() && tokens[j] != "--"; ++j) {
        std::string_view token = tokens[j];
        bool blocked = false;
        if (token.starts_with("--")) {
            auto name = ascii_lower(token.substr(2, token.find('=') == std::string_view::npos ? std::string_view::npos
                                                                                              : token.find('=') - 2));
            blocked = std::ranges::any_of(git_blocked_long_options, [&](auto entry) { return entry.starts_with(name); });
        } else if (token.starts_with('-')) {
            blocked = token.substr(1).find_first_of(forbidden) != std::string_view::npos;
        }
        if (blocked)
            return err(ErrorKind::permission_denied, "Git option is blocked by Palavo terminal policy: {}", token);
    }
    if (subcommand == "config") {
        auto rest = std::span(tokens).subspan(i + 1);
        bool writes = std::ranges::any_of(rest, [](auto const& t) { return listed(git_config_write_options, t); });
        bool reads = std::ranges::any_of(rest, [](auto const& t) { return listed(git_config_read_options, t); });
        if (writes || !reads)
            return err(ErrorKind::permission_denied, "Git config changes are blocked by Palavo terminal policy");
    }
    return {};
}

Result<fs::path> working_directory(std::string_view cwd, std::vector<fs::path> const& canonical, struct stat& status)
{
    auto directory = TRY(validate_working_directory(cwd, canonical));
    if (::stat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return err(ErrorKind::invalid_argument, "Terminal cwd is not a directory: {}", directory.string());
    return directory;
}

} // namespace

bool is_blocked_program(std::string_view name)
{
    // Every token is looked up: it meets only the entries of its first letter.
    if (name.empty())
        return false;
    auto entry = std::ranges::lower_bound(blocked_in_order, name.substr(0, 1));
    for (; entry != blocked_in_order.end() && entry->front() == name.front(); ++entry)
        if (names_program(name, *entry))
            return true;
    return false;
}

bool is_git_program(std::string_view token) { return iequals_ascii(last_component(token), "git"); }

bool names_program(std::string_view name, std::string_view entry)
{
    // Every token meets every entry: most differ in their first letter.
    if (name.empty() || entry.empty() || name.front() != entry.front() || !name.starts_with(entry))
        return false;
    return name.substr(entry.size()).find_first_not_of(version_suffix_characters) == std::string_view::npos;
}

bool runs_other_programs(std::string_view program, std::vector<std::string> const& args)
{
    auto name = ascii_lower(last_component(program));
    if (std::ranges::any_of(program_runners, [&](std::string_view entry) { return names_program(name, entry); }))
        return true;
    for (auto const& runner : runner_options) {
        if (!names_program(name, runner.program))
            continue;
        for (auto const& arg : args)
            for (auto prefix : runner.prefixes)
                if (!prefix.empty() && arg.starts_with(prefix))
                    return true;
    }
    return false;
}

std::string unquote_token(std::string_view piece)
{
    std::string out;
    out.reserve(piece.size());
    for (char c : piece)
        if (c != '"' && c != '\'' && c != '\\')
            out += c;
    return out;
}

Result<std::optional<std::string>> sanitize_command_path_token(std::string_view token, fs::path const& cwd)
{
    auto value = option_value(token);
    if (value.empty())
        return std::nullopt;
    if (!is_valid_utf8(value) || has_control_character(value))
        return err(ErrorKind::invalid_argument, "Path token contains invalid control characters");
    std::string base;
    std::string_view rest = value;
    if (value.starts_with('/')) {
        base = "/";
    } else if (value == "~" || value.starts_with("~/")) {
        base = TRY(home_dir_string());
        rest = value.size() > 2 ? value.substr(2) : std::string_view {};
    } else if (value.find('/') != std::string_view::npos || value.starts_with('.')) {
        base = cwd.string();
    } else {
        return std::nullopt;
    }

    std::vector<std::string> segments;
    auto split = [](std::string_view text, auto&& each) -> Result<void> {
        std::size_t at = 0;
        while (at <= text.size()) {
            auto slash = text.find('/', at);
            auto piece = text.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
            if (!piece.empty() && piece != ".")
                TRY(each(piece));
            if (slash == std::string_view::npos)
                break;
            at = slash + 1;
        }
        return {};
    };
    TRY(split(base, [&](std::string_view piece) -> Result<void> {
        segments.emplace_back(piece);
        return {};
    }));
    // The cwd's own folders are resolved already; a name of the token (or of
    // HOME) may be a link, and ".." after it leaves the link's target.
    auto resolved_folders = base == cwd.native() ? segments.size() : 0;
    TRY(split(rest, [&](std::string_view piece) -> Result<void> {
        if (piece == "..") {
            if (segments.empty())
                return err(ErrorKind::permission_denied, "Path token escapes above the filesystem root");
            struct stat st {};
            if (segments.size() > resolved_folders && ::lstat(normalize_absolute_stack(segments).c_str(), &st) == 0
                && S_ISLNK(st.st_mode))
                return err(ErrorKind::permission_denied, "Path token steps back out of a link with '..': {}", value);
            segments.pop_back();
            resolved_folders = std::min(resolved_folders, segments.size());
            return {};
        }
        if (piece.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos || has_control_character(piece))
            return err(ErrorKind::invalid_argument, "Path token contains an invalid component: {}", debug_quoted(piece));
        segments.emplace_back(piece);
        return {};
    }));
    return normalize_absolute_stack(segments);
}

Result<fs::path> validate_terminal(std::string_view command, std::string_view cwd, std::vector<fs::path> const& roots)
{
    // The roots are resolved once for the working directory and every path argument.
    auto canonical = canonical_roots(roots);
    struct stat cwd_status {};
    auto directory = TRY(working_directory(cwd, canonical, cwd_status));

    if (command.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos)
        return err(ErrorKind::invalid_argument, "Terminal command must be a single command line");
    if (!is_valid_utf8(command))
        return err(ErrorKind::invalid_argument, "Terminal command is not valid UTF-8");
    if (command.find_first_of(shell_operators) != std::string_view::npos)
        return err(ErrorKind::permission_denied,
            "Shell control and expansion operators (| ; & < > ( ) $ `) are blocked by Palavo terminal policy");

    auto tokens = tokens_of(command);
    if (tokens.empty())
        return err(ErrorKind::invalid_argument, "Terminal command is empty");
    std::vector<std::string> lowered;
    lowered.reserve(tokens.size());
    for (auto const& token : tokens)
        lowered.push_back(ascii_lower(token));

    auto program = last_component(lowered.front());
    for (auto const& token : lowered)
        if (is_blocked_program(last_component(token)))
            return err(ErrorKind::permission_denied, "Command is blocked by Palavo terminal policy: {}", program);

    std::string joined;
    for (auto const& token : lowered) {
        if (!joined.empty())
            joined += ' ';
        joined += token;
    }
    // memmem, not find: find stops at every match of an entry's first letter.
    for (auto entry : protected_substrings)
        if (::memmem(joined.data(), joined.size(), entry.data(), entry.size()))
            return err(ErrorKind::permission_denied, "{}", protected_message);

    auto any_lowered = [&](auto&& test) { return std::ranges::any_of(lowered, test); };
    if (program == "dd" && any_lowered([](std::string const& t) { return t.starts_with("of=/dev/"); }))
        return err(ErrorKind::permission_denied, "Raw disk writes are blocked by Palavo terminal policy");
    if (program == "rm" && any_lowered([](std::string const& t) {
            return t == "--recursive"
                || (t.starts_with('-') && t.find('r') != std::string::npos && t.find('f') != std::string::npos);
        }))
        return err(ErrorKind::permission_denied, "Forced recursive deletion is blocked by Palavo terminal policy");
    if (program == "git") {
        bool hard_reset = false;
        for (std::size_t i = 0; i + 1 < lowered.size(); ++i)
            hard_reset = hard_reset || (lowered[i] == "reset" && lowered[i + 1] == "--hard");
        bool forced_clean = any_lowered([](std::string const& t) { return t == "clean"; })
            && any_lowered([](std::string const& t) { return t.starts_with('-') && t.find('f') != std::string::npos; });
        if (hard_reset || forced_clean)
            return err(ErrorKind::permission_denied, "Destructive Git cleanup is blocked by Palavo terminal policy");
    }

    auto git = std::ranges::find_if(tokens, [](std::string const& t) { return is_git_program(t); });
    if (git != tokens.end())
        TRY(check_git(tokens, std::size_t(git - tokens.begin()) + 1));

    // Paths keep their case: on a case-sensitive file system "/W" and "/w" differ.
    PathContext context { directory, std::move(canonical), {}, true, cwd_status };
    for (std::size_t i = 1; i < tokens.size(); ++i)
        TRY(check_argument(tokens[i], context));
    TRY(check_plain_names(context));
    return directory;
}

Result<void> validate_whole_arguments(std::vector<std::string> const& args, fs::path const& cwd,
    std::vector<fs::path> const& roots)
{
    PathContext context { cwd, canonical_roots(roots), {} };
    if (::stat(cwd.c_str(), &context.cwd_status) != 0)
        context.cwd_status = {};
    std::vector<std::string> wholes; // the names' storage, never reallocated
    wholes.reserve(args.size());
    for (auto const& arg : args) {
        if (std::ranges::none_of(arg, is_ascii_space))
            continue;
        TRY(check_argument(wholes.emplace_back(unquote_token(arg)), context));
    }
    return check_plain_names(context);
}

} // namespace palavo::agent::tools
