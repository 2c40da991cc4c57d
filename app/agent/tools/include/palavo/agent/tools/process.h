// The agent's process tools: run_process (one program with an argument
// vector, in the foreground with a deadline or in the background),
// observe_process and stop_process for background processes, and
// project_build / project_test, which detect a cargo or make project and run
// its command through the same runner.
//
// No shell is involved: the program is started directly, in a working
// directory inside the workspace roots, with only an allow-listed
// environment, standard input on /dev/null, no other inherited descriptor,
// and beneath a reaper of its own that owns every descendant (one that called
// setsid too): when the program ends, at the deadline, or at a stop, nothing
// it started is left running.
// Every command line passes the terminal gate in the call preview and again
// right before the spawn. Output is drained into unlinked temporaries (at most
// 64 MiB a stream) and reaches the model through the output guard.
//
//   ProcessTools& tools = process_tools();
//   auto json = TRY(tools.run_process(nlohmann::json{{"program", "git"}, {"args", {"status"}}, {"cwd", "/w/proj"}}));
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <palavo/agent/tool_types.h>
#include <palavo/base/error.h>
#include <palavo/base/fd.h>

namespace palavo::agent {
class ToolRegistry;
}

namespace palavo::agent::tools {

namespace fs = std::filesystem;

// Bytes one output stream of a foreground process may produce.
inline constexpr std::uint64_t process_output_limit = 64ULL << 20;
// Background processes tracked at once.
inline constexpr std::size_t max_tracked_processes = 32;

// The program and the arguments joined with single spaces, unquoted.
std::string synthetic_command_line(std::string_view program, std::vector<std::string> const& args);

// An existing directory inside the roots: its canonical path, which must be valid text.
Result<fs::path> resolve_cwd(std::string_view cwd, std::vector<fs::path> const& roots);

// The build or test command of the project in `dir`: cargo when it holds
// Cargo.toml, else make when it holds Makefile (or makefile).
struct ProjectCommand {
    std::string program;
    std::vector<std::string> args;
    // The file that identified the project: "Cargo.toml", "Makefile" or "makefile".
    std::string marker;
};
Result<ProjectCommand> detect_project_command(fs::path const& dir, std::string_view action);

// How a process ended: its exit code, or none when a signal ended it.
struct ProcessExit {
    std::optional<int> code;
};

// The argument vector after the program for git: the fixed prefix (no
// pager, and no configured program such as fsmonitor, ssh, askpass, editors
// or signing runs), the caller's arguments up to the subcommand,
// "--no-ext-diff --no-textconv" for diff-like subcommands, then the rest.
std::vector<std::string> git_arguments(std::vector<std::string> const& args);

// The child's whole environment as "NAME=value": the allow-listed names set
// in this process to valid text, plus GIT_CONFIG_NOSYSTEM=1,
// GIT_TERMINAL_PROMPT=0 and GIT_PAGER=cat for git. Never a credential.
std::vector<std::string> child_environment(bool git);

// One program run in the foreground to its end or its deadline, after every
// check: the caller has validated the command line and resolved `cwd`.
struct ForegroundRun {
    // "/"-separated without ".."; a name without "/" is looked up in the
    // PATH of `environment`.
    std::string program;
    // After the program (argv[0] is the program).
    std::vector<std::string> args;
    // Canonical, inside one of `roots`; opened beneath its root for the child.
    fs::path cwd;
    std::vector<fs::path> roots;
    std::vector<std::string> environment;
    // `timeout_secs` units of `second`.
    int timeout_secs { 60 };
    std::chrono::milliseconds second { 1000 };
    // Names the output in the guard's marker, e.g. "process `git status`".
    std::string label;
    fs::path spill_dir;
    std::function<std::int64_t()> now_ms;
    std::uint64_t output_limit { process_output_limit };
};

struct ForegroundResult {
    std::optional<ProcessExit> exit;
    // Standard output, then (after a line feed when both have text) standard
    // error, through the output guard.
    std::string output;
    bool ok() const { return exit && exit->code && *exit->code == 0; }
};

// Standard input on /dev/null, output drained into unlinked temporaries (at
// most `output_limit` bytes a stream), the child beneath a reaper that owns
// every descendant. When the child ends, whatever it started is killed with
// it. Past the deadline the child and everything below it are killed:
// "Process exceeded timeout of {}s". Too much output kills them too: "Process
// output exceeded {} bytes". A child that cannot start: "Failed to spawn
// process" with the cause.
Result<ForegroundResult> run_foreground(ForegroundRun const& run);

class ProcessTools {
public:
    using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

    struct Options {
        // Where the output guard spills and where output is captured;
        // empty: "agent/spill" under the configuration directory.
        fs::path spill_dir;
        // Wall clock in Unix milliseconds for spill names; empty: the system clock.
        std::function<std::int64_t()> now_ms;
        // Start and elapsed times of background processes; empty: steady_clock.
        MonotonicClock monotonic;
        // The workspace roots, read on every call; empty: `roots()`.
        std::function<std::vector<fs::path>()> roots;
        // The length of one second of `timeout_secs` (tests shorten it).
        std::chrono::milliseconds second { 1000 };
        std::uint64_t output_limit { process_output_limit };
    };

    ProcessTools();
    explicit ProcessTools(Options options);
    // Background processes still tracked are left running.
    ~ProcessTools();
    ProcessTools(ProcessTools const&) = delete;
    ProcessTools& operator=(ProcessTools const&) = delete;

    // Each answers with the tool's compact JSON object (keys sorted) or the
    // error the tool reports.
    Result<std::string> run_process(nlohmann::json const& input);
    Result<std::string> observe_process(nlohmann::json const& input);
    Result<std::string> stop_process(nlohmann::json const& input);
    // `action` is "build" or "test".
    Result<std::string> project_action(nlohmann::json const& input, std::string_view action);

    // What a call will do, for the approval request; the same refusals as the
    // call. `action` is "Check" or "Stop" for the tracked-process preview.
    Result<ToolCallPreview> run_process_preview(nlohmann::json const& input);
    Result<ToolCallPreview> tracked_pid_preview(nlohmann::json const& input, std::string_view action);
    Result<ToolCallPreview> project_preview(nlohmann::json const& input, std::string_view action);

    // Process ids of the tracked background processes, ascending.
    std::vector<std::uint32_t> tracked_pids();

private:
    struct Tracked {
        // The reaper the program runs beneath.
        pid_t pid { 0 };
        UniqueFd pidfd;
        std::string command;
        fs::path cwd;
        std::chrono::steady_clock::time_point started;
        // Set once the process was reaped; kept for the one observe_process that reports it.
        std::optional<ProcessExit> ended;
    };

    std::vector<fs::path> current_roots() const;
    std::chrono::steady_clock::time_point monotonic_now() const;
    // Reaps every tracked process that has ended. Caller holds m_mutex.
    void reap_ended();
    // After `reap_ended`, the entry of a process this agent started; "Unknown
    // process pid {pid} (not started via run_process)" otherwise. Caller holds m_mutex.
    Result<Tracked*> tracked_process(std::uint32_t pid);

    Options m_options;
    std::mutex m_mutex;
    std::map<std::uint32_t, Tracked> m_tracked;
};

// The process-wide instance the registered tools share, created on first use.
ProcessTools& process_tools();

// Registers run_process, observe_process, stop_process, project_build and
// project_test, in that order, on `tools` (the process-wide instance by default).
Result<void> register_process_tools(ToolRegistry& registry);
Result<void> register_process_tools(ToolRegistry& registry, std::shared_ptr<ProcessTools> tools);

} // namespace palavo::agent::tools
