/*
 * Runs programs from an argument vector, without a shell, inside configured workspace roots, and
 * offers this as agent tools. A request passes through path, policy and name checks, then
 * spawn_child starts the program under a reaper process. Foreground runs capture output through
 * pipes into files until exit or a deadline; background runs discard output and are kept in a
 * mutex-guarded table keyed by pid, where later calls observe or stop them. Project builds and
 * tests pick a cargo or make command and go through the same run path. Previews repeat the checks
 * and start nothing.
 */
#include <palavo/agent/tools/process.h>

#include "tool_common.h"

#include <palavo/agent/redaction.h>
#include <palavo/agent/tool_registry.h>
#include <palavo/agent/tools/output_guard.h>
#include <palavo/agent/tools/path_policy.h>
#include <palavo/agent/tools/repo.h>
#include <palavo/agent/tools/terminal_policy.h>
#include <palavo/base/child.h>
#include <palavo/base/env.h>
#include <palavo/base/fs.h>
#include <palavo/base/text.h>
#include <palavo/base/utf8.h>
#include <palavo/util/rooted.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

namespace palavo::agent::tools {

namespace {

using detail::compact;
using detail::definition;
using detail::field;
using detail::is_unsigned_integer;
using detail::items_of;
using detail::property;
using detail::required_string;
using Json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

// Copied from this process's environment when set to valid text; nothing else passes.
constexpr std::array<std::string_view, 20> passed_environment { "PATH", "HOME", "USER", "LOGNAME", "LANG", "LC_ALL",
    "LC_CTYPE", "LC_MESSAGES", "TERM", "TMPDIR", "TMP", "TEMP", "SHELL", "CARGO_HOME", "RUSTUP_HOME", "CARGO_TARGET_DIR",
    "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR" };
// git never reads the system configuration, never prompts, never pages.
constexpr std::array<std::string_view, 3> git_environment { "GIT_CONFIG_NOSYSTEM=1", "GIT_TERMINAL_PROMPT=0",
    "GIT_PAGER=cat" };
// Before the caller's git arguments: no pager, and no configured program
// (fsmonitor, ssh, askpass, editors, signing, ext transport) runs.
constexpr std::array<std::string_view, 19> git_prefix { "--no-pager", "-c", "core.fsmonitor=false", "-c",
    "core.sshCommand=ssh", "-c", "core.askPass=", "-c", "core.editor=true", "-c", "sequence.editor=true", "-c",
    "gpg.program=gpg", "-c", "gpg.ssh.program=ssh-keygen", "-c", "log.showSignature=false", "-c",
    "protocol.ext.allow=never" };
// Subcommands that could run an external diff or text conversion driver.
constexpr std::array<std::string_view, 8> git_diff_subcommands { "diff", "log", "show", "diff-tree", "diff-files",
    "diff-index", "whatchanged", "format-patch" };
// The explicit length is needed because the set begins with NUL: a view built from the bare
// pointer would stop there and be empty. A space is in the set too, so a program given as "ls -l"
// is refused instead of being split.
constexpr std::string_view program_forbidden { "\0\n\r|;&<>()$` ", 14 };

constexpr int default_timeout_secs = 60;
// Unsigned 64-bit, like the JSON value it bounds, so that the clamp happens before the value is
// narrowed to int. Project builds and tests ask for this full limit.
constexpr std::uint64_t max_timeout_secs = 300;
constexpr std::size_t read_chunk = 64 * 1024;
// Reads per readiness before the deadline and the other stream are looked at again.
constexpr int reads_per_wakeup = 16;

// Through the system call: glibc's <sys/pidfd.h> of this release lacks C++ linkage.
int pidfd_open_for(pid_t pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }

// A missing or non-array "args" gives an empty list, and elements that are not strings are
// dropped: ["a", 3, "b"] becomes "a", "b".
std::vector<std::string> string_args(Json const& input)
{
    std::vector<std::string> args;
    auto it = field(input, "args");
    if (it != input.end() && it->is_array())
        for (auto const& element : *it)
            if (element.is_string())
                args.push_back(element.get<std::string>());
    return args;
}

// The range is checked on the 64-bit value before narrowing: 4294967296 is refused, where a plain
// cast would turn it into 0.
Result<std::uint32_t> required_pid(Json const& input)
{
    auto it = field(input, "pid");
    if (it == input.end() || !is_unsigned_integer(*it))
        return err(ErrorKind::invalid_argument, "Missing required integer field 'pid'");
    auto value = it->get<std::uint64_t>();
    if (value > std::numeric_limits<std::uint32_t>::max())
        return err(ErrorKind::invalid_argument, "pid out of range");
    return std::uint32_t(value);
}

// Absent or of another type means the default of 60 seconds. Otherwise the value is forced into 1
// to 300: 0 becomes 1 and 900 becomes 300, with no error to the caller.
int timeout_secs(Json const& input)
{
    auto it = field(input, "timeout_secs");
    if (it == input.end() || !is_unsigned_integer(*it))
        return default_timeout_secs;
    return int(std::clamp<std::uint64_t>(it->get<std::uint64_t>(), 1, max_timeout_secs));
}

// Only a JSON true counts; 1 or "true" leaves the run in the foreground.
bool background_flag(Json const& input)
{
    auto it = field(input, "background");
    return it != input.end() && it->is_boolean() && it->get<bool>();
}

// The program as it is started: "/"-separated, no "..", no control characters.
Result<std::string> normalize_program(std::string_view program)
{
    // Empty and "." segments are dropped, so "./bin//tool" becomes "bin/tool". The leading "./" is
    // lost in this, which is why resolve_executable also takes the text as it was given.
    if (program.empty())
        return err(ErrorKind::invalid_argument, "program must not be empty");
    if (program.find_first_of(program_forbidden) != std::string_view::npos)
        return err(ErrorKind::invalid_argument, "program contains forbidden characters");
    if (program.find('\\') != std::string_view::npos)
        return err(ErrorKind::invalid_argument, "program path must use '/' separators");
    bool absolute = program.starts_with('/');
    std::vector<std::string_view> segments;
    std::size_t at = 0;
    // The bound includes the size itself, so a trailing slash yields one last empty piece: for
    // "bin/" the position reaches 4, substr(4) is empty and the loop ends.
    while (at <= program.size()) {
        auto slash = program.find('/', at);
        auto piece = program.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
        if (piece == "..")
            return err(ErrorKind::invalid_argument, "program path may not contain '..' components");
        if (!piece.empty() && piece != ".") {
            if (has_control_character(piece) || !is_valid_utf8(piece))
                return err(ErrorKind::invalid_argument, "program segment contains control characters");
            segments.push_back(piece);
        }
        if (slash == std::string_view::npos)
            break;
        at = slash + 1;
    }
    // The root slash goes in first and separators are added from the second segment on, so
    // "/usr/bin" does not come out as "//usr/bin".
    std::string resolved = absolute ? "/" : "";
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0)
            resolved += '/';
        resolved += segments[i];
    }
    // Reached by "." or "./", which leave no segment. A lone "/" is kept as "/" and passes here.
    if (resolved.empty())
        return err(ErrorKind::invalid_argument, "program resolved empty");
    return resolved;
}

// Builds the null-terminated pointer array that exec-style calls expect. The pointers borrow the
// strings' own storage, so the vector must outlive the result and must not be changed meanwhile.
std::vector<char*> pointers_of(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (auto& text : strings)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// A name without "/" is looked up in the child's PATH (its absolute entries
// only: an empty or relative entry would name the agent's working directory).
Result<std::string> executable_path(std::string const& program, std::vector<std::string> const& environment)
{
    if (program.find('/') != std::string::npos)
        return program;
    // A view into the environment's own string, valid because the environment is only read here.
    // If several PATH entries are present, the last one is used.
    std::string_view entries;
    for (auto const& entry : environment)
        if (entry.starts_with("PATH="))
            entries = std::string_view(entry).substr(5);
    // The error reported when nothing runnable turns up. A regular file without execute permission
    // changes it to EACCES but does not stop the search, so a later folder can still supply the
    // program.
    int last_error = ENOENT;
    std::size_t at = 0;
    while (!entries.empty() && at <= entries.size()) {
        auto colon = entries.find(':', at);
        auto dir = entries.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at);
        if (dir.starts_with('/')) {
            auto candidate = fmt::format("{}/{}", dir, program);
            struct stat st {};
            // stat follows links, so a link to a regular file qualifies, while a folder of the
            // same name is passed over.
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                if (::access(candidate.c_str(), X_OK) == 0)
                    return candidate;
                last_error = EACCES;
            }
        }
        if (colon == std::string_view::npos)
            break;
        at = colon + 1;
    }
    return errno_error(program, last_error);
}

// The file a program names, found once so that what the gate checks is
// what the child runs: an absolute program as it is, one with a folder in it
// (given as "./tool" or "bin/tool") beneath the tool's working directory, a
// bare name through the child's PATH.
Result<std::string> resolve_executable(std::string_view given, std::string const& resolved, fs::path const& cwd,
    std::vector<std::string> const& environment)
{
    // The order matters: normalising turns "./tool" into "tool", which looks like a bare name, so
    // the second test reads the given text. With cwd /w, "./tool" gives /w/tool, while "tool" is
    // searched for in PATH.
    if (resolved.starts_with('/'))
        return resolved;
    if (given.find('/') != std::string_view::npos)
        return (cwd / resolved).string();
    return executable_path(resolved, environment);
}

// A spawn failure with its cause in the message the tool reports.
Error spawn_failure(std::string_view what, Error const& cause)
{
    // Kind and system error number are carried over, so callers can still tell a missing file from
    // a refused one after the message has been extended.
    return Error(fmt::format("{}: {}", what, cause.to_string()), cause.kind(), cause.os_error());
}

// A program reached through a link (a checkout's "./tool" pointing at a
// shell) is judged by what it runs, not by the name it was called by.
Result<void> refuse_blocked_target(std::string const& executable, std::string const& program, fs::path const& cwd)
{
    // The link target's file name is what gets tested, in lower case, but the message names the
    // program as it was requested. A path that cannot be resolved is not refused here, so success
    // means only that no blocked name was found.
    fs::path path = executable;
    if (path.is_relative())
        path = cwd / path;
    std::error_code ec;
    auto target = fs::canonical(path, ec);
    if (ec || !is_blocked_program(ascii_lower(target.filename().string())))
        return {};
    auto name = fs::path(program).filename().string();
    return err(ErrorKind::permission_denied, "Command is blocked by Palavo terminal policy: {}", ascii_lower(name));
}

// The working directory opened beneath its root, so that the child starts in
// the folder that was checked even if a link is swapped in after the check.
Result<UniqueFd> open_working_directory(fs::path const& canonical, std::vector<fs::path> const& roots)
{
    auto root = containing_root(canonical, roots);
    if (!root)
        return err(ErrorKind::permission_denied, "Path is outside configured agent workspace roots: {}", canonical.string());
    auto root_fd = TRY(util::open_root_dir(*root));
    // With root /w and folder /w/a/b this is "a/b", which is then opened relative to the root's
    // descriptor instead of looking up the absolute path again. The descriptor returned stays
    // usable after root_fd closes.
    auto relative = canonical.lexically_relative(*root);
    if (relative.empty())
        relative = ".";
    return util::open_beneath(root_fd.get(), relative, O_RDONLY | O_DIRECTORY);
}

struct Child {
    // The reaper the program runs beneath: its end is the end of the program and every descendant.
    pid_t pid { 0 };
    // Refers to the process itself rather than to a number. It becomes readable in poll when the
    // reaper ends and is what reap waits on, while kill_child_tree goes by pid.
    UniqueFd pidfd;
};

// Starts the program beneath a reaper that owns every descendant, in a
// process group of its own, with exactly the three standard descriptors given.
Result<Child> spawn_child(std::string const& executable, std::vector<std::string> argv,
    std::vector<std::string> environment, int directory_fd, int in_fd, int out_fd, int err_fd)
{
    // Standard input, output and error are mapped to 0, 1 and 2, and the child starts in the
    // folder behind directory_fd. A failed hand-over is reported before anything has been started.
    ChildFileActions actions({ { in_fd, 0 }, { out_fd, 1 }, { err_fd, 2 } }, directory_fd);
    if (auto const* error = actions.handover_error())
        return err(*error);
    ChildSpawnAttributes attributes(ProcessGroup::own);
    // argv and environment are this function's own copies because these arrays point into them;
    // both have to stay alive until the spawn call has returned.
    auto argv_pointers = pointers_of(argv);
    auto env_pointers = pointers_of(environment);
    auto pid = TRY(spawn_child_tree(executable.c_str(), actions.get(), attributes.get(), argv_pointers.data(),
        env_pointers.data()));
    int pidfd = pidfd_open_for(pid);
    // The program is already running at this point, so it is killed and reaped before the error
    // goes back. errno is saved first because those calls may overwrite it.
    if (pidfd < 0) {
        int error = errno;
        kill_child_tree(pid);
        reap_child(pid);
        return errno_error("pidfd_open", error);
    }
    return Child { pid, UniqueFd(pidfd) };
}

// Reaps the child when it has ended (or, with `block`, once it ends).
Result<std::optional<ProcessExit>> reap(int pidfd, bool block)
{
    // Gives an error, an empty optional while the child still runs, or its exit. A successful wait
    // consumes the exit status, so callers must keep the result: waiting again on the same child
    // fails.
    siginfo_t info {};
    int rc;
    do {
        // With WNOHANG, waitid also returns 0 when nothing has ended. A si_pid still at zero is
        // what tells that case apart, so it is cleared before each attempt.
        info.si_pid = 0;
        rc = ::waitid(static_cast<idtype_t>(P_PIDFD), id_t(pidfd), &info, WEXITED | (block ? 0 : WNOHANG));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0)
        return errno_error("waitid", errno);
    if (info.si_pid == 0)
        return std::optional<ProcessExit> {};
    if (info.si_code == CLD_EXITED)
        return std::optional<ProcessExit>(ProcessExit { info.si_status });
    // Ended by a signal: there is an exit but no code.
    return std::optional<ProcessExit>(ProcessExit {});
}

// The program and everything below it; its reaper ends right after. Only
// while the reaper is not yet reaped, so that its id names it and no other.
void kill_tree(Child const& child) { kill_child_tree(child.pid); }

// Null covers both a program ended by a signal and an exit that could not be determined. The test
// is for the presence of a code, so code 0 is still reported as 0.
Json exit_code_json(std::optional<ProcessExit> const& exit)
{
    if (exit && exit->code)
        return *exit->code;
    return nullptr;
}

// One output channel of a foreground run. An empty pipe member means the channel has ended, and
// the main loop relies on that to know when to stop.
struct Stream {
    UniqueFd pipe;
    // Borrowed: the capture file belongs to run_foreground, which uses it again after the pipes
    // are finished.
    int file { -1 };
    std::uint64_t bytes { 0 };
};

// "more" leaves the pipe open, either because it is empty for now or because the allowed reads are
// used up. "drained" means it has been closed. The other two make the whole run fail.
enum class ReadOutcome { more, drained, over_limit, failed };

// Moves what the pipe holds into the stream's file, a bounded number of reads.
ReadOutcome read_some(Stream& stream, std::vector<char>& buffer, std::uint64_t limit, int reads)
{
    for (int i = 0; i < reads; ++i) {
        auto got = ::read(stream.pipe.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        // Depends on the non-blocking flag set by run_foreground; without it, read would wait here
        // and the deadline would not be looked at.
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return ReadOutcome::more;
        if (got <= 0) {
            // End of the pipe; a read error ends it too, with what came so far.
            stream.pipe.reset();
            return ReadOutcome::drained;
        }
        // Counted before writing, so the chunk that crosses the limit is not stored. With a limit
        // of 100000 and two full reads of 65536 bytes, the total of 131072 fails and the file
        // holds 65536. Each stream has its own count, so output and error together may reach twice
        // the limit.
        stream.bytes += std::uint64_t(got);
        if (stream.bytes > limit)
            return ReadOutcome::over_limit;
        if (!write_all(stream.file, std::string_view(buffer.data(), std::size_t(got))))
            return ReadOutcome::failed;
    }
    return ReadOutcome::more;
}

Result<std::pair<UniqueFd, UniqueFd>> make_pipe()
{
    // The read end comes first, then the write end. Close-on-exec keeps these descriptors out of
    // other programs started meanwhile; a stray copy of the write end would hold the pipe open.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return errno_error("pipe", errno);
    return std::pair { UniqueFd(fds[0]), UniqueFd(fds[1]) };
}

Result<UniqueFd> open_null()
{
    // Opened for both reading and writing because background runs use the one descriptor as input,
    // output and error.
    UniqueFd fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!fd)
        return errno_error("open /dev/null", errno);
    return fd;
}

} // namespace

// Text for the policy check, messages and previews; programs are started from the argument vector,
// not from this line. Nothing is quoted, so the single argument "a b" and the two arguments "a"
// and "b" look the same here.
std::string synthetic_command_line(std::string_view program, std::vector<std::string> const& args)
{
    std::string line(program);
    for (auto const& arg : args) {
        line += ' ';
        line += arg;
    }
    return line;
}

std::vector<std::string> git_arguments(std::vector<std::string> const& args)
{
    std::vector<std::string> argv(git_prefix.begin(), git_prefix.end());
    auto subcommand = std::ranges::find_if(args, [](std::string const& arg) { return !arg.starts_with('-'); });
    // Nothing but options, such as "--version": there is no subcommand to add flags to, so they
    // simply follow the prefix.
    if (subcommand == args.end()) {
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    argv.insert(argv.end(), args.begin(), subcommand + 1);
    // The flags go directly behind the subcommand, ahead of any "--" from the caller, after which
    // git would read them as paths. {"diff", "HEAD"} ends as: diff --no-ext-diff --no-textconv
    // HEAD.
    if (std::ranges::find(git_diff_subcommands, *subcommand) != git_diff_subcommands.end()) {
        argv.emplace_back("--no-ext-diff");
        argv.emplace_back("--no-textconv");
    }
    argv.insert(argv.end(), subcommand + 1, args.end());
    return argv;
}

// Variables that are unset or not valid UTF-8 are left out entirely, not passed as empty values.
std::vector<std::string> child_environment(bool git)
{
    std::vector<std::string> environment;
    for (auto name : passed_environment)
        if (auto value = env_utf8(name))
            environment.push_back(fmt::format("{}={}", name, *value));
    if (git)
        environment.insert(environment.end(), git_environment.begin(), git_environment.end());
    return environment;
}

Result<fs::path> resolve_cwd(std::string_view cwd, std::vector<fs::path> const& roots)
{
    auto canonical = TRY(validate_existing(cwd, roots));
    std::error_code ec;
    // With an error code supplied, a failed lookup counts as "not a directory" instead of
    // throwing.
    if (!fs::is_directory(canonical, ec))
        return err(ErrorKind::invalid_argument, "cwd is not a directory: {}", canonical.string());
    // The path is later placed in JSON results, and JSON strings have to be UTF-8.
    if (!is_valid_utf8(canonical.string()))
        return err(ErrorKind::invalid_argument, "cwd utf-8");
    return canonical;
}

Result<ProjectCommand> detect_project_command(fs::path const& dir, std::string_view action)
{
    // A file whose existence cannot be determined counts as absent, and no exception leaves the
    // check.
    auto present = [&](char const* name) {
        std::error_code ec;
        return fs::exists(dir / name, ec);
    };
    ProjectCommand command;
    // Cargo.toml takes precedence, so a folder holding both it and a Makefile is built with cargo.
    if (present("Cargo.toml")) {
        command.program = "cargo";
        command.marker = "Cargo.toml";
        if (action == "build")
            command.args = { "build", "--all-targets" };
        else if (action == "test")
            command.args = { "test", "--all-targets", "--", "--quiet" };
    } else if (present("Makefile") || present("makefile")) {
        command.program = "make";
        command.marker = present("Makefile") ? "Makefile" : "makefile";
        if (action == "build" || action == "test")
            command.args = { std::string(action) };
    } else {
        return err(ErrorKind::not_found, "No Cargo.toml or Makefile in {}; cannot detect build system", dir.string());
    }
    // An action other than "build" or "test" matches no branch above and leaves the arguments
    // empty, which is how it is detected for both build systems.
    if (command.args.empty())
        return err(ErrorKind::invalid_argument, "unknown project action {}", action);
    return command;
}

Result<ForegroundResult> run_foreground(ForegroundRun const& run)
{
    // Opened first, so that a bad working directory fails before any capture file, pipe or process
    // exists.
    auto directory = TRY(open_working_directory(run.cwd, run.roots));
    auto null = TRY(open_null());
    std::vector<std::string> argv { run.program };
    argv.insert(argv.end(), run.args.begin(), run.args.end());
    OutputGuard guard(run.spill_dir.empty() ? default_spill_dir() : run.spill_dir, run.now_ms);
    auto out_file = TRY_CONTEXT(guard.open_capture(), "Failed to spawn process");
    auto err_file = TRY_CONTEXT(guard.open_capture(), "Failed to spawn process");
    auto [out_read, out_write] = TRY_CONTEXT(make_pipe(), "Failed to spawn process");
    auto [err_read, err_write] = TRY_CONTEXT(make_pipe(), "Failed to spawn process");
    auto started = SteadyClock::now();
    // Counted from before the spawn, so looking up and starting the program use up part of the
    // allowance. The length of a second is itself a parameter of the run.
    auto deadline = started + run.timeout_secs * run.second;
    // A program containing "/" comes back unchanged, so a path that run_process has already
    // resolved is not searched for again; a bare name is looked up in PATH here.
    auto executable = executable_path(run.program, run.environment);
    if (executable)
        TRY(refuse_blocked_target(*executable, run.program, run.cwd));
    auto spawned = executable ? spawn_child(*executable, argv, run.environment, directory.get(), null.get(),
                                    out_write.get(), err_write.get())
                              : Result<Child>(std::unexpected(executable.error()));
    // The parent has to drop its write ends, whether or not the spawn worked. While it held them,
    // the pipes could not reach end of file and each run would last until its deadline.
    out_write.reset();
    err_write.reset();
    if (!spawned)
        return err(spawn_failure("Failed to spawn process", spawned.error()));
    Child child = std::move(*spawned);

    std::array<Stream, 2> streams { Stream { std::move(out_read), out_file.get() },
        Stream { std::move(err_read), err_file.get() } };
    // Only the parent's read ends change; the write ends are separate open descriptions, so the
    // program still sees ordinary blocking output.
    for (auto& stream : streams)
        ::fcntl(stream.pipe.get(), F_SETFL, ::fcntl(stream.pipe.get(), F_GETFL) | O_NONBLOCK);
    std::vector<char> buffer(read_chunk);
    bool exited = false;
    bool past_deadline = false;
    // For failures while the child is still unreaped. It kills the tree and waits for the reaper,
    // so no process is left behind. After the final reap below, errors are returned directly
    // instead.
    auto fail = [&](Error error) {
        kill_tree(child);
        (void)reap(child.pidfd.get(), true);
        return err(std::move(error));
    };

    // Until the child has ended and both pipes are drained, or the deadline.
    for (;;) {
        if (exited && !streams[0].pipe && !streams[1].pipe)
            break;
        auto now = SteadyClock::now();
        // Checked on each round before waiting, so a program that writes without pause cannot put
        // off its deadline.
        if (now >= deadline) {
            past_deadline = true;
            break;
        }
        std::array<pollfd, 3> fds {};
        // Tells which source a poll slot belongs to: -1 for the process, otherwise the stream
        // index. Slots are packed anew each round, so once the process has ended and output is
        // drained, slot 0 holds stream 1.
        std::array<int, 3> owner {};
        nfds_t count = 0;
        if (!exited) {
            fds[count] = { child.pidfd.get(), POLLIN, 0 };
            owner[count++] = -1;
        }
        for (int i = 0; i < 2; ++i) {
            if (streams[i].pipe) {
                fds[count] = { streams[i].pipe.get(), POLLIN, 0 };
                owner[count++] = i;
            }
        }
        // Rounded up: with 0.4 ms left, rounding down would give a wait of 0 and spin until the
        // deadline. The upper bound keeps the value within poll's int.
        auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        int ready = ::poll(fds.data(), count, int(std::min<long long>(wait_ms, std::numeric_limits<int>::max())));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return fail(Error(fmt::format("Failed to poll process: {}", std::strerror(errno)), ErrorKind::io));
        }
        for (nfds_t i = 0; i < count; ++i) {
            // Any event counts, not just POLLIN: when the last writer closes, poll may report only
            // a hang-up, and the read that follows then returns 0 and closes the stream.
            if (fds[i].revents == 0)
                continue;
            if (owner[i] < 0) {
                // Only noted, not reaped. The unreaped process keeps its id reserved, which the
                // kill after the loop depends on. The pipes may still hold output, so the loop
                // goes on.
                exited = true;
                continue;
            }
            auto outcome = read_some(streams[std::size_t(owner[i])], buffer, run.output_limit, reads_per_wakeup);
            if (outcome == ReadOutcome::over_limit)
                return fail(Error(fmt::format("Process output exceeded {} bytes", run.output_limit), ErrorKind::too_large));
            if (outcome == ReadOutcome::failed)
                return fail(Error("Failed to capture process output", ErrorKind::io));
        }
    }

    // A program that ended in time is not a timeout, even if a descendant kept a pipe open up to
    // the deadline; its output and exit code are still returned.
    if (past_deadline && !exited)
        return fail(Error(fmt::format("Process exceeded timeout of {}s", run.timeout_secs), ErrorKind::timeout));
    // The child is done. Whatever it left in its group (a descendant still
    // holding the pipes past the deadline, or anything else) goes with it;
    // what the pipes still hold is read without waiting.
    kill_tree(child);
    for (auto& stream : streams) {
        while (stream.pipe) {
            // One bounded call per stream: at most 16 reads of 64 KiB. "more" ends the loop here
            // instead of waiting, since the tree has just been killed.
            auto outcome = read_some(stream, buffer, run.output_limit, reads_per_wakeup);
            if (outcome == ReadOutcome::over_limit)
                return fail(Error(fmt::format("Process output exceeded {} bytes", run.output_limit), ErrorKind::too_large));
            if (outcome == ReadOutcome::failed)
                return fail(Error("Failed to capture process output", ErrorKind::io));
            if (outcome == ReadOutcome::more)
                break;
        }
    }
    // Has to follow kill_tree and the drain, because reaping frees the id they rely on. If the
    // wait fails, the exit stays unknown and the output is still returned.
    auto exit = reap(child.pidfd.get(), true);
    std::optional<ProcessExit> ended = exit ? *exit : std::optional<ProcessExit> {};

    // Error output is appended after all standard output, so the order in which the two were
    // interleaved is not kept. Output "a" and error "b" give "a", a newline, then "b"; the newline
    // is added only when both have content.
    if (streams[1].bytes > 0) {
        if (streams[0].bytes > 0 && !write_all(out_file.get(), "\n"))
            return err(ErrorKind::io, "Failed to capture process output");
        if (!copy_from_start(err_file.get(), out_file.get()))
            return err(ErrorKind::io, "Failed to capture process output");
    }
    return ForegroundResult { ended, guard.guard_file(out_file.get(), run.label) };
}

ProcessTools::ProcessTools()
    : ProcessTools(Options {})
{
}

ProcessTools::ProcessTools(Options options)
    : m_options(std::move(options))
{
    if (m_options.spill_dir.empty())
        m_options.spill_dir = default_spill_dir();
}

ProcessTools::~ProcessTools() = default;

// Asked for on each call and not cached here, so a change of roots takes effect with the next
// request.
std::vector<fs::path> ProcessTools::current_roots() const
{
    return m_options.roots ? m_options.roots() : roots();
}

// Used for the age of background processes; foreground deadlines read the steady clock directly.
SteadyClock::time_point ProcessTools::monotonic_now() const
{
    return m_options.monotonic ? m_options.monotonic() : SteadyClock::now();
}

// The caller must hold m_mutex. Ended entries stay in the table with their exit stored, so the
// code is not lost before someone asks for it. They are skipped afterwards, since a second wait
// would fail. A wait error is ignored here and leaves the entry as it was.
void ProcessTools::reap_ended()
{
    for (auto& [pid, tracked] : m_tracked) {
        if (tracked.ended)
            continue;
        auto exit = reap(tracked.pidfd.get(), false);
        if (exit && *exit)
            tracked.ended = **exit;
    }
}

// The list can include processes that have ended but have not yet been observed or stopped.
std::vector<std::uint32_t> ProcessTools::tracked_pids()
{
    std::lock_guard lock(m_mutex);
    reap_ended();
    std::vector<std::uint32_t> pids;
    for (auto const& [pid, tracked] : m_tracked)
        pids.push_back(pid);
    return pids;
}

Result<std::string> ProcessTools::run_process(Json const& input)
{
    auto program = TRY(required_string(input, "program"));
    auto args = string_args(input);
    auto cwd_text = TRY(required_string(input, "cwd"));
    auto roots = current_roots();
    auto cwd = TRY(resolve_cwd(cwd_text, roots));
    auto timeout = timeout_secs(input);
    auto background = background_flag(input);
    // Built from the request as it came, before git arguments are added, so the policy check, the
    // messages and the result show what the caller asked for.
    auto command = synthetic_command_line(program, args);
    TRY(validate_terminal(command, cwd.string(), roots));
    TRY(validate_whole_arguments(args, cwd, roots));
    auto resolved = TRY(normalize_program(program));
    // Arguments reach the program as C strings, so an embedded NUL would cut one short; line
    // breaks are refused along with it.
    for (auto const& arg : args)
        if (arg.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos)
            return err(ErrorKind::invalid_argument, "argument contains control characters");
    bool git = is_git_program(program);
    auto environment = child_environment(git);
    if (git) {
        // The same neutralised git as the git tools: no hook, no program from the repository's configuration.
        args = git_tool_arguments(args);
        // The configuration lookup is handed the default time allowance, not the caller's timeout,
        // and runs with the same folder and environment as the command to come.
        ForegroundRun query { resolved, {}, cwd, roots, environment, default_timeout_secs, m_options.second,
            "git config programs", m_options.spill_dir, m_options.now_ms, m_options.output_limit };
        auto overrides = TRY(git_program_overrides(std::move(query)));
        // One configured program that cannot be overridden is enough to refuse the command; the
        // message names the first. Otherwise the overrides are added to the child's environment.
        if (!overrides.unreplaceable.empty())
            return err(ErrorKind::permission_denied, "Refusing to run git: the repository's configuration names a program: {}",
                overrides.unreplaceable.front());
        environment.insert(environment.end(), overrides.environment.begin(), overrides.environment.end());
    }

    if (background) {
        auto directory = TRY(open_working_directory(cwd, roots));
        auto null = TRY(open_null());
        std::vector<std::string> argv { resolved };
        argv.insert(argv.end(), args.begin(), args.end());
        // Held across the count, the spawn and the insertion, so two simultaneous requests cannot
        // both take the last free place, and the new pid is in the table before another call can
        // look for it.
        std::lock_guard lock(m_mutex);
        reap_ended();
        // Ended processes count until they are observed or stopped, since reaping does not remove
        // them from the table.
        if (m_tracked.size() >= max_tracked_processes)
            return err(ErrorKind::unavailable, "Too many background processes ({}); stop or observe one first",
                max_tracked_processes);
        auto executable = resolve_executable(program, resolved, cwd, environment);
        if (executable)
            TRY(refuse_blocked_target(*executable, resolved, cwd));
        // Nothing reads a background process's output, so it goes nowhere rather than into a pipe that fills.
        auto spawned = executable
            ? spawn_child(*executable, argv, environment, directory.get(), null.get(), null.get(), null.get())
            : Result<Child>(std::unexpected(executable.error()));
        if (!spawned)
            return err(spawn_failure(fmt::format("Failed to spawn background process: {}", program), spawned.error()));
        auto pid = std::uint32_t(spawned->pid);
        // Overwriting is deliberate bookkeeping for reused ids: if pid 500 ended and was reaped
        // but never observed, the system may give 500 to this new process, and the stale entry
        // must give way.
        m_tracked.insert_or_assign(pid,
            Tracked { spawned->pid, std::move(spawned->pidfd), command, cwd, monotonic_now(), std::nullopt });
        return compact(Json { { "ok", true }, { "background", true }, { "pid", pid }, { "command", command },
            { "cwd", cwd.string() }, { "provider", "native" }, { "capability", "process.run" } });
    }

    auto executable = resolve_executable(program, resolved, cwd, environment);
    if (!executable)
        return err(spawn_failure("Failed to spawn process", executable.error()));
    // The resolved path becomes both the file to run and argv[0]. No blocked-target check is
    // needed at this point because run_foreground makes it before spawning. The moved values are
    // not used again below; cwd and command are, so they are copied.
    ForegroundRun run { *executable, std::move(args), cwd, std::move(roots), std::move(environment), timeout,
        m_options.second, fmt::format("process `{}`", command), m_options.spill_dir, m_options.now_ms,
        m_options.output_limit };
    auto finished = TRY(run_foreground(run));
    // A program that ran and returned a failing code still yields a normal result, with the code
    // in it; tool errors are for runs that could not be carried out.
    return compact(Json { { "ok", finished.ok() }, { "exit_code", exit_code_json(finished.exit) }, { "command", command },
        { "cwd", cwd.string() }, { "output", finished.output }, { "provider", "native" }, { "capability", "process.run" } });
}

// The caller must hold m_mutex and keep holding it while using the pointer, which refers into the
// table and dies when the entry is erased.
Result<ProcessTools::Tracked*> ProcessTools::tracked_process(std::uint32_t pid)
{
    reap_ended();
    auto it = m_tracked.find(pid);
    if (it == m_tracked.end())
        return err(ErrorKind::not_found, "Unknown process pid {} (not started via run_process)", pid);
    return &it->second;
}

Result<std::string> ProcessTools::observe_process(Json const& input)
{
    auto pid = TRY(required_pid(input));
    std::lock_guard lock(m_mutex);
    auto& tracked = *TRY(tracked_process(pid));
    // The lookup has already tried to reap, but silently. This second attempt brings a wait error
    // to the caller instead of reporting the process as running.
    if (!tracked.ended) {
        auto exit = reap(tracked.pidfd.get(), false);
        if (!exit)
            return err(ErrorKind::io, "Failed to observe pid {}: {}", pid, exit.error().root_cause());
        tracked.ended = *exit;
    }
    if (tracked.ended) {
        // Built before the erase, which destroys the entry that `tracked` refers to. The exit is
        // handed out once: observing the same pid again reports it as unknown.
        Json result { { "pid", pid }, { "running", false }, { "exit_code", exit_code_json(tracked.ended) },
            { "command", tracked.command }, { "cwd", tracked.cwd.string() }, { "provider", "native" },
            { "capability", "process.observe" } };
        m_tracked.erase(pid);
        return compact(result);
    }
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(monotonic_now() - tracked.started).count();
    // Clamped at zero because the clock can be supplied through the options and might not run
    // forward.
    return compact(Json { { "pid", pid }, { "running", true }, { "elapsed_ms", std::max<long long>(0, elapsed) },
        { "command", tracked.command }, { "cwd", tracked.cwd.string() }, { "provider", "native" },
        { "capability", "process.observe" } });
}

Result<std::string> ProcessTools::stop_process(Json const& input)
{
    auto pid = TRY(required_pid(input));
    std::lock_guard lock(m_mutex);
    reap_ended();
    // Taken out of the table at once, so the pid is unknown to later calls however the stop turns
    // out, while the node keeps the descriptor alive until the end of this function.
    auto node = m_tracked.extract(pid);
    if (!node)
        return err(ErrorKind::not_found, "Unknown process pid {} (not started via run_process)", pid);
    auto& tracked = node.mapped();
    std::optional<ProcessExit> ended = tracked.ended;
    // A process that was already reaped must not be killed: its number may by now belong to
    // another process. Its stored exit is reported instead.
    if (!ended) {
        // Still unreaped here, so the id names this reaper only.
        kill_child_tree(tracked.pid);
        // Waits for the reaper to end with the mutex still held, so other calls on background
        // processes wait as well.
        auto exit = reap(tracked.pidfd.get(), true);
        ended = exit ? *exit : std::optional<ProcessExit> {};
    }
    return compact(Json { { "ok", true }, { "pid", pid }, { "exit_code", exit_code_json(ended) },
        { "provider", "native" }, { "capability", "process.stop" } });
}

Result<std::string> ProcessTools::project_action(Json const& input, std::string_view action)
{
    auto cwd_text = TRY(required_string(input, "cwd"));
    auto cwd = TRY(resolve_cwd(cwd_text, current_roots()));
    auto command = TRY(detect_project_command(cwd, action));
    // Goes through run_process so that the detected command meets the same policy, path and git
    // checks as one typed by the caller. It runs in the foreground with the full 300 seconds.
    auto text = TRY(run_process(Json { { "program", command.program }, { "args", command.args },
        { "cwd", cwd.string() }, { "timeout_secs", max_timeout_secs }, { "background", false } }));
    // Parsing with exceptions off yields a discarded value on bad input, in which case the text is
    // returned untouched. Otherwise only the capability is replaced, for example "process.run" by
    // "project.build".
    auto parsed = Json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return text;
    parsed["capability"] = fmt::format("project.{}", action);
    return compact(parsed);
}

Result<ToolCallPreview> ProcessTools::run_process_preview(Json const& input)
{
    auto program = TRY(required_string(input, "program"));
    auto args = string_args(input);
    auto cwd_text = TRY(required_string(input, "cwd"));
    auto roots = current_roots();
    auto cwd = TRY(resolve_cwd(cwd_text, roots));
    // The same checks, in the same order, as at the start of run_process, so a request that fails
    // them is turned down before anyone is asked to approve it.
    TRY(validate_terminal(synthetic_command_line(program, args), cwd.string(), roots));
    TRY(validate_whole_arguments(args, cwd, roots));
    // Redaction happens twice: per argument, while the argument boundaries are still known, and
    // again over the joined line.
    CommandRedactor redactor;
    auto shown = redactor.redact_argument(program);
    for (auto const& arg : args) {
        shown += ' ';
        shown += redactor.redact_argument(arg);
    }
    bool runner = runs_other_programs(program, args);
    auto summary = fmt::format("Run {} with {} argument(s)", program, args.size());
    if (runner)
        summary += fmt::format(" \u2014 {} starts other programs: {}", program, redact_command_line(shown));
    return ToolCallPreview { std::move(summary), redact_command_line(shown), cwd.string(), { cwd.string() }, runner };
}

Result<ToolCallPreview> ProcessTools::tracked_pid_preview(Json const& input, std::string_view action)
{
    auto pid = TRY(required_pid(input));
    std::lock_guard lock(m_mutex);
    // An unknown pid fails here, before the action is attempted. The mutex stays held because the
    // entry is read while the preview is built.
    auto const& tracked = *TRY(tracked_process(pid));
    return ToolCallPreview { fmt::format("{} process {} started by this agent", action, pid),
        redact_command_line(tracked.command), tracked.cwd.string(), { tracked.cwd.string() } };
}

Result<ToolCallPreview> ProcessTools::project_preview(Json const& input, std::string_view action)
{
    auto cwd_text = TRY(required_string(input, "cwd"));
    auto cwd = TRY(resolve_cwd(cwd_text, current_roots()));
    auto command = TRY(detect_project_command(cwd, action));
    // The affected paths are the folder and the file that decided the build system, for example /w
    // and /w/Cargo.toml.
    return ToolCallPreview { fmt::format("Project {} in the workspace", action),
        redact_command_line(synthetic_command_line(command.program, command.args)), cwd.string(),
        { cwd.string(), (cwd / command.marker).string() } };
}

ProcessTools& process_tools()
{
    // Created on first use; the language makes that initialisation happen once even with
    // concurrent callers.
    static ProcessTools tools;
    return tools;
}

namespace {

enum class ToolKind { run, observe, stop, build, test };

// Parameters are taken by value so that they live in the coroutine's frame; references could
// dangle once the handler that made the call has returned. The body never suspends, so a
// foreground run occupies its thread until it finishes.
boost::asio::awaitable<Result<std::vector<ToolResultContent>>> call_tool(std::shared_ptr<ProcessTools> tools,
    ToolKind kind, Json input)
{
    switch (kind) {
    case ToolKind::run:
        co_return items_of(tools->run_process(input));
    case ToolKind::observe:
        co_return items_of(tools->observe_process(input));
    case ToolKind::stop:
        co_return items_of(tools->stop_process(input));
    case ToolKind::build:
        co_return items_of(tools->project_action(input, "build"));
    case ToolKind::test:
        co_return items_of(tools->project_action(input, "test"));
    }
    co_return items_of(err("unknown process tool"));
}

} // namespace

Result<void> register_process_tools(ToolRegistry& registry)
{
    // The process-wide instance lives as long as the process; the pointer does not own it.
    return register_process_tools(registry, std::shared_ptr<ProcessTools>(std::shared_ptr<void> {}, &process_tools()));
}

Result<void> register_process_tools(ToolRegistry& registry, std::shared_ptr<ProcessTools> tools)
{
    // Each handler holds its own shared pointer, so a registered tool keeps the ProcessTools
    // object alive for as long as it owns it.
    auto handler = [tools](ToolKind kind) {
        return [tools, kind](Json input) { return call_tool(tools, kind, std::move(input)); };
    };
    // Every tool that starts or stops a program is asked about, whatever the default level says.
    auto policy = [](ToolRisk risk, bool approval) {
        return ToolPolicy { .origin = ToolOrigin::native(), .requires_approval = approval, .risk = risk };
    };
    // Registration stops at the first failure, and tools registered before that are not withdrawn
    // here.
    TRY(registry.register_with_policy(
        definition("run_process",
            "Run a single program with argv inside a workspace cwd (canonical: process.run). No shell. Requires approval.",
            Json { { "program", property("string", "Program name or absolute path") },
                { "args",
                    Json { { "type", "array" }, { "items", property("string") },
                        { "description", "Argument vector (not shell-interpreted)" } } },
                { "cwd", property("string", "Absolute working directory inside workspace") },
                { "timeout_secs", property("integer", "Wall-clock timeout (default 60, max 300)") },
                { "background", property("boolean", "When true, start and return pid for observe/stop") } },
            { "program", "cwd" }),
        handler(ToolKind::run), policy(ToolRisk::ProcessControl, true),
        [tools](Json const& input) { return tools->run_process_preview(input); }));
    // The tools of one field: a tracked pid, or a project's folder.
    struct OneFieldTool {
        char const* name;
        char const* description;
        char const* field;
        char const* field_type;
        // Selects what a call does, while `action` selects what the preview shows. For the project
        // tools the two must agree, or the user would approve a different command from the one
        // that runs.
        ToolKind kind;
        ToolRisk risk;
        bool approval;
        Result<ToolCallPreview> (ProcessTools::*preview)(Json const&, std::string_view);
        // For the pid tools this is only the leading word of the summary. For the project tools it
        // also goes to detect_project_command, so it must be exactly "build" or "test".
        char const* action;
    };
    static constexpr OneFieldTool one_field_tools[] = {
        { "observe_process", "Check a background process started via run_process (canonical: process.observe).", "pid", "integer",
            ToolKind::observe, ToolRisk::ReadOnly, false, &ProcessTools::tracked_pid_preview, "Check" },
        { "stop_process", "Stop a background process started via run_process (canonical: process.stop).", "pid", "integer",
            ToolKind::stop, ToolRisk::ProcessControl, true, &ProcessTools::tracked_pid_preview, "Stop" },
        { "project_build", "Build a project under workspace roots (canonical: project.build). Detects cargo/make.", "cwd", "string",
            ToolKind::build, ToolRisk::ProcessControl, true, &ProcessTools::project_preview, "build" },
        { "project_test", "Run project tests under workspace roots (canonical: project.test). Detects cargo/make.", "cwd", "string",
            ToolKind::test, ToolRisk::ProcessControl, true, &ProcessTools::project_preview, "test" },
    };
    for (auto const& tool : one_field_tools) {
        TRY(registry.register_with_policy(
            definition(tool.name, tool.description, Json { { tool.field, property(tool.field_type) } }, { tool.field }),
            handler(tool.kind), policy(tool.risk, tool.approval),
            [tools, preview = tool.preview, action = tool.action](Json const& input) { return ((*tools).*preview)(input, action); }));
    }
    return {};
}

} // namespace palavo::agent::tools
