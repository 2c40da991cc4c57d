/*
 * Runs the embedded Python runner as a child process, at most one at a time per process, and
 * returns the name of the result file it was told to use. `run_vocabulary_ab_with` checks the
 * sample, claims the run flag, finds the speech bridge and builds the JSON payload. `run_runner`
 * then sends that payload over the child's standard input and keeps the tail of its output until
 * exit or deadline. The last output line is read as a summary for the log, while the exit status
 * decides success.
 */
#include "quality/vocabulary_ab.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include <nlohmann/json.hpp>

#include <palavo/apple_stt/vocabulary.h>
#include <palavo/base/child.h>
#include <palavo/base/fd.h>
#include <palavo/base/log.h>

namespace palavo::bridge {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view log_target = "palavo::bridge";
// An absolute path, because `posix_spawn` does not search PATH.
constexpr std::string_view python = "/usr/bin/python3";

// The included file has to consist of string literals, since it stands as the initialiser of this
// array.
char const runner_text[] =
#include "vocabulary_ab_runner.inc"
    ;

// Shared by the whole process: true from a successful claim in `run_vocabulary_ab_with` until its
// `RunFlag` is destroyed.
std::atomic<bool> run_flag { false };

// One wording for every failure after the flag is claimed, so the caller cannot tell a missing
// bridge from a runner that timed out.
PlError could_not_complete() { return PlError::runtime("Vocabulary A/B could not complete; inspect the lab metrics if present"); }

// Clears the flag on every way out, early returns and exceptions included. Create it only after
// the claim has succeeded.
class RunFlag {
public:
    ~RunFlag() { run_flag.store(false, std::memory_order_release); }
};

// Follows the Linux `/proc/self/exe` link; the error code overload makes a failure an empty result
// instead of an exception.
std::optional<fs::path> executable_dir()
{
    std::error_code ec;
    auto self = fs::read_symlink("/proc/self/exe", ec);
    if (ec || self.empty())
        return std::nullopt;
    return self.parent_path();
}

// "%Y%m%dT%H%M%S" and nine fraction digits in UTC, then "Z.json".
std::string result_name_now()
{
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::tm utc {};
    ::gmtime_r(&now.tv_sec, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &utc);
    // Padding to nine digits keeps the names equally long and in time order: 42 ns is written as
    // 000000042.
    return fmt::format("{}.{:09}Z.json", stamp, now.tv_nsec);
}

std::string payload_of(fs::path const& bridge, std::uint32_t count, std::string const& result_name)
{
    auto vocabulary = apple_stt::RecognizerVocabulary::load_read_only();
    // Without contextual strings `terms` becomes an empty array, not null.
    nlohmann::json terms = vocabulary.apple_contextual_strings().value_or(std::vector<std::string> {});
    // nlohmann::json keeps object keys sorted: the payload's keys come out in order.
    nlohmann::json payload = {
        { "bridge", bridge.string() },
        { "count", count },
        { "result_name", result_name },
        { "vocabulary",
            { { "sources",
                  { { "active_names", vocabulary.active_names }, { "custom_canonicals", vocabulary.custom_canonicals },
                      { "protected_terms", vocabulary.protected_terms } } },
                { "terms", terms } } },
    };
    // Invalid UTF-8 is replaced by U+FFFD; the default handler would throw. The indent of -1 gives
    // compact JSON on one line.
    return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct RunnerOutcome {
    std::string output; // the last bytes of standard output
    // The raw wait status, meaningful only when `finished` is true; decode it with WIFEXITED and
    // WEXITSTATUS.
    int status { -1 };
    bool finished { false };
};

// Starts the runner in a process group of its own, hands it the payload and
// collects its output until it ends or the deadline passes; past the
// deadline the whole group (the runner and its bridge calls) is killed.
std::optional<RunnerOutcome> run_runner(std::string const& payload, Clock::time_point deadline)
{
    // A socket pair instead of a pipe, because `send` with MSG_NOSIGNAL needs a socket: if the
    // runner dies early, the write fails with an error and no SIGPIPE hits the host process.
    int input[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0)
        return std::nullopt;
    UniqueFd input_ours(input[0]), input_theirs(input[1]);
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0)
        return std::nullopt;
    UniqueFd output_ours(output[0]), output_theirs(output[1]);

    // Python runs `-c` code with `__name__` set to "__main__". This first line replaces it, so a
    // main guard in the runner text would not fire.
    std::string program = "__name__ = 'palavo_app_lab'\n";
    program += runner_text;
    // `-I` is Python's isolated mode: it ignores PYTHON* variables and the user's site directory.
    std::string const argv0(python), isolated("-I"), command("-c");
    char* argv[] = { const_cast<char*>(argv0.c_str()), const_cast<char*>(isolated.c_str()), const_cast<char*>(command.c_str()),
        program.data(), nullptr };
    pid_t pid = 0;
    {
        // The actions hold copies of the child's ends: they go right after the spawn.
        ChildFileActions actions({ { input_theirs.get(), 0 }, { output_theirs.get(), 1 } });
        if (actions.handover_error())
            return std::nullopt;
        actions.silence_standard_error();
        // The group's id equals the child's pid, which is what lets `kill_group` address the group
        // as `-pid`.
        ChildSpawnAttributes attributes(ProcessGroup::own);
        MinimalChildEnvironment environment(ChildReach::palavo_helper);
        if (::posix_spawn(&pid, argv0.c_str(), actions.get(), attributes.get(), argv, environment.get()) != 0)
            return std::nullopt;
    }
    // The parent must drop its copies of the child's ends: while it held `output_theirs`, reading
    // would not reach end of file after the runner exits.
    input_theirs.reset();
    output_theirs.reset();
    // Kills first and reaps afterwards, so that no zombie is left behind.
    auto kill_group = [&] {
        ::kill(-pid, SIGKILL);
        reap_child(pid);
    };

    std::string_view rest = payload;
    while (!rest.empty()) {
        auto sent = ::send(input_ours.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0) {
            kill_group();
            return std::nullopt;
        }
        // `send` may take just part of the payload; the loop goes on with what is left.
        rest.remove_prefix(std::size_t(sent));
    }
    // Closing our end gives the runner end of file on its standard input, which marks the payload
    // as complete.
    input_ours.reset();

    RunnerOutcome outcome;
    char buffer[16384];
    bool open = true;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // Returns an outcome with `finished` still false, which the caller treats as a failure.
        if (left <= 0) {
            kill_group();
            return outcome;
        }
        if (!open) {
            auto reaped = try_reap_child(pid, "vocabulary A/B runner");
            if (!reaped) {
                kill_group();
                return std::nullopt;
            }
            // Two layers: the outer one failed if the child could not be waited for, and an empty
            // inner one means it is still running.
            if (*reaped) {
                outcome.status = **reaped;
                outcome.finished = true;
                return outcome;
            }
            // Output closed but the runner still runs: look again shortly.
            ::poll(nullptr, 0, int(std::min<long long>(left, 20)));
            continue;
        }
        pollfd ready { output_ours.get(), POLLIN, 0 };
        // Wakes at least once a second, or sooner when less time is left, to check the deadline
        // again.
        int polled = ::poll(&ready, 1, int(std::min<long long>(left, 1000)));
        if (polled < 0 && errno != EINTR) {
            kill_group();
            return std::nullopt;
        }
        if (polled <= 0)
            continue;
        auto got = ::read(output_ours.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        // 0 is end of file. Other read errors also end the reading, and the exit status then
        // decides.
        if (got <= 0) {
            open = false;
            continue;
        }
        outcome.output.append(buffer, std::size_t(got));
        // Drops the oldest bytes, since the summary is expected on the last line. With 60000 bytes
        // held and 16384 read, the first 10848 go and 65536 remain.
        if (outcome.output.size() > vocabulary_ab_output_limit)
            outcome.output.erase(0, outcome.output.size() - vocabulary_ab_output_limit);
    }
}

void log_summary(nlohmann::json const& summary)
{
    auto field = [&](char const* key) -> std::string {
        auto found = summary.find(key);
        // A missing key, a negative number, a fraction or a string is logged as "none" instead of
        // throwing.
        if (found == summary.end() || !found->is_number_unsigned())
            return "none";
        return std::to_string(found->get<std::uint64_t>());
    };
    log::info(log_target,
        "Vocabulary A/B finished selected={} completed_pairs={} baseline_hits={} vocabulary_hits={} omission_red_flags={} insertion_count={}",
        field("selected"), field("completed_pairs"), field("baseline_hits"), field("vocabulary_hits"), field("omission_red_flags"),
        field("insertion_count"));
}

} // namespace

// The count is widened before multiplying so that a large one cannot wrap in 32 bits. A sample of
// 10 gives 30 + 3600 + 60 = 3690 seconds.
std::chrono::seconds vocabulary_ab_deadline(std::uint32_t count) { return std::chrono::seconds(30 + std::uint64_t(count) * 360 + 60); }

PlResult<std::string> run_vocabulary_ab(std::uint32_t sample) { return run_vocabulary_ab_with(sample, {}); }

PlResult<std::string> run_vocabulary_ab_with(std::uint32_t sample, VocabularyAbOptions const& options)
{
    if (sample < 2 || sample > 100)
        return std::unexpected(PlError::runtime("Invalid vocabulary sample count"));
    bool expected = false;
    // Test and claim are one atomic step, so of two simultaneous calls one wins and the other is
    // refused without waiting.
    if (!run_flag.compare_exchange_strong(expected, true, std::memory_order_acq_rel, std::memory_order_acquire))
        return std::unexpected(PlError::runtime("Vocabulary A/B already running"));
    // Stands after the claim on purpose: built earlier, a refused call would clear the flag of the
    // run in progress.
    RunFlag release;

    auto folder = options.executable_dir ? options.executable_dir : executable_dir();
    if (!folder)
        return std::unexpected(could_not_complete());
    auto bridge = *folder / "palavo-stt-bridge";
    std::error_code ec;
    if (!fs::is_regular_file(bridge, ec))
        return std::unexpected(could_not_complete());

    // Chosen here and sent in the payload, so the name is known without reading it back from the
    // runner.
    auto result_name = result_name_now();
    auto payload = payload_of(bridge, sample, result_name);
    auto limit = options.deadline.value_or(std::chrono::duration_cast<std::chrono::milliseconds>(vocabulary_ab_deadline(sample)));
    auto outcome = run_runner(payload, Clock::now() + limit);
    if (!outcome || !outcome->finished)
        return std::unexpected(could_not_complete());

    std::string_view text = outcome->output;
    // Trailing newlines go first, or the last line would be empty: "a\nb\n" becomes "a\nb", and
    // the part after the last newline is "b".
    while (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    if (!text.empty()) {
        auto line = text.substr(text.rfind('\n') == std::string_view::npos ? 0 : text.rfind('\n') + 1);
        // With exceptions turned off, bad JSON gives a discarded value, which fails the run. Empty
        // output skips this check altogether.
        auto summary = nlohmann::json::parse(line, nullptr, false);
        if (summary.is_discarded())
            return std::unexpected(could_not_complete());
        if (summary.is_object())
            log_summary(summary);
    }
    // Comes after the logging, so a runner that exits with an error still leaves its summary in
    // the log. Death by a signal also counts as failure.
    if (!WIFEXITED(outcome->status) || WEXITSTATUS(outcome->status) != 0)
        return std::unexpected(could_not_complete());
    return result_name;
}

} // namespace palavo::bridge
