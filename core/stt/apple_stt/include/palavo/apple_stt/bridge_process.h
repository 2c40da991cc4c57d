// Bridge child processes: finding the program, spawning one child per request
// (or per stream), feeding it, waiting for it under a deadline and killing it
// when the deadline passes. Bridge children are serialised process-wide by two
// locks: one for dictation-transcriber requests, one for everything else.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include <palavo/apple_stt/protocol.h>
#include <palavo/base/error.h>
#include <palavo/base/fd.h>

namespace palavo::apple_stt {

namespace fs = std::filesystem;
using Duration = std::chrono::milliseconds;

inline constexpr std::string_view bridge_program_name = "palavo-stt-bridge";
// Output beyond this from a one-shot bridge kills it.
inline constexpr std::size_t bridge_stdout_limit = 16u << 20;
// Only this much of a bridge's standard error is kept; the rest is drained.
inline constexpr std::size_t bridge_stderr_keep = 64u << 10;

// A refused bridge answer: the error, and the text the bridge had recognised
// before it failed when it sent any (a cut-short transcript).
struct BridgeFailure {
    Error error;
    std::optional<RawTranscript> partial;

    BridgeFailure(Error error, std::optional<RawTranscript> partial = std::nullopt)
        : error(std::move(error))
        , partial(std::move(partial))
    {
    }
};

template<typename T>
using BridgeResult = std::expected<T, BridgeFailure>;

// A spawned bridge with its three standard streams piped. Destroying a child
// that was not reaped kills and reaps it.
class BridgeChild {
public:
    BridgeChild() = default;
    BridgeChild(BridgeChild&& other) noexcept;
    BridgeChild& operator=(BridgeChild&& other) noexcept;
    ~BridgeChild();

    pid_t pid() const { return m_pid; }
    UniqueFd& stdin_fd() { return m_in; }
    UniqueFd& stdout_fd() { return m_out; }
    UniqueFd& stderr_fd() { return m_err; }

    // SIGKILL unless already reaped; failures are ignored.
    void kill();
    // Blocks until the child is gone; returns its wait status.
    int reap();
    // The wait status once the child has exited, none while it runs.
    Result<std::optional<int>> try_wait();
    bool reaped() const { return m_pid <= 0; }

private:
    friend Result<BridgeChild> spawn_bridge(std::string const& path, bool dictation_transcriber, bool capture_stderr);
    pid_t m_pid { -1 };
    UniqueFd m_in;
    UniqueFd m_out;
    UniqueFd m_err;
};

// Spawns `path` (a bare name is searched in PATH) with no arguments and the
// parent's environment, plus PALAVO_APPLE_DICTATION_TRANSCRIBER=1 when asked.
// Standard error goes to /dev/null unless captured.
Result<BridgeChild> spawn_bridge(std::string const& path, bool dictation_transcriber, bool capture_stderr = true);

// How the platform prints a wait status: "exit status: 3", "signal: 9 (SIGKILL)".
std::string exit_status_text(int status);
bool exit_success(int status);

struct ChildOutput {
    int status { 0 };
    std::string out;
    std::string err; // at most bridge_stderr_keep bytes
};

// Drains both output streams while waiting for the child to exit. Past the
// deadline the child is killed and reaped ("Apple STT bridge timed out after
// {secs}s"); more than bridge_stdout_limit bytes of output kill it too.
Result<ChildOutput> wait_with_timeout(BridgeChild child, Duration timeout);
// The same, writing `input` to the child's standard input (then closing it)
// while draining its output, all under the one deadline. A failed write kills
// and reaps the child and fails with `write_context` over the system error.
Result<ChildOutput> feed_and_wait_with_timeout(BridgeChild child, std::string_view input, std::string_view write_context,
    Duration timeout);

// One complete one-shot exchange, whatever the answer says.
Result<BridgeResponse> run_bridge_exchange(BridgeRequest const& request, Duration timeout);
// The exchange, refusing an unsuccessful answer with its "error" text.
BridgeResult<BridgeResponse> run_bridge_with_timeout(BridgeRequest const& request, Duration timeout);

// The program to spawn: PALAVO_APPLE_STT_BRIDGE, else the bridge beside the
// running program, else the bare name when PATH has it, else the bare name.
std::string bridge_binary();
std::string bridge_binary_for_current_exe(std::optional<fs::path> const& exe);
// "palavo-stt-bridge" in the executable's own folder, when it is a regular file.
std::optional<fs::path> bundled_bridge_binary_for_exe(std::optional<fs::path> const& exe);
std::optional<fs::path> which_in_path(std::string_view name);
// Whether bridge_binary names an existing program; fixed on first use.
bool is_bridge_resolvable();

std::mutex& bridge_global_lock();
std::mutex& dictation_transcriber_bridge_lock();

} // namespace palavo::apple_stt

template<>
struct fmt::formatter<palavo::apple_stt::BridgeFailure> : fmt::formatter<palavo::Error> {
    auto format(palavo::apple_stt::BridgeFailure const& failure, format_context& ctx) const
    {
        return fmt::formatter<palavo::Error>::format(failure.error, ctx);
    }
};
