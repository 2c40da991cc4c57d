// `corpus run`: one worker process per profile, one after the other, each
// with the profile's pinned environment and a private data directory; the
// operator's configuration is fingerprinted before and after, and the
// retained report says what was measured and what was not.
#include "corpus_internal.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <plist/plist.h>

#include <palavo/audio/audio_file.h>
#include <palavo/base/child.h>
#include <palavo/base/crypto.h>
#include <palavo/base/exec_pointers.h>
#include <palavo/base/env.h>
#include <palavo/base/fd.h>
#include <palavo/base/fs.h>
#include <palavo/base/time.h>
#include <palavo/cli/output.h>
#include <palavo/config/runtime/paths.h>

// The process's own environment block, a null-terminated array that parent_environment copies.
extern char** environ;

namespace palavo::cli {

namespace {

using json::Json;

// Dropped from what the operator's shell passes on, so that a profile is measured with its own
// pins. worker_environment sets the first eight again with fixed or pinned values; the last four
// stay unset in the worker.
constexpr std::string_view removed_variables[] = { "PALAVO_ASR_MODE", "STT_TAIL_PROVIDER", "PALAVO_SILERO_FUSION",
    "PALAVO_STT_INITIAL_PROMPT_ENABLED", "PALAVO_LOCAL_STT_FINAL_PASS", "PALAVO_APPLE_STT_ALLOW_DOWNLOAD", "PALAVO_APPLE_STT_BRIDGE",
    "PALAVO_BRIDGE_DISCLAIM", "PALAVO_STT_ENGINE", "FINAL_PASS_MODE", "PALAVO_FINAL_PASS_MODE", "PALAVO_LAYERED_TRANSCRIPTION" };
// Dropped too, unless the profile's pins have cloud_variables_kept set.
constexpr std::string_view cloud_variables[] = { "STT_FILE_API_KEY", "STT_LIVE_API_KEY", "STT_FILE_ENDPOINT", "STT_LIVE_ENDPOINT",
    "STT_API_KEY", "STT_ENDPOINT", "PALAVO_STT_ENDPOINT" };

// Whether the "NAME=value" entry names `name`.
bool names(std::string_view entry, std::string_view name)
{
    // The strict size test keeps entry[name.size()] in range. Checking for the equals sign stops a
    // longer name from matching: STT_ENDPOINT does not match STT_ENDPOINT_X=1, because the next
    // character is an underscore.
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

// Removes each entry of that name before appending the new one. An environment can hold
// duplicates, and a lookup that takes the first match would otherwise still see the inherited
// value.
void set_variable(std::vector<std::string>& env, std::string_view name, std::string_view value)
{
    std::erase_if(env, [&](std::string const& entry) { return names(entry, name); });
    env.push_back(fmt::format("{}={}", name, value));
}

// Copies the strings, so building a worker's environment never changes this process's own.
std::vector<std::string> parent_environment()
{
    std::vector<std::string> out;
    // environ itself can be null, for example after clearenv, which gives an empty list.
    for (char** entry = environ; entry && *entry; ++entry)
        out.emplace_back(*entry);
    return out;
}

// The plist's XML form, so a file stored again in the binary encoding with
// the same content hashes alike.
Result<std::string> canonical_plist(fs::path const& path)
{
    auto bytes = TRY_CONTEXT(read_file_bounded(path, corpus_report_read_limit), "canonicalize preferences plist {}", path.string());
    plist_t root = nullptr;
    // The library takes a 32-bit length. A larger buffer is not parsed at all, root stays null,
    // and the caller gets the same error as for a plist that does not parse.
    if (bytes.size() <= UINT32_MAX)
        plist_from_memory(bytes.data(), std::uint32_t(bytes.size()), &root);
    if (!root)
        return err(ErrorKind::invalid_argument, "plutil could not canonicalize preferences plist {} (status=exit status: 1)", path.string());
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(root, &xml, &length);
    // The tree is released before xml is checked, so the failure return below does not leak it.
    // The XML is a separate buffer and outlives the tree.
    plist_free(root);
    if (!xml)
        return err(ErrorKind::invalid_argument, "plutil could not canonicalize preferences plist {} (status=exit status: 1)", path.string());
    // Copied by length into an owned string, because the buffer belongs to the library and has to
    // go back through its own free function.
    std::string out(xml, length);
    plist_to_xml_free(xml);
    return out;
}

// Tells a worker that exited by itself from one that was ended. The code goes into the report as
// worker_exit but plays no part in the verdict.
struct WorkerOutcome {
    std::optional<std::int32_t> exit_code; // none: ended by a signal (or killed at the limit)
};

// Waits for the worker, at most `limit`; past it the worker's whole process
// group is killed.
Result<WorkerOutcome> wait_worker(pid_t pid, std::chrono::seconds limit)
{
    // A pidfd becomes readable when the process ends, so poll can wait for the exit and the
    // deadline together. Where the call fails, pidfd is negative and the loop falls back to
    // looking every 50 ms.
    int const pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
    UniqueFd guard(pidfd);
    // The steady clock keeps the limit correct when the wall clock is changed during a long run.
    auto const deadline = std::chrono::steady_clock::now() + limit;
    bool killed = false;
    for (;;) {
        // Reaping comes before the deadline check in each round, so a worker that finished just
        // before the limit still has its real exit code reported.
        auto reaped = TRY(try_reap_child(pid, "corpus worker"));
        if (reaped) {
            if (killed || !WIFEXITED(*reaped))
                return WorkerOutcome {};
            return WorkerOutcome { WEXITSTATUS(*reaped) };
        }
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A negative pid addresses the process group, which takes the worker's own children along.
        // This relies on launch_worker having spawned the worker as leader of its own group;
        // otherwise no group with that number would exist.
        if (left.count() <= 0 && !killed) {
            ::kill(-pid, SIGKILL);
            killed = true;
        }
        if (killed) {
            // Collects the killed worker so that no zombie remains. The status is dropped because
            // the outcome after a kill is the empty exit code in any case.
            int status = reap_child(pid);
            (void)status;
            return WorkerOutcome {};
        }
        if (pidfd >= 0) {
            struct pollfd p { pidfd, POLLIN, 0 };
            // The cap keeps the value within int for very long limits. With 90 seconds left, the
            // loop polls for 60000 ms, goes round, and then polls for the remaining 30000 ms.
            int const wait_ms = int(std::min<std::int64_t>(left.count(), 60'000));
            // An interrupted poll is no failure: the loop goes round and works out the remaining
            // time afresh.
            if (::poll(&p, 1, wait_ms) < 0 && errno != EINTR)
                return errno_error("wait for corpus worker", errno);
        } else {
            ::usleep(50'000); // no pidfd on this kernel: look again shortly
        }
    }
}

// Starts exe with argv and exactly the given environment, then blocks in wait_worker until the
// worker has ended. The token only names the profile in error messages.
Result<WorkerOutcome> launch_worker(fs::path const& exe, std::vector<std::string> const& argv, std::vector<std::string> env,
    std::string_view token, std::chrono::seconds limit)
{
    auto const context = fmt::format("launch profile {}", token);
    // Becomes the worker's standard input, so it reads end of file at once and cannot take input
    // from the operator's terminal.
    int const null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0)
        return errno_error(context, errno);
    UniqueFd null_guard(null);
    ChildFileActions actions({ { null, 0 } });
    // A failure while preparing the file actions is kept in the object, so it has to be asked for
    // before the spawn.
    if (auto const* failed = actions.handover_error())
        return err(Error(*failed).context(context));
    // The own group is what lets wait_worker kill the worker with all its children without hitting
    // this process.
    ChildSpawnAttributes attributes(ProcessGroup::own);
    auto args = exec_pointers(argv);
    auto envp = exec_pointers(env);
    pid_t pid = 0;
    // posix_spawn returns the error number and does not promise to set errno, which is why rc is
    // passed on below.
    int const rc = ::posix_spawn(&pid, exe.c_str(), actions.get(), attributes.get(), args.data(), envp.data());
    if (rc != 0)
        return errno_error(context, rc);
    return wait_worker(pid, limit);
}

// The report a worker of this run published: present, this commit and
// profile, and made after the worker started.
std::optional<ProfileReport> read_back(fs::path const& path, std::string const& commit, ReplayProfile profile, std::int64_t started_ms)
{
    // A symbolic link at the report path is not followed. This and every other failure in this
    // function gives an empty result, which run_corpus_run counts as a missing report, not as an
    // error that stops the run.
    auto text = read_file_bounded(path, corpus_report_read_limit, FollowLinks::no);
    if (!text)
        return std::nullopt;
    auto report = read_profile_report(*text);
    // A readable report still has to belong to this run: another commit or another profile
    // disqualifies it.
    if (!report || report->commit != commit || report->profile != profile)
        return std::nullopt;
    auto const generated = parse_rfc3339(report->generated_at);
    // The parsed time is in fractional seconds. Rounding to the nearest millisecond matters
    // because a product such as 4999.9999 would be truncated to 4999 and make a report from the
    // starting millisecond look too old. An equal time is accepted.
    if (!generated || std::llround(*generated * 1000.0) < started_ms)
        return std::nullopt;
    return std::move(*report);
}

// The selected audio's length, for the worker's time limit; a recording that
// does not decode counts as none (its worker fails on it soon).
double selected_audio_seconds(std::vector<Clip> const& clips)
{
    double total = 0;
    for (auto const& clip : clips) {
        // Each clip is decoded in full before the first worker starts. A clip with 480000 samples
        // at 16000 Hz adds 30 seconds.
        auto decoded = audio::load_audio_file(clip.path);
        if (decoded && decoded->sample_rate > 0)
            total += double(decoded->samples.size()) / decoded->sample_rate;
    }
    return total;
}

// The environment variable wins when it is a plain number of seconds. Otherwise the limit is three
// times the audio of all runs plus 300 seconds: 120.5 seconds of audio and 2 runs give 723 + 300 =
// 1023 seconds.
std::chrono::seconds worker_limit(double audio_seconds, std::size_t runs)
{
    if (auto text = env_utf8("PALAVO_CORPUS_WORKER_TIMEOUT_SECS")) {
        char* end = nullptr;
        auto const value = std::strtoull(text->c_str(), &end, 10);
        // The whole text must be digits up to its end, so an empty value or one like 90s falls
        // through to the computed limit.
        if (end && *end == '\0' && !text->empty())
            return std::chrono::seconds(value);
    }
    // The fixed 300 seconds remain even when no clip could be decoded and the audio length is
    // zero.
    return std::chrono::seconds(std::int64_t(std::ceil(3.0 * audio_seconds * double(runs))) + 300);
}

// What is known about one profile after its worker ended. Exit code and report are independent: a
// worker can fail and still have published a report, or exit with 0 without an acceptable one.
struct ProfileStatus {
    ReplayProfile profile;
    std::optional<std::int32_t> worker_exit;
    std::optional<ProfileReport> report;
    // Both counts come from the report when there is one. Without it, successful stays 0 and
    // failed becomes the full number of executions asked for.
    std::uint64_t successful { 0 };
    std::uint64_t failed { 0 };
};

// An absent score is written as null, so it cannot be taken for a measured 0.
Json optional_json(std::optional<double> value) { return value ? Json(*value) : Json(nullptr); }

// Each key is written for each profile. Without a report, the values that only a report could
// supply are null, while the counts are still numbers.
Json status_json(ProfileStatus const& s)
{
    Json out = Json::object();
    out["profile"] = json_name(s.profile);
    out["worker_exit"] = s.worker_exit ? Json(*s.worker_exit) : Json(nullptr);
    out["report_present"] = s.report.has_value();
    out["successful_executions"] = s.successful;
    out["failed_executions"] = s.failed;
    out["observed_layered"] = s.report ? Json(s.report->observed_layered) : Json(nullptr);
    out["mean_wer"] = optional_json(s.report ? s.report->mean_wer : std::nullopt);
    out["mean_cer"] = optional_json(s.report ? s.report->mean_cer : std::nullopt);
    out["mean_character_parity"] = optional_json(s.report ? s.report->mean_character_parity : std::nullopt);
    out["quality_html"] = s.report ? Json(s.report->quality_html) : Json(nullptr);
    return out;
}

Json fingerprints_json(std::vector<FileFingerprint> const& list)
{
    Json out = Json::array();
    for (auto const& f : list)
        out.push_back(fingerprint_to_json(f));
    return out;
}

// Reads its figures back from the finished JSON so that both reports agree. The keys used here
// must already be set with the right types: looking up a missing key on a const object is
// undefined in the JSON library, and a wrong type throws.
std::string report_markdown(Json const& report, std::vector<ProfileStatus> const& statuses, FileFingerprint const& bridge)
{
    auto const yes_no = [](bool value) { return value ? "true" : "false"; };
    std::string md = "# Palavo corpus parity report\n\n";
    md += fmt::format("- Engine contract: `{}`\n", corpus_engine_contract);
    md += fmt::format("- Commit: `{}`\n", report["commit"].get<std::string>());
    md += fmt::format("- Apple STT bridge SHA-256: `{}`\n", bridge.sha256.value_or("missing"));
    md += fmt::format("- Distinct recordings: {}\n", report["distinct_recordings"].get<std::uint64_t>());
    md += fmt::format("- Executions: {}/{} successful\n", report["successful_executions"].get<std::uint64_t>(),
        report["requested_executions"].get<std::uint64_t>());
    md += fmt::format("- Operator config hashes unchanged: {}\n", yes_no(report["configuration_files_unchanged"].get<bool>()));
    md += "- Operator settings loaded: no\n- Operator dotenv loaded: no\n";
    md += fmt::format("- Keychain access disabled: {}\n", yes_no(report["keychain_disabled"].get<bool>()));
    md += fmt::format("- Permission request APIs called: {}\n", yes_no(report["permission_request_apis_called_by_tool"].get<bool>()));
    md += fmt::format("- TCC state fully proven unchanged: {}\n", yes_no(report["permission_state_proven_unchanged"].get<bool>()));
    md += fmt::format("- Measurement policy: `{}`\n\n", report["measurement_policy"].get<std::string>());
    md += "| Profile | OK | Failed | Observed L1 | Mean WER | Mean CER | Char parity | Orvik quality |\n";
    md += "|---|---:|---:|---|---:|---:|---:|---|\n";
    for (auto const& s : statuses) {
        // Three answers are possible: yes or no as the worker observed it, and n/a when there is
        // no report to ask.
        auto const observed = s.report ? (s.report->observed_layered ? "yes" : "no") : "n/a";
        auto const quality = s.report ? fmt::format("[open]({})", s.report->quality_html) : std::string("n/a");
        // This table shows the as_str token, also used for file names, whereas status_json writes
        // the json_name spelling.
        md += fmt::format("| `{}` | {} | {} | {} | {} | {} | {} | {} |\n", as_str(s.profile), s.successful, s.failed, observed,
            optional_score(s.report ? s.report->mean_wer : std::nullopt), optional_score(s.report ? s.report->mean_cer : std::nullopt),
            optional_score(s.report ? s.report->mean_character_parity : std::nullopt), quality);
    }
    md += "\n## Coverage boundary\n\n"
          "This is production PCM-session replay through stop adjudication and lexicon delivery. It does not prove CoreAudio "
          "microphone capture, BlackHole loopback, hotkey modes, target-app paste, inline LLM formatting, or TCC continuity. "
          "Those surfaces remain explicit in `report.json`.\n";
    return md;
}

} // namespace

// The environment values that set one profile apart, consumed by worker_environment. The
// initialisers are positional, so they depend on the member order of ProfilePins.
ProfilePins profile_pins(ReplayProfile profile)
{
    using P = ReplayProfile;
    switch (profile) {
    case P::AppleLayer0: return { "apple_only", "inprocess", "off", "0", false, false };
    case P::AppleLayer1Inprocess: return { "local_power", "inprocess", "off", "0", true, false };
    case P::AppleLayer1Sidecar: return { "local_power", "sidecar", "off", "0", true, false };
    case P::AppleLayer1Remote: return { "local_power", "remote", "off", "0", true, true };
    // The four fusion profiles share one environment. What tells their workers apart is the token
    // passed with --profile.
    case P::AppleLayer1FusionUtterance:
    case P::AppleLayer1FusionLeftPad:
    case P::AppleLayer1FusionStablePrompt:
    case P::AppleLayer1FusionIdempotent: return { "local_power", "inprocess", "on", "0", true, false };
    case P::AppleLayer1LocalFinalPass: return { "local_power", "inprocess", "off", "1", true, false };
    }
    // Reached only for a value that is no enumerator listed above; it gets the same pins as
    // AppleLayer0.
    return { "apple_only", "inprocess", "off", "0", false, false };
}

// Builds a worker's environment from a copy of the parent's: unrelated variables such as PATH pass
// through, listed ones are dropped, and the pinned ones are set last.
std::vector<std::string> worker_environment(std::vector<std::string> const& parent, ReplayProfile profile, fs::path const& data_dir,
    fs::path const& bridge)
{
    auto env = parent;
    auto const pins = profile_pins(profile);
    set_variable(env, "PALAVO_DATA_DIR", data_dir.string());
    // Points at a name inside the worker's data directory that this code never creates, replacing
    // any path the operator had set.
    set_variable(env, "PALAVO_ENV_PATH", (data_dir / "absent.env").string());
    auto const drop = [&](std::string_view name) { std::erase_if(env, [&](std::string const& entry) { return names(entry, name); }); };
    // Must come before the assignments further down, because several of the dropped names are set
    // again there and would be lost if the order were reversed.
    for (auto const name : removed_variables)
        drop(name);
    if (!pins.cloud_variables_kept)
        for (auto const name : cloud_variables)
            drop(name);
    // This name is not in the removal list; set_variable itself replaces an inherited value.
    set_variable(env, "PALAVO_DISABLE_KEYCHAIN", "1");
    set_variable(env, "PALAVO_ASR_MODE", pins.asr_mode);
    set_variable(env, "PALAVO_APPLE_STT_BRIDGE", bridge.string());
    set_variable(env, "PALAVO_BRIDGE_DISCLAIM", "1");
    set_variable(env, "STT_TAIL_PROVIDER", pins.tail_provider);
    set_variable(env, "PALAVO_SILERO_FUSION", pins.silero_fusion);
    set_variable(env, "PALAVO_STT_INITIAL_PROMPT_ENABLED", "off");
    set_variable(env, "PALAVO_APPLE_STT_ALLOW_DOWNLOAD", "0");
    set_variable(env, "PALAVO_LOCAL_STT_FINAL_PASS", pins.local_final_pass);
    return env;
}

// Passes only when each requested execution succeeded. 11 of 12 fails, 12 of 12 with 1 failure
// reported also fails, and so does a request for 0, since a run that measured nothing proves
// nothing.
Result<void> validate_execution_counts(std::uint64_t requested, std::uint64_t successful, std::uint64_t failed)
{
    if (requested > 0 && successful == requested && failed == 0)
        return {};
    return err(ErrorKind::invalid_argument, "corpus replay incomplete: {}/{} successful, {} failed; see retained report", successful,
        requested, failed);
}

// Four decimals, so 0.125 becomes 0.1250, while a missing score shows as n/a.
std::string optional_score(std::optional<double> value) { return value ? fmt::format("{:.4f}", *value) : std::string("n/a"); }

// Called once before and once after the workers. The labels and their order are fixed, which lets
// the two lists be compared element by element.
Result<std::vector<FileFingerprint>> operator_configuration_fingerprints()
{
    auto const home_env = read_env("HOME");
    if (home_env.state == EnvText::State::absent)
        return err(ErrorKind::unavailable, "HOME is unavailable for configuration fingerprinting");
    fs::path const home = home_env.value;
    std::vector<FileFingerprint> out;
    out.push_back(TRY(fingerprint_file("settings_json", home / "Library/Application Support/Palavo/settings.json")));
    out.push_back(TRY(fingerprint_file("dotenv", home / ".palavo/.env")));
    auto const plist = home / "Library/Preferences/com.tamberlin.palavo.plist";
    FileFingerprint semantic { "preferences_plist_semantic", false, std::nullopt };
    std::error_code ec;
    // With the error code, a missing or unreachable plist does not throw; it is recorded as not
    // existing and without a hash. A plist that exists but cannot be parsed makes the whole
    // function fail.
    if (fs::is_regular_file(plist, ec)) {
        semantic.exists = true;
        semantic.sha256 = sha256_hex(TRY(canonical_plist(plist)));
    }
    out.push_back(std::move(semantic));
    return out;
}

// Checks the arguments, fingerprints the operator's files, runs the workers in the order given,
// fingerprints again, writes both reports and only then decides the result. A TRY that fails
// before the reports are written leaves this run without a report.json.
Result<void> run_corpus_run(Run const& args, std::vector<std::string> const& prefix)
{
    auto const config_dir = config::config_dir();
    if (args.runs == 0)
        return err(ErrorKind::invalid_argument, "--runs must be greater than zero");
    if (args.profiles.empty())
        return err(ErrorKind::invalid_argument, "at least one replay profile is required");
    auto const bridge = TRY(fingerprint_file("apple_stt_bridge", args.apple_bridge));
    if (!bridge.exists)
        return err(ErrorKind::invalid_argument, "--apple-bridge must name an existing file");
    TRY_CONTEXT(create_private_directories(args.out_dir), "create report directory {}", args.out_dir.string());
    TRY(make_private_directory(args.out_dir));
    auto discovery = TRY(discover_corpus(args.roots, args.references, args.max_recordings));
    if (discovery.clips.empty())
        return err(ErrorKind::invalid_argument, "no recordings match reference policy {}", report_name(args.references));
    // Has to happen before the first worker starts, or a change made by that worker would be part
    // of the baseline.
    auto const before = TRY(operator_configuration_fingerprints());
    std::error_code ec;
    // The resolved path only serves as argv[0]; the program started is /proc/self/exe.
    auto const exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return err(Error::from_errno("/proc/self/exe", ec.value()).context("resolve corpus runner executable"));
    // One limit for each worker, not for the whole run. It is computed once because the workers
    // are all given the same selection and number of runs.
    auto const limit = worker_limit(selected_audio_seconds(discovery.clips), args.runs);
    std::uint64_t const selected = discovery.clips.size();
    auto const parent = parent_environment();

    std::vector<ProfileStatus> statuses;
    std::uint64_t successful = 0;
    std::uint64_t failed = 0;
    std::size_t completed = 0;
    for (auto const profile : args.profiles) {
        auto const token = std::string(as_str(profile));
        auto const runtime_dir = args.out_dir / "runtime";
        auto const data_dir = runtime_dir / token;
        TRY(create_private_directories(data_dir));
        TRY(make_private_directory(runtime_dir));
        TRY(make_private_directory(data_dir));
        // The file name contains the token, so each profile has its own report. The path goes to
        // the worker as --out and is read back once the worker has ended.
        auto const report_path = args.out_dir / fmt::format("profile-{}.json", token);
        // An earlier run's report must not be read back as this worker's.
        if (std::error_code rm; !fs::remove(report_path, rm) && rm)
            return err(Error::from_errno(fmt::format("remove stale profile report {}", report_path.string()), rm.value()));

        // The child's command line is the executable, then prefix, then worker with its options.
        // The prefix holds the arguments that lead back to this group of subcommands, so it must
        // stand before worker.
        std::vector<std::string> argv = prefix;
        argv.insert(argv.begin(), exe.string());
        for (auto const& arg : { std::string("worker"), std::string("--audio-read-root"), config_dir.string(), std::string("--out"),
                 report_path.string(), std::string("--profile"), token, std::string("--runs"), std::to_string(args.runs),
                 std::string("--references"), std::string(as_str(args.references)), std::string("--language"), args.language,
                 std::string("--commit"), args.commit, std::string("--apple-bridge"), args.apple_bridge.string() })
            argv.push_back(arg);
        // The selection options are repeated for the worker, so that it gets the same limit, roots
        // and reference policy that selected was counted from.
        if (args.max_recordings) {
            argv.push_back("--max-recordings");
            argv.push_back(std::to_string(*args.max_recordings));
        }
        for (auto const& root : args.roots) {
            argv.push_back("--root");
            argv.push_back(root.string());
        }
        // Taken before the launch, since read_back refuses a report older than this moment.
        auto const started_ms = now_unix_ms();
        // This very program, even when its file was replaced since it started.
        auto outcome = TRY(launch_worker("/proc/self/exe", argv, worker_environment(parent, profile, data_dir, args.apple_bridge), token, limit));

        // A failed or killed worker does not stop the loop; the remaining profiles still run and
        // the verdict comes at the end.
        ProfileStatus status { profile, outcome.exit_code, read_back(report_path, args.commit, profile, started_ms) };
        if (status.report) {
            status.successful = status.report->successful_executions;
            status.failed = status.report->failed_executions;
            // Counts accepted reports, not clean exits.
            ++completed;
        } else {
            // Without a report the whole share counts as failed: 2 runs over 10 recordings add 20.
            status.failed = args.runs * selected;
        }
        successful += status.successful;
        failed += status.failed;
        // The status is moved away here, so its counts have to be added to the totals first.
        statuses.push_back(std::move(status));
    }
    auto const after = TRY(operator_configuration_fingerprints());
    // Compares label, existence and hash of each file, so a file that appeared or vanished during
    // the run counts as a change too.
    bool const unchanged = before == after;
    // With 2 runs, 10 recordings and 9 profiles this is 180, the number the successes have to
    // reach.
    std::uint64_t const requested = args.runs * selected * args.profiles.size();

    Json report = Json::object();
    report["schema"] = corpus_schema;
    report["engine_contract"] = corpus_engine_contract;
    report["generated_at"] = corpus_timestamp();
    report["commit"] = args.commit;
    report["corpus"] = census_to_json(discovery.census);
    report["requested_profiles"] = args.profiles.size();
    report["completed_profiles"] = completed;
    report["distinct_recordings"] = selected;
    report["requested_runs_per_recording"] = args.runs;
    report["requested_executions"] = requested;
    report["successful_executions"] = successful;
    report["failed_executions"] = failed;
    Json status_list = Json::array();
    for (auto const& s : statuses)
        status_list.push_back(status_json(s));
    report["profile_status"] = std::move(status_list);
    report["configuration_files_before"] = fingerprints_json(before);
    report["configuration_files_after"] = fingerprints_json(after);
    report["configuration_files_unchanged"] = unchanged;
    // This flag and the other literal ones below are constants that state how the tool is set up;
    // nothing is probed for them during the run.
    report["operator_settings_loaded"] = false;
    report["operator_dotenv_loaded"] = false;
    report["keychain_disabled"] = true;
    report["apple_stt_bridge"] = fingerprint_to_json(bridge);
    report["permission_request_apis_called_by_tool"] = false;
    report["tcc_database_inspected"] = false;
    report["permission_state_proven_unchanged"] = false;
    report["measurement_policy"] = "measurement_only_operator_decides";
    // Fixed statements about the reach of the method. They do not depend on which profiles ran or
    // how they ended.
    Json coverage = Json::object();
    coverage["production_pcm_session_replay"] = "covered";
    coverage["production_stop_adjudication"] = "covered";
    coverage["production_lexicon_delivery"] = "covered";
    coverage["coreaudio_microphone_capture"] = "not_covered_by_file_replay";
    coverage["blackhole_loopback_capture"] = "not_covered_by_file_replay";
    coverage["hold_toggle_hotkey_modes"] = "not_covered_by_file_replay";
    coverage["clipboard_paste_and_target_app"] = "not_covered_by_file_replay";
    coverage["cloud_gateway"] = "covered_only_when_apple_layer1_remote_is_requested_and_configured";
    coverage["inline_llm_formatting"] = "not_covered_by_current_replay_seam";
    coverage["tcc_permissions"] = "not_mutated_or_fully_verified";
    report["coverage"] = std::move(coverage);

    auto const report_path = args.out_dir / "report.json";
    // Both reports are written before the verdict, so a run that fails on its counts still leaves
    // its evidence on disk.
    TRY(atomic_write_private(report_path, report.dump(2, ' ', false, Json::error_handler_t::replace)));
    TRY(atomic_write_private(args.out_dir / "report.md", report_markdown(report, statuses, bridge)));
    TRY(write_stdout(fmt::format("corpus parity: distinct={} executions={}/{} config_unchanged={} report={}\n", selected, successful,
        requested, unchanged ? "true" : "false", report_path.string())));

    // The missing reports are the requested profiles less the accepted ones; 9 requested and 8
    // accepted give 1.
    return corpus_run_verdict(args.profiles.size() - completed, args.profiles.size(), requested, successful, failed, unchanged);
}

// The checks go from the most specific cause to the most general. A missing report also spoils the
// execution counts, so it is tested first and named as the reason. The configuration check only
// decides when all executions succeeded.
Result<void> corpus_run_verdict(std::size_t missing_reports, std::size_t requested_profiles, std::uint64_t requested,
    std::uint64_t successful, std::uint64_t failed, bool configuration_unchanged)
{
    if (missing_reports > 0)
        return err(ErrorKind::other, "{} of {} profile workers failed to publish a report", missing_reports, requested_profiles);
    TRY(validate_execution_counts(requested, successful, failed));
    if (!configuration_unchanged)
        return err(ErrorKind::other, "corpus replay changed configuration; retained report is not an acceptance pass");
    return {};
}

} // namespace palavo::cli

namespace palavo::cli {

// Picks the body by the alternative the variant holds. Only the run command needs prefix, to build
// the command lines of its workers, and those workers come back through the last branch.
Result<void> run_corpus(Corpus const& command, std::vector<std::string> const& prefix)
{
    if (auto const* compare = std::get_if<CorpusCompare>(&command.command))
        return run_compare(*compare);
    if (auto const* census = std::get_if<Census>(&command.command))
        return run_census(*census);
    if (auto const* run = std::get_if<Run>(&command.command))
        return run_corpus_run(*run, prefix);
    // The other three alternatives have been ruled out by now; std::get would throw if the variant
    // held anything but WorkerArgs.
    return run_worker(std::get<WorkerArgs>(command.command));
}

} // namespace palavo::cli
