/*
 * Runs the quality loop, either once or as a daemon that repeats it after a pause until it is told
 * to stop. One run has a report made, compares it with a baseline, proposes or applies changes to
 * gate thresholds, prompt rules and lexicon, and stores its analysis beside the report. Its last
 * step appends a line to the history, and that line links the runs: the next one takes its default
 * baseline from it, and the daemon finds there the report whose mismatches it counts. Files are
 * reached through the canonical configuration root, which must therefore be resolved first. The
 * only state kept in memory between iterations is the previous mismatch count.
 */
#include <palavo/cli/daemon.h>

#include <palavo/base/fs.h>
#include <palavo/base/pread_all.h>
#include <palavo/base/text.h>
#include <palavo/base/unicode.h>
#include <palavo/cli/output.h>
#include <palavo/cli/report.h>
#include <palavo/config/runtime/paths.h>
#include <palavo/os/notifications.h>
#include <palavo/quality/lexicon_restore.h>
#include <palavo/quality/lexicon_store.h>
#include <palavo/quality/quality_loop.h>
#include <palavo/quality/quality_report.h>
#include <palavo/runtime/async_runtime.h>
#include <palavo/util/rooted.h>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace palavo::cli {

namespace {

namespace loop = quality::loop;
namespace asio = boost::asio;
using quality::QualityReport;

// Only the end of the quality history is read: its last line is all the loop
// needs, and the file grows by one line per run for ever.
constexpr std::size_t history_tail_limit = std::size_t { 1 } << 20;

// The mismatch count of the previous daemon iteration.
std::atomic<std::size_t> PENDING_MISMATCHES { 0 };

std::string display(fs::path const& path)
{
    return path.string();
}

std::optional<std::string_view> as_metrics_reference(DaemonReferenceSourceArg value)
{
    return as_str(value);
}

// Corpus is the result after the switch, so it also serves as the answer for a value outside the
// listed ones.
loop::LexiconSource lexicon_source_of(DaemonReferenceSourceArg value)
{
    switch (value) {
    case DaemonReferenceSourceArg::Cloud: return loop::LexiconSource::cloud;
    case DaemonReferenceSourceArg::Ai: return loop::LexiconSource::ai;
    case DaemonReferenceSourceArg::Corpus: break;
    }
    return loop::LexiconSource::corpus;
}

// The text must lie under `root` and within the size limit for reports. This matters because some
// of the paths given here were read from the history file and not chosen by this run.
Result<QualityReport> load_report(fs::path const& path, fs::path const& root)
{
    auto text = TRY_CONTEXT(util::safe_read_to_string_bounded(path, root, quality::quality_report_read_limit), "Failed to read report {}",
        display(path));
    return TRY_CONTEXT(quality::read_quality_report(text), "Failed to parse report.json");
}

// The last bytes of the history (whole lines only); none when unreadable.
std::optional<std::string> read_history_tail(fs::path const& path, fs::path const& root)
{
    auto canonical_root = util::safe_canonicalize(root);
    if (!canonical_root)
        return std::nullopt;
    auto relative = util::relative_existing_path(path, *canonical_root);
    if (!relative)
        return std::nullopt;
    auto directory = util::open_root_dir(*canonical_root);
    if (!directory)
        return std::nullopt;
    // O_NONBLOCK keeps the open from hanging when the path turns out to be a FIFO; the check that
    // follows then refuses whatever is not a regular file.
    auto fd = util::open_beneath(directory->get(), *relative, O_RDONLY | O_NONBLOCK);
    if (!fd || !require_regular_file(fd->get(), display(path)))
        return std::nullopt;
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0)
        return std::nullopt;
    auto const size = std::size_t(st.st_size);
    // A file of 3 MiB is read from offset 2 MiB to its end. One that is smaller than the limit is
    // read from offset 0, and no partial line has to be cut.
    auto const window = std::min(size, history_tail_limit);
    std::string tail(window, '\0');
    // What came before a failed read or the file's end is all there is.
    tail.resize(pread_all(fd->get(), tail.data(), window, size - window).count);
    if (window < size) {
        // The window starts inside a line: that piece is not a line.
        auto first = tail.find('\n');
        // Everything up to the first newline goes, even if the window happened to begin exactly at
        // a line's start. Without a newline the whole window is a piece of one long line, and an
        // empty text is returned.
        tail = first == std::string::npos ? std::string() : tail.substr(first + 1);
    }
    return tail;
}

std::optional<std::string> last_history_line(fs::path const& path, fs::path const& root)
{
    auto tail = read_history_tail(path, root);
    if (!tail)
        return std::nullopt;
    auto line = loop::last_non_blank_line(*tail);
    if (!line)
        return std::nullopt;
    // Copied because `line` is a view into `tail`, which ends with this function. Callers can't
    // tell an unreadable history from a blank one: both give nullopt.
    return std::string(*line);
}

// Appends one line with a single write on an O_APPEND descriptor, so lines
// of concurrent runs never interleave and a crash never truncates the file.
Result<void> append_history_line(fs::path const& history, fs::path const& root, std::string const& line)
{
    auto parent = history.parent_path();
    // The folder is made first, so on a first run it is there when the file is opened beneath the
    // root with O_CREAT.
    if (auto made = create_private_directories(parent); !made)
        return err(std::move(made.error()).context(fmt::format("Failed to create directory: {}", display(parent))));
    auto canonical_root = TRY(util::safe_canonicalize(root));
    auto relative = TRY(util::relative_prepared_path(history, canonical_root));
    auto directory = TRY(util::open_root_dir(canonical_root));
    // O_RDWR and not O_WRONLY, because the last byte is read back below. O_NOFOLLOW refuses a link
    // in place of the file, and the mode 0600 applies only when the file is created here.
    auto fd = TRY_CONTEXT(util::open_beneath(directory.get(), relative, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600),
        "Failed to open file: {}", display(history));
    TRY_CONTEXT(require_regular_file(fd.get(), display(history)), "Failed to open file: {}", display(history));
    // A file that ends inside a line (a crash, a hand edit) gets its line
    // ended first, so the new line stays a line of its own.
    std::string bytes = line + "\n";
    struct stat st {};
    // Preset to a newline, so an empty file, a failed fstat or a failed read adds nothing. Only a
    // byte that was really read and is not a newline puts one in front, within the same write as
    // the new line.
    char last = '\n';
    if (::fstat(fd.get(), &st) == 0 && st.st_size > 0 && ::pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n')
        bytes.insert(bytes.begin(), '\n');
    TRY_CONTEXT(write_all(fd.get(), bytes), "Failed to write file: {}", display(history));
    return {};
}

// A file of the loop: its folder opened beneath the root (no link leads
// out), and what is there now.
struct Target {
    // The open folder is kept instead of its path, so a read and the later replacement work in the
    // same folder even if the path is renamed in between.
    UniqueFd directory;
    std::string name;
    std::optional<mode_t> existing_mode;
    bool existing { false };
};

// A missing file is no error: the target comes back with `existing` false and no mode, ready to be
// created. A missing folder is one, so callers have to create it beforehand.
Result<Target> open_target(fs::path const& path, fs::path const& root)
{
    auto canonical_root = TRY(util::safe_canonicalize(root));
    auto relative = TRY(util::relative_prepared_path(path, canonical_root));
    auto root_fd = TRY(util::open_root_dir(canonical_root));
    Target target;
    target.name = relative.filename().string();
    // "prompts/x.txt" opens "prompts" beneath the root, while a file directly in the root, such as
    // ".env", has no parent part and uses the root's own descriptor.
    if (relative.has_parent_path() && relative.parent_path() != ".")
        target.directory = TRY(util::open_beneath(root_fd.get(), relative.parent_path(), O_RDONLY | O_DIRECTORY));
    else
        target.directory = std::move(root_fd);
    struct stat st {};
    // Without following links, a link shows up as a link and is refused below as not regular,
    // instead of being judged by the file it points to.
    if (::fstatat(target.directory.get(), target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(st.st_mode))
            return err(ErrorKind::invalid_argument, "{}: not a regular file", display(path));
        target.existing = true;
        // Drops the file type and keeps the permission bits: 0100640 becomes 0640.
        target.existing_mode = st.st_mode & 07777;
    } else if (errno != ENOENT) {
        return err(Error::from_errno(display(path), errno));
    }
    return target;
}

// Replaced whole (temporary 0600, fsync, rename, folder fsync); a file
// there keeps its mode. A crash leaves the old or the new file, never half.
Result<void> replace_target(Target const& target, fs::path const& path, std::string_view bytes, std::function<void()> const& before_rename = {})
{
    AtomicWrite how { .mode = 0600 };
    if (target.existing_mode) {
        how.mode = *target.existing_mode;
        how.exact_mode = true;
    }
    how.before_rename = before_rename;
    TRY_CONTEXT(replace_file_atomic_at(target.directory.get(), target.name, bytes, how, display(path)), "Failed to write file: {}",
        display(path));
    return {};
}

Result<void> replace_under_root(fs::path const& path, fs::path const& root, std::string_view bytes)
{
    auto target = TRY(open_target(path, root));
    return replace_target(target, path, bytes);
}

Result<fs::path> canonical_under(fs::path const& path, fs::path const& root)
{
    return util::safe_canonicalize_bounded(path, root);
}

std::string stripped_rules(std::string_view text)
{
    // The first line carries the time of the tuning; only the rules count.
    text = trim_unicode(text);
    // With the header removed, a tuning made later with the same rules compares equal and
    // apply_prompt_tuning leaves the file alone. A text that is nothing but the header gives an
    // empty string.
    if (text.starts_with("# AUTO-TUNING")) {
        auto end = text.find('\n');
        text = end == std::string_view::npos ? std::string_view {} : text.substr(end + 1);
    }
    return std::string(trim_unicode(text));
}

// The action is returned even when nothing was written, so the analysis lists proposals as well.
// `applied` is false both without --apply and when the file already held the same rules. The
// folder is created in either case.
Result<loop::UpdateAction> tune_prompt(DaemonArgs const& args, fs::path const& root, loop::QualitySignals const& signals, std::size_t entries)
{
    auto prompts = TRY(util::safe_prepare_path(root / "prompts", root));
    std::error_code ec;
    fs::create_directories(prompts, ec);
    if (ec)
        return err(Error::from_errno(fmt::format("Failed to create directory: {}", display(prompts)), ec.value()));
    bool applied = false;
    if (args.apply)
        applied = TRY(apply_prompt_tuning(root, loop::prompt_tuning_text(local_time_text("%Y-%m-%d %H:%M:%S"))));
    return loop::UpdateAction { "prompt_tuning", loop::prompt_tuning_detail(signals, entries), applied };
}

Result<std::optional<loop::UpdateAction>> tune_gate(DaemonArgs const& args, fs::path const& root, loop::QualitySignals const& signals)
{
    auto env_file = root / ".env";
    // The present values come through read_env_f32, where the process environment wins over the
    // file. A threshold set there is the one the decision starts from, although the new value is
    // written to ".env".
    auto similarity = read_env_f32(env_file, root, loop::similarity_key, loop::default_similarity);
    auto novelty = read_env_f32(env_file, root, loop::novelty_key, loop::default_novelty);
    auto decision = loop::decide_gate(signals, similarity, novelty);
    if (!decision.changed())
        return std::optional<loop::UpdateAction> {};
    bool applied = false;
    if (args.apply) {
        auto first = TRY(update_env_var(env_file, root, loop::similarity_key, fmt::format("{:.3f}", decision.new_similarity)));
        // This second update reads the file afresh and therefore keeps the change the first one
        // made. The values are written with three decimals, so 0.85 becomes "0.850".
        auto second = TRY(update_env_var(env_file, root, loop::novelty_key, fmt::format("{:.3f}", decision.new_novelty)));
        // One changed key is enough; the action counts as not applied only if both values were
        // already in the file.
        applied = first == EnvUpdate::changed || second == EnvUpdate::changed;
    }
    return std::optional<loop::UpdateAction>(loop::UpdateAction { "gate_thresholds", loop::gate_detail(decision), applied });
}

Result<std::optional<loop::UpdateAction>> tune_lexicon(DaemonArgs const& args, fs::path const& root, QualityReport const& report)
{
    auto const source = lexicon_source_of(args.lexicon_source);
    auto suggestions = loop::lexicon_suggestions(report, source, args.lexicon_min_count, args.lexicon_max);
    if (suggestions.empty())
        return std::optional<loop::UpdateAction> {};
    // The path is checked with or without --apply, so a lexicon location that is refused is
    // reported in a trial run too.
    TRY(util::safe_prepare_path(quality::custom_lexicon_path(root), root));
    bool applied = false;
    if (args.apply) {
        std::vector<quality::LexiconPair> pairs;
        for (auto const& suggestion : suggestions)
            pairs.push_back({ suggestion.variant, suggestion.canonical });
        auto added = TRY(quality::add_variants_to_custom_lexicon(root, pairs));
        // Reflects whether the store wrote its file, not whether there were suggestions.
        applied = added.written;
    }
    return std::optional<loop::UpdateAction>(loop::UpdateAction { "lexicon", loop::lexicon_detail(suggestions, source), applied });
}

// The count of the report the history's last line names; 0 on any failure.
std::size_t count_pending_mismatches(fs::path const& history, fs::path const& root)
{
    auto line = last_history_line(history, root);
    if (!line)
        return 0;
    auto report_json = loop::history_text_field(*line, "report_json");
    if (!report_json)
        return 0;
    auto report = load_report(*report_json, root);
    return report ? loop::pending_mismatches(*report) : 0;
}

Result<void> write_daemon_state(fs::path const& root, fs::path const& history, std::size_t count)
{
    if (auto made = create_private_directories(root); !made)
        return err(std::move(made.error()).context(fmt::format("Failed to create config directory {}", display(root))));
    // Stays empty when there is no history line or the line lacks the field; the state file is
    // written all the same.
    std::optional<std::string> latest;
    if (auto line = last_history_line(history, root))
        latest = loop::history_text_field(*line, "report_dir");
    auto state = root / "orvik_daemon.json";
    auto text = loop::daemon_state_json(count, local_rfc3339_now(), latest);
    TRY_CONTEXT(replace_under_root(state, root, text), "Failed to write daemon state {}", display(state));
    return {};
}

struct Paths {
    fs::path root;
    fs::path input;
    fs::path out;
    fs::path history;
    std::optional<fs::path> baseline;
};

// Options given by the user win over defaults under the root. The default output folder carries
// the local time to the second, so two calls can name different folders; a run must resolve its
// paths once and keep them.
Paths resolve_paths(DaemonArgs const& args, fs::path const& root)
{
    Paths paths;
    paths.root = root;
    paths.input = args.input.value_or(root / "transcriptions");
    paths.out = args.out.value_or(root / "reports" / fmt::format("quality_{}", local_time_text("%Y%m%d-%H%M%S")));
    paths.history = args.history.value_or(root / "reports" / "quality_history.jsonl");
    paths.baseline = args.baseline;
    return paths;
}

// Goes through resolve_paths, so the daemon's extras and the run itself agree on the history's
// place. The other paths computed on the way are thrown away.
fs::path history_of(DaemonArgs const& args, fs::path const& root)
{
    return resolve_paths(args, root).history;
}

Result<fs::path> config_root()
{
    auto dir = config::config_dir();
    return TRY_CONTEXT(util::safe_canonicalize(dir), "Failed to open configuration directory {}", display(dir));
}

void run_daemon_extras(DaemonArgs const& args, fs::path const& root)
{
    auto history = util::safe_prepare_path(history_of(args, root), root);
    // The count comes from the history this loop writes, --history included.
    auto const count = history ? count_pending_mismatches(*history, root) : 0;
    // exchange stores the new count and returns the old one in one step. The count is 0 at process
    // start and is also stored as 0 when the report can't be read.
    auto const previous = PENDING_MISMATCHES.exchange(count);
    if (auto written = history ? write_daemon_state(root, *history, count) : Result<void>(err(std::move(history.error())));
        !written)
        write_stderr(fmt::format("  Failed to write daemon state: {}\n", one_line(written.error())));
    (void)write_stdout(fmt::format("  Mismatches: {} (was: {})\n", count, previous));
    auto const threshold = args.mismatch_threshold;
    // Notifies on crossing the threshold, not on being above it. With a threshold of 10, the
    // counts 4, 12, 15, 8, 11 notify at 12 and at 11. A restarted daemon begins from 0 again, so
    // its first count at or above the threshold notifies once more.
    if (count >= threshold && previous < threshold) {
        auto center = os::notification_center();
        os::notify_through(center.get(), "Palavo Quality", fmt::format("{} mismatches detected\nClick to review quality report", count));
    }
}

// Sleeps `seconds` on the runtime's timer; false when SIGINT or SIGTERM came first.
bool sleep_or_stop(runtime::Runtime& runtime, std::uint64_t seconds)
{
    // Shared by both handlers, the cancelling job and the waiting thread, all under `mutex`.
    // `woken` means that a real event came, `pending` counts handlers that haven't run yet, and
    // `cancelled` says that the posted job is done with the timer and the signal set.
    struct Wait {
        std::mutex mutex;
        std::condition_variable changed;
        bool woken { false };
        bool stopped { false };
        bool cancelled { false };
        int pending { 2 };
    };
    auto wait = std::make_shared<Wait>();
    auto executor = runtime.handle().executor();
    asio::steady_timer timer(executor);
    // The cap keeps a huge interval from overflowing the clock's arithmetic: 2^32 seconds are
    // about 4.3e18 nanoseconds, which still fits in 64 signed bits, whose limit is about 9.2e18.
    timer.expires_after(std::chrono::seconds(std::min<std::uint64_t>(seconds, std::uint64_t { 1 } << 32)));
    asio::signal_set signals(executor, SIGINT, SIGTERM);
    auto finish = [wait](bool stop, bool fired) {
        std::lock_guard lock(wait->mutex);
        // The first real event settles the outcome. A handler that runs because of the
        // cancellation has `fired` false and only lowers `pending`.
        if (fired && !wait->woken) {
            wait->woken = true;
            wait->stopped = stop;
        }
        --wait->pending;
        wait->changed.notify_all();
    };
    timer.async_wait([finish](boost::system::error_code ec) { finish(false, !ec); });
    signals.async_wait([finish](boost::system::error_code ec, int) { finish(true, !ec); });
    std::unique_lock lock(wait->mutex);
    wait->changed.wait(lock, [&] { return wait->woken; });
    // The lock must be released here, since the handlers and the posted job need the same mutex to
    // make progress.
    lock.unlock();
    // Both handlers, and the cancelling job itself, must be done before the
    // timer and the signal set go away.
    asio::post(executor, [&timer, &signals, wait] {
        timer.cancel();
        signals.cancel();
        std::lock_guard done(wait->mutex);
        // Set after both cancel calls, so the waiting thread can't return and destroy the timer
        // and the signal set while this job still uses them.
        wait->cancelled = true;
        wait->changed.notify_all();
    });
    lock.lock();
    // Waiting for `pending` alone would not do: if both handlers had already run, it would be 0
    // before the posted job got to its references to the timer and the signal set.
    wait->changed.wait(lock, [&] { return wait->pending == 0 && wait->cancelled; });
    return !wait->stopped;
}

} // namespace

float read_env_f32(fs::path const& env_file, fs::path const& root, std::string_view key, float fallback)
{
    // The environment wins over the file, but only with a usable number; otherwise the search goes
    // on in the file and ends at `fallback`. The key is copied because getenv needs a terminated
    // string, which a view doesn't promise.
    if (char const* value = std::getenv(std::string(key).c_str())) {
        std::string_view text(value);
        float parsed {};
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
        // The number must fill the whole value: "0.85" is taken, while "0.85x" or a value with a
        // leading or trailing space is passed over.
        if (!text.empty() && ec == std::errc {} && end == text.data() + text.size())
            return parsed;
    }
    auto text = util::safe_read_to_string_bounded(env_file, root, metadata_read_limit);
    if (!text)
        return fallback;
    return loop::env_text_f32(*text, key).value_or(fallback);
}

Result<EnvUpdate> update_env_var(fs::path const& env_file, fs::path const& root, std::string_view key, std::string_view value,
    std::function<void()> const& before_rename)
{
    auto target = TRY(open_target(env_file, root));
    // Stays unset for a missing file, which env_text_with can thus tell from an empty one.
    std::optional<std::string> current;
    if (target.existing) {
        auto fd = TRY_CONTEXT(util::open_beneath(target.directory.get(), target.name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW),
            "Failed to read file: {}", display(env_file));
        TRY_CONTEXT(require_regular_file(fd.get(), display(env_file)), "Failed to read file: {}", display(env_file));
        current = TRY_CONTEXT(read_fd_bounded(fd.get(), metadata_read_limit, display(env_file)), "Failed to read file: {}", display(env_file));
    }
    auto next = loop::env_text_with(current, key, value);
    // No new text means that nothing has to change, so the file is not rewritten and keeps its
    // modification time.
    if (!next)
        return EnvUpdate::unchanged;
    TRY(replace_target(target, env_file, *next, before_rename));
    return EnvUpdate::changed;
}

Result<bool> apply_prompt_tuning(fs::path const& root, std::string_view text)
{
    auto prompts = TRY(util::safe_prepare_path(root / "prompts", root));
    std::error_code ec;
    fs::create_directories(prompts, ec);
    if (ec)
        return err(Error::from_errno(fmt::format("Failed to create directory: {}", display(prompts)), ec.value()));
    auto file = prompts / "formatting_tuning.txt";
    std::string current;
    // Only a file that is certainly absent counts as empty. If it exists but can't be read, or its
    // presence can't be determined, the error is returned instead of replacing rules that were not
    // seen.
    if (auto read = util::safe_read_to_string_bounded(file, root, metadata_read_limit)) {
        current = std::move(*read);
    } else if (auto present = path_present(file); !present || *present) {
        return err(std::move(read.error()).context(fmt::format("Failed to read file: {}", display(file))));
    }
    if (stripped_rules(current) == stripped_rules(text))
        return false;
    TRY(replace_under_root(file, root, text));
    return true;
}

// Works on a copy, so the caller's arguments keep their own date, limit and formatting choice for
// the next iteration.
DaemonArgs build_daemon_check_args(DaemonArgs const& args, std::string date)
{
    DaemonArgs check = args;
    check.batch.date = std::move(date);
    check.batch.limit = 0;
    check.batch.skip_formatting = true;
    return check;
}

Result<void> run_single_with_transcription(DaemonArgs const& args, runtime::Runtime& runtime)
{
    auto const root = TRY(config_root());
    auto const paths = resolve_paths(args, root);

    auto input = TRY(util::safe_prepare_path(paths.input, root));
    std::error_code ec;
    // Tested apart from the canonicalization that follows, so a missing folder gets an error that
    // says so.
    if (!fs::exists(input, ec))
        return err(ErrorKind::not_found, "Input directory does not exist: {}", display(input));
    input = TRY(canonical_under(input, root));
    auto out = TRY(util::safe_prepare_path(paths.out, root));

    ReportArgs report_args;
    report_args.input = input;
    report_args.out = out;
    report_args.batch = args.batch;
    // The environment can switch debugging on, but can't switch off what the arguments asked for.
    report_args.batch.debug = args.batch.debug || loop::env_bool("QUALITY_DEBUG_MODE");
    auto report_dir = TRY(run_report_batch(report_args, runtime, as_metrics_reference(args.metrics_reference)));
    // From here on the folder that the report run returned is used, not the one requested, and it
    // must lie under the root as well.
    report_dir = TRY(canonical_under(report_dir, root));
    auto const current_json = report_dir / "report.json";
    auto const current = TRY(load_report(current_json, root));

    auto const history = TRY(util::safe_prepare_path(paths.history, root));

    std::optional<fs::path> baseline_path = paths.baseline;
    // A folder means its "report.json"; looked at now, after the report run
    // (the folder may be the one this run just made).
    if (std::error_code dir_ec; baseline_path && fs::is_directory(*baseline_path, dir_ec))
        baseline_path = *baseline_path / "report.json";
    // The last history line is read before this run appends its own, so it names an earlier run's
    // report. Without a line that can be parsed the run goes on without a baseline.
    if (!baseline_path)
        if (auto line = last_history_line(history, root))
            if (auto entry = loop::parse_history_entry(*line))
                baseline_path = fs::path(entry->report_json);
    std::optional<QualityReport> baseline;
    std::optional<std::string> baseline_text;
    if (baseline_path) {
        auto canonical = TRY_CONTEXT(canonical_under(*baseline_path, root), "Baseline report unavailable or outside {}", display(root));
        auto current_canonical = TRY(canonical_under(current_json, root));
        // Comparing canonical paths also catches the current report given through a link or
        // another spelling. Compared with itself, a report could not show a difference.
        if (canonical == current_canonical)
            return err(ErrorKind::invalid_argument, "Baseline report is the current report; independent comparison required");
        baseline = TRY(load_report(canonical, root));
        baseline_text = display(*baseline_path);
    }

    // A null baseline is passed when there is none. The signals below come from the current report
    // alone, so tuning doesn't depend on a baseline.
    auto compared = loop::compare_reports(current, baseline ? &*baseline : nullptr, args.regression_threshold);
    auto const signals = loop::QualitySignals::from_report(current, args.regression_threshold);

    std::vector<loop::UpdateAction> updates;
    // The three tunings run in a fixed order, which is also their order in the analysis. An error
    // in one ends the run before the analysis and the history line are written; changes already
    // applied stay.
    if (!args.no_gate && signals.post_worse_ratio)
        if (auto gate = TRY(tune_gate(args, root, signals)))
            updates.push_back(std::move(*gate));
    if (!args.no_prompt && loop::prompt_tuning_due(signals))
        updates.push_back(TRY(tune_prompt(args, root, signals, current.entries.size())));
    if (!args.no_lexicon)
        if (auto lexicon = TRY(tune_lexicon(args, root, current)))
            updates.push_back(std::move(*lexicon));

    loop::LoopAnalysis analysis;
    analysis.generated_at = local_rfc3339_now();
    analysis.current_report = display(current_json);
    analysis.baseline_report = baseline_text;
    analysis.total_entries = current.entries.size();
    analysis.compared_entries = compared.compared;
    analysis.improvement_count = compared.improvements;
    analysis.post_worse_ratio = signals.post_worse_ratio;
    analysis.ai_worse_ratio = signals.ai_worse_ratio;
    analysis.regressions = std::move(compared.findings);
    analysis.updates = std::move(updates);
    for (auto const& [name, text] : { std::pair<char const*, std::string> { "analysis.json", loop::render_analysis_json(analysis) },
             std::pair<char const*, std::string> { "analysis.md", loop::render_analysis_markdown(analysis) } }) {
        auto path = report_dir / name;
        // The root given here is the report folder itself, which is narrower than the
        // configuration root used elsewhere.
        TRY(replace_under_root(path, report_dir, text));
    }

    // Comes after the analysis files, so a run that failed earlier leaves no line and can't become
    // the next run's default baseline.
    TRY(append_history_line(history, root, loop::history_line(current, display(report_dir), display(current_json))));
    return write_stdout(fmt::format("Quality loop completed: {}\n", display(report_dir)));
}

Result<void> run_daemon(DaemonArgs const& args, runtime::Runtime& runtime)
{
    // Both variables are set in this process before the first run and stay set for all later
    // iterations.
    if (loop::env_bool("ORVIK_DAEMON_USE_CLOUD_STT"))
        ::setenv("USE_LOCAL_STT", "0", 1);
    if (args.batch.no_embeddings)
        ::setenv("PALAVO_STREAM_DISABLE_EMBEDDINGS", "1", 1);
    if (!args.daemon)
        return run_single_with_transcription(args, runtime);

    TRY(write_stdout(fmt::format("Starting quality daemon (interval: {}s, threshold: {} mismatches)\n", args.daemon_interval,
        args.mismatch_threshold)));
    for (;;) {
        // Taken anew in each iteration, so a daemon that runs past midnight moves on to the new
        // day's transcriptions.
        auto const date = local_time_text("%Y-%m-%d");
        TRY(write_stdout(fmt::format("[{}] Checking for transcriptions from {}\n", local_time_text("%H:%M:%S"), date)));
        auto check = build_daemon_check_args(args, date);
        // A failed check is reported and the loop goes on. The extras are then skipped, so the
        // remembered mismatch count and the state file stay as the last good iteration left them.
        if (auto done = run_single_with_transcription(check, runtime); !done) {
            write_stderr(fmt::format("  Error: {}\n", one_line(done.error())));
        } else if (auto root = config_root()) {
            run_daemon_extras(check, *root);
        }
        // The pause begins when the work is done: with an interval of 300 seconds and a run of 40,
        // iterations start about 340 seconds apart. Being stopped by a signal counts as a normal
        // end, not as an error.
        if (!sleep_or_stop(runtime, args.daemon_interval))
            return {};
    }
}

} // namespace palavo::cli
