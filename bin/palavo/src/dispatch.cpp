/*
 * Takes one invocation from raw arguments to an exit code. run_main fixes the order: environment
 * and signal dispositions first, then parsing, then logging, then dispatch. dispatch tries the
 * command variant's alternatives in turn and hands the match to the function that carries it out.
 * Failures come back as Result errors that run_main prints with exit code 1. Two commands differ:
 * corpus is reported inside dispatch with code 2, and the event key command is run before logging
 * exists.
 */
#include <palavo/cli/dispatch.h>

#include <palavo/cli/blocking_runtime.h>
#include <palavo/cli/bus.h>
#include <palavo/cli/corpus.h>
#include <palavo/cli/follow.h>
#include <palavo/cli/daemon.h>
#include <palavo/cli/event_key.h>
#include <palavo/cli/cli.h>
#include <palavo/cli/lexicon.h>
#include <palavo/cli/report.h>
#include <palavo/cli/teach.h>
#include <palavo/cli/trace.h>
#include <palavo/cli/withdraw.h>
#include <palavo/cli/output.h>
#include <palavo/cli/transcribe.h>
#include <palavo/logging/logging.h>
#include <palavo/presentation/bus_files.h>
#include <palavo/cli/replay.h>
#include <palavo/runtime/async_runtime.h>
#include <palavo/util/sigpipe.h>

#include <fmt/format.h>

#include <csignal>
#include <cstdlib>

namespace palavo::cli {

namespace {

// Returns the bare unexpected value, which converts to the Result type of the calling function.
std::unexpected<Error> not_available(Command const& command)
{
    return err(ErrorKind::unsupported, "{} is not available in this build", command_words(command));
}

// Refuses flags that have no meaning for a subcommand instead of ignoring them silently. Expects
// args.command to be set, which run_transcribe has tested by then.
Result<void> check_follower_flags(Transcribe const& args)
{
    bool const file_flags = !args.files.empty() || args.apple || args.whisper || args.stream || args.raw || args.inspect
        || args.no_truth;
    if (args.command == TranscribeSubcommand::Live && file_flags)
        return err(ErrorKind::invalid_argument,
            "`transcribe live` does not accept file engine/inspection flags (the app decides the lane)");
    // --json is refused here but not for live, where it chooses between JSON lines and the canvas
    // view.
    if (args.command == TranscribeSubcommand::Last && (file_flags || args.json))
        return err(ErrorKind::invalid_argument, "`transcribe last` does not accept file engine/inspection flags or --json");
    return {};
}

Result<void> run_transcribe(Command const& command)
{
    auto const& args = std::get<Transcribe>(command);
    // Without a subcommand the file flags are legitimate, so this branch leaves before they are
    // checked.
    if (!args.command)
        return transcribe_files(args);
    TRY(check_follower_flags(args));
    auto const bus = presentation::transcript_bus_path();
    // Whatever is not Live ends up at last, so a further subcommand would need its own branch
    // before that return.
    if (*args.command == TranscribeSubcommand::Live)
        return transcribe_live(args, bus);
    return transcribe_last(bus);
}

} // namespace

void prepare_environment(std::vector<std::string> const& args)
{
    // Looks at the raw word after the program name because nothing has been parsed yet. The final
    // 1 overwrites an inherited value.
    if (args.size() > 1 && (args[1] == "corpus" || args[1] == "replay"))
        ::setenv("PALAVO_DISABLE_KEYCHAIN", "1", 1);
    // A value set by the caller wins, even an empty one, since getenv then returns a non-null
    // pointer.
    if (!std::getenv("PALAVO_BRIDGE_DISCLAIM"))
        ::setenv("PALAVO_BRIDGE_DISCLAIM", "1", 0);
}

// The value is the process exit code; an error leaves printing and exit code 1 to run_main.
Result<std::uint8_t> dispatch(Command command)
{
    if (auto const* corpus = std::get_if<Corpus>(&command)) {
        // The corpus command reports its own failure and exits with 2.
        auto done = run_corpus(*corpus, { "corpus" });
        if (done)
            return std::uint8_t(0);
        write_stderr(fmt::format("palavo-corpus: {}\n", one_line(done.error())));
        return std::uint8_t(2);
    }
    if (auto const* trace = std::get_if<Trace>(&command)) {
        TRY(run_trace(*trace));
        return std::uint8_t(0);
    }
    if (std::holds_alternative<Transcribe>(command)) {
        TRY(run_transcribe(command));
        return std::uint8_t(0);
    }
    // Withdrawing a queued message is left out because it needs a runtime; it falls through to the
    // block further down.
    if (auto const* bus = std::get_if<Bus>(&command);
        bus && !std::holds_alternative<WithdrawQueuedMessage>(bus->command)) {
        TRY(run_bus(*bus, presentation::transcript_bus_path()));
        return std::uint8_t(0);
    }
    if (auto const* lexicon = std::get_if<Lexicon>(&command)) {
        TRY(run_lexicon(*lexicon));
        return std::uint8_t(0);
    }
    if (auto const* teach = std::get_if<Teach>(&command)) {
        TRY(run_teach(*teach));
        return std::uint8_t(0);
    }
    // These bodies run on a runtime of their own, which must exist before
    // they start; it is dropped when they return.
    bool const needs_runtime = std::holds_alternative<ReportArgs>(command) || std::holds_alternative<DaemonArgs>(command)
        || std::holds_alternative<ReplayArgs>(command)
        || (std::holds_alternative<Bus>(command)
            && std::holds_alternative<WithdrawQueuedMessage>(std::get<Bus>(command).command));
    if (needs_runtime) {
        auto runtime = TRY(blocking_runtime());
        if (auto const* replay = std::get_if<ReplayArgs>(&command)) {
            TRY(run_replay(*replay, *runtime));
            return std::uint8_t(0);
        }
        if (auto const* report = std::get_if<ReportArgs>(&command)) {
            TRY(run_report(*report, *runtime));
            return std::uint8_t(0);
        }
        if (auto const* daemon = std::get_if<DaemonArgs>(&command)) {
            TRY(run_daemon(*daemon, *runtime));
            return std::uint8_t(0);
        }
        // The other Bus commands returned earlier, so a Bus that gets here holds a withdraw and
        // std::get cannot throw.
        if (auto const* bus = std::get_if<Bus>(&command)) {
            TRY(run_withdraw(std::get<WithdrawQueuedMessage>(bus->command), *runtime));
            return std::uint8_t(0);
        }
        return not_available(command);
    }
    // Reached by alternatives without a branch above, such as McpEventKey, which run_main handles
    // itself.
    return not_available(command);
}

int run_main(std::vector<std::string> const& args)
{
    // Comes first because setenv must not run while another thread may be reading the environment.
    prepare_environment(args);
    // SIGPIPE stays ignored: bridge pipes must fail with EPIPE. A closed
    // standard output still ends the process by the signal (write_stdout).
    util::ignore_sigpipe();
    // A file grown past the size limit fails its write with EFBIG, which is
    // reported, instead of killing the program before the transcript prints.
    ::signal(SIGXFSZ, SIG_IGN);

    auto parsed = parse_command_line(args);
    // No command means the parser has already settled the outcome. A failed write to standard
    // output is ignored here, so the parser's exit code stands.
    if (!parsed.command) {
        if (!parsed.out.empty())
            (void)write_stdout(parsed.out);
        if (!parsed.err.empty())
            write_stderr(parsed.err);
        return parsed.exit_code;
    }
    if (auto const* key = std::get_if<McpEventKey>(&*parsed.command)) {
        // Fails silently: this command never writes to standard error or the
        // log, so it runs before logging is set up.
        return run_event_key(key->fd) ? 0 : 1;
    }
    logging::init_logging_with_default_filter("warn");
    auto result = dispatch(std::move(*parsed.command));
    if (!result) {
        write_stderr(fmt::format("palavo: {}\n", one_line(result.error())));
        return 1;
    }
    // An unsigned 8-bit value widens to 0..255, the range a process exit status can carry.
    return *result;
}

} // namespace palavo::cli
