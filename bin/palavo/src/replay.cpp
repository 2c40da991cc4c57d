/*
 * Replays a recorded take one or more times and keeps a JSON receipt of the result. run_replay
 * turns its argument into an audio file and, if known, a session, reads that session's card, and
 * runs the take on a blocking worker, one run after another. When all runs succeed, the same
 * receipt goes into each run's evidence directory; the first failing run ends the command and
 * leaves a failure receipt under "replays" instead. Standard output carries only the text or the
 * JSON, while progress and summary go to standard error.
 */
#include <palavo/cli/replay.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <palavo/apple_stt/readiness.h>
#include <palavo/base/crypto.h>
#include <palavo/base/fd.h>
#include <palavo/base/file_digest.h>
#include <palavo/base/fs.h>
#include <palavo/base/text.h>
#include <palavo/cli/output.h>
#include <palavo/config/runtime/paths.h>
#include <palavo/production_replay/production_replay.h>
#include <palavo/replay_card/card_reader.h>
#include <palavo/runtime/async_runtime.h>
#include <palavo/state/audio_retention.h>

#ifndef PALAVO_REPLAYER_COMMIT
// Used when the build defines no commit. It matches no hexadecimal hash, so same_build answers
// false for a take recorded with one.
#define PALAVO_REPLAYER_COMMIT "unknown"
#endif
#ifndef PALAVO_REPLAYER_PROFILE
#define PALAVO_REPLAYER_PROFILE "release"
#endif

namespace palavo::cli {

namespace fs = std::filesystem;
using OrderedJson = nlohmann::ordered_json;

namespace {

constexpr std::size_t retention_receipt_limit = 65536;
constexpr std::size_t retention_scan_limit = 4096;
constexpr std::size_t audio_hash_piece = 64 * 1024;
constexpr std::string_view receipt_name = "replay-receipt.json";

// session_id stays empty for a plain audio file that no retention receipt claims; such a take is
// replayed without a card and its receipt records a null session.
struct ResolvedTake {
    fs::path audio;
    std::optional<std::string> session_id;
};

// The session whose retention receipt owns this file (same device, inode and length).
std::optional<std::string> claiming_session(fs::path const& sessions, struct stat const& audio)
{
    std::error_code ec;
    fs::directory_iterator it(sessions, ec);
    // A sessions directory that cannot be opened means no known owner, not an error.
    if (ec)
        return std::nullopt;
    std::size_t scanned = 0;
    for (auto const& entry : it) {
        // Entries of every kind count towards the limit, not just receipts. If it is reached
        // first, the take is treated as having no session.
        if (++scanned > retention_scan_limit)
            break;
        auto const name = entry.path().filename().string();
        if (!name.ends_with(".audio-retention.json"))
            continue;
        // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the
        // open from waiting on a FIFO.
        auto fd = open_regular_file(entry.path(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        if (!fd)
            continue;
        auto text = read_fd_bounded(fd->get(), retention_receipt_limit, name);
        if (!text)
            continue;
        auto receipt = state::retention::Receipt::parse(*text);
        // The id is checked here because the caller goes on to build the card path from it. A bad
        // receipt is skipped and the search continues.
        if (!receipt || !state::retention::valid_id(receipt->session_id))
            continue;
        // Matching by device and inode finds the owner even when the audio is named by another
        // path or a hard link. A copy has its own inode and is not claimed. The length must match
        // too, so a file that has since grown or shrunk is not taken for the recorded one.
        auto const owns = std::ranges::any_of(receipt->files, [&](state::retention::OwnedFile const& file) {
            return file.device == static_cast<std::uint64_t>(audio.st_dev) && file.inode == static_cast<std::uint64_t>(audio.st_ino)
                && file.length == static_cast<std::uint64_t>(audio.st_size);
        });
        if (owns)
            return receipt->session_id;
    }
    return std::nullopt;
}

// Accepts either a path or a session id, and the path wins: an id that is also the name of a
// regular file in the working directory is read as that file.
Result<ResolvedTake> resolve_take(std::string const& take, fs::path const& config_dir)
{
    auto const sessions = config_dir / "sessions";
    struct stat st { };
    if (::stat(take.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        return ResolvedTake { fs::path(take), claiming_session(sessions, st) };
    // Only checks that the text is acceptable as a session id, before it is joined into a path
    // below; the card itself may be absent.
    if (!replay_card::card_path(config_dir, take))
        return err(ErrorKind::invalid_argument, "not an audio file or a session id: {}", take);
    auto audio = sessions / (take + ".wav");
    if (::stat(audio.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return err(ErrorKind::not_found, "session {} has no retained audio", take);
    return ResolvedTake { std::move(audio), take };
}

// Has three outcomes: a card, an empty optional when the file does not exist, or an error. A
// missing card lets the replay go on without it, while a damaged one stops it.
Result<std::optional<replay_card::ReplayCard>> read_session_card(fs::path const& config_dir, std::string const& session_id)
{
    auto path = TRY(replay_card::card_path(config_dir, session_id));
    auto text = read_file_bounded(path, replay_card::card_read_limit, FollowLinks::no);
    if (!text) {
        if (text.error().is_not_found())
            return std::optional<replay_card::ReplayCard> {};
        return err(text.error().kind(), "replay card for {} is unreadable: {}", session_id, text.error().to_string());
    }
    auto read = replay_card::read_card(*text);
    if (!read)
        return err(read.error().kind(), "replay card for {} is unreadable: {}", session_id, read.error().to_string());
    // The file name alone does not prove that the card belongs to this session, so the id stored
    // inside has to agree as well.
    if (read->schema != replay_card::schema || read->card.session_id != session_id)
        return err(ErrorKind::corrupt, "replay card for {} is unreadable: replay card schema or session mismatch", session_id);
    return std::optional<replay_card::ReplayCard>(std::move(read->card));
}

// SHA-256 of a whole file, read in pieces.
Result<std::string> audio_sha256(fs::path const& path)
{
    // Without O_NOFOLLOW a take given as a symbolic link can be hashed, in line with resolve_take,
    // whose stat follows links.
    auto fd = TRY(open_regular_file(path, O_RDONLY | O_NONBLOCK));
    return sha256_hex_of_fd(fd.get(), path.string(), audio_hash_piece);
}

std::uint64_t now_unix_ms()
{
    auto const since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives 0; converting the negative count to unsigned would give a huge
    // time instead.
    return since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// "{dir}/replay-receipt.json.pending", flushed, renamed over the receipt, the directory flushed.
Result<void> write_receipt(fs::path const& dir, std::string const& json)
{
    AtomicWrite how;
    how.temp_name = std::string(receipt_name) + ".pending";
    how.exact_mode = true;
    return replace_file_atomic(dir / receipt_name, json, how);
}

// Creates missing parents too, but sets mode 0700 on the last directory only, which is why
// write_failure_receipt calls it for "replays" and again for the directory inside.
Result<void> make_private_dirs(fs::path const& path)
{
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec)
        return errno_error(fmt::format("create {}", path.string()), ec.value());
    struct stat st { };
    // lstat does not follow links, so a symbolic link at this path is refused even if it points to
    // a directory.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return err(ErrorKind::invalid_argument, "{} is not a directory", path.string());
    // Sets the mode explicitly, so it depends neither on the umask nor on what an existing
    // directory had.
    if (::chmod(path.c_str(), 0700) != 0)
        return errno_error(fmt::format("chmod {}", path.string()), errno);
    return {};
}

Result<void> write_failure_receipt(fs::path const& config_dir, fs::path const& audio, std::optional<std::string> const& session_id,
    std::vector<std::string> const& scenario, std::uint32_t run, Error const& error)
{
    // A fresh UUID gives each failure its own directory, so earlier failure receipts are kept.
    auto const dir = config_dir / "replays" / fmt::format("failed-{}", uuid_v4());
    TRY(make_private_dirs(config_dir / "replays"));
    TRY(make_private_dirs(dir));
    auto const sha = TRY(audio_sha256(audio));
    nlohmann::json receipt; // sorted keys
    receipt["audio_sha256"] = sha;
    receipt["completed_at_unix_ms"] = now_unix_ms();
    receipt["error"] = error.to_string();
    receipt["recorded_session"] = session_id ? nlohmann::json(*session_id) : nlohmann::json(nullptr);
    receipt["replayer_build"] = { { "commit", replayer_commit() }, { "profile", replayer_profile() } };
    receipt["run"] = run;
    receipt["scenario"] = scenario;
    receipt["schema"] = "palavo.replay-failure.v1";
    // Invalid UTF-8, for example in the error text, is written as a replacement character; the
    // default handler would throw.
    return write_receipt(dir, receipt.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

OrderedJson optional_text(std::optional<std::string> const& value) { return value ? OrderedJson(*value) : OrderedJson(nullptr); }

// Why a run delivered nothing though the recogniser spoke: the seal ledger was
// on and held every word back. None when the run delivered text, or when there
// were no words to hold back (silence is an honest empty result).
std::optional<std::string> ledger_refused_everything(production_replay::RecordedTakeRun const& run,
    std::vector<production_replay::ReplayInputReceipt> const& inputs)
{
    if (!is_blank(run.text) || !run.warning_codes.contains("apple_words_retained"))
        return std::nullopt;
    auto ledger = std::ranges::find(inputs, std::string_view("seal_ledger"), &production_replay::ReplayInputReceipt::input);
    // Compares an optional with text, so an input without an effective value counts as off, like
    // any value other than "true".
    if (ledger == inputs.end() || ledger->effective != "true")
        return std::nullopt;
    std::string why = "replay delivered no text: the seal ledger admitted none of the recognised words";
    auto device = std::ranges::find(inputs, std::string_view("capture_device"), &production_replay::ReplayInputReceipt::input);
    if (device != inputs.end() && device->reason)
        why += fmt::format(" (capture_device: {})", *device->reason);
    return why + "; --ledger off replays without it";
}

} // namespace

std::string_view replayer_commit() { return PALAVO_REPLAYER_COMMIT; }
std::string_view replayer_profile() { return PALAVO_REPLAYER_PROFILE; }

// Gives no answer when the recording names no commit; otherwise compares prefixes. Recorded
// "abc1234-dirty" against replayer "abc1234f0" is cut to "abc1234", and its 7 characters match, so
// the result is true.
std::optional<bool> same_build(std::optional<std::string> const& recorded_commit, std::string_view replayer)
{
    if (!recorded_commit)
        return std::nullopt;
    std::string_view recorded = *recorded_commit;
    while (recorded.ends_with("-dirty"))
        recorded.remove_suffix(6);
    // Fewer than 7 characters are too few to identify a commit, so they count as a different
    // build.
    if (recorded.size() < 7)
        return false;
    // Compares at most 9 characters, so a full 40-character hash matches its 9-character short
    // form. A replayer commit shorter than the compared length yields false.
    auto const n = std::min<std::size_t>(recorded.size(), 9);
    return replayer.size() >= n && recorded.substr(0, n) == replayer.substr(0, n);
}

Result<void> run_replay(ReplayArgs const& args, runtime::Runtime& runtime)
{
    auto const config_dir = config::config_dir();
    auto take = TRY(resolve_take(args.take, config_dir));
    std::optional<replay_card::ReplayCard> card;
    if (take.session_id)
        card = TRY(read_session_card(config_dir, *take.session_id));

    // Checked once before the first run, so an engine that is not ready ends the command with
    // advice and without a failure receipt.
    if (apple_stt::default_engine()) {
        if (auto ready = apple_stt::init(); !ready)
            return err(ready.error().kind(),
                "Apple Speech is not ready: {}. Enable Speech Recognition for Palavo in System Settings › Privacy & Security.",
                ready.error().to_string());
    }

    // Holds only the overrides given in args, so an empty list means the replay ran without any.
    std::vector<std::string> scenario;
    if (args.ledger)
        scenario.push_back(fmt::format("--ledger {}", *args.ledger ? "on" : "off"));
    if (args.device)
        scenario.push_back(fmt::format("--device {}", *args.device));

    auto handle = runtime.handle();
    std::vector<production_replay::RecordedTakeRun> runs;
    std::vector<production_replay::ReplayInputReceipt> inputs;
    std::optional<replay_card::ReplayBuild> recorded_build;
    // args.runs must be at least 1, because the code after the loop reads runs.back().
    for (std::uint32_t n = 1; n <= args.runs; ++n) {
        if (!args.json)
            write_stderr(fmt::format("replay run {}/{} at live pace\n", n, args.runs));
        // Built anew for each run, since the job consumes its request; card and scenario are
        // copied because later runs and the receipt need them. The values are positional and must
        // keep the order of the struct's fields.
        production_replay::RecordedTakeRequest request { take.audio, take.session_id, card, args.ledger, args.device, scenario, n };
        // The lambda is mutable so that the captured request can be moved out.
        auto job = handle.spawn_blocking([request = std::move(request), handle]() mutable {
            return production_replay::replay_recorded_take(std::move(request), handle);
        });
        // Starts as an error that stands both when the job cannot be started and when joining it
        // fails; only a joined job replaces it.
        Result<production_replay::RecordedTakeReplay> result = err(ErrorKind::cancelled, "replay audio worker join failed");
        if (job) {
            if (auto joined = job->join_blocking())
                result = std::move(*joined);
        }
        if (!result) {
            // If this receipt cannot be written, that error is returned in place of the run's own.
            TRY(write_failure_receipt(config_dir, take.audio, take.session_id, scenario, n, result.error()));
            return std::unexpected(std::move(result.error()));
        }
        runs.push_back(std::move(result->run));
        // Overwritten on each pass, so the receipt describes the inputs and the recorded build as
        // the last run reported them.
        inputs = std::move(result->inputs);
        recorded_build = std::move(result->recorded_build);
    }

    auto const same = same_build(recorded_build ? recorded_build->app_commit : std::nullopt, replayer_commit());
    auto const sha = TRY(audio_sha256(take.audio));
    // Looks for two neighbouring runs with different text; finding none means that all are equal.
    // Texts a, a, b give false, and a single run gives true.
    bool const agree = std::ranges::adjacent_find(runs, std::ranges::not_equal_to {}, &production_replay::RecordedTakeRun::text) == runs.end();

    // ordered_json keeps insertion order, so the order of these assignments is the key order in
    // the written file.
    OrderedJson receipt = OrderedJson::object();
    receipt["schema"] = "palavo.replay-receipt.v1";
    receipt["audio_sha256"] = sha;
    receipt["completed_at_unix_ms"] = now_unix_ms();
    receipt["recorded_session"] = optional_text(take.session_id);
    receipt["card"] = card.has_value();
    if (recorded_build) {
        OrderedJson build = OrderedJson::object();
        build["core_version"] = recorded_build->core_version;
        build["app_commit"] = optional_text(recorded_build->app_commit);
        receipt["recorded_build"] = std::move(build);
    } else {
        // Writes an explicit null so that the key is present in every receipt.
        receipt["recorded_build"] = nullptr;
    }
    OrderedJson replayer = OrderedJson::object();
    replayer["core_version"] = replay_card::core_version;
    replayer["commit"] = replayer_commit();
    replayer["profile"] = replayer_profile();
    receipt["replayer_build"] = std::move(replayer);
    receipt["same_build"] = same ? OrderedJson(*same) : OrderedJson(nullptr);
    OrderedJson input_list = OrderedJson::array();
    OrderedJson divergences = OrderedJson::array();
    for (auto const& input : inputs) {
        OrderedJson row = OrderedJson::object();
        row["input"] = input.input;
        row["recorded"] = optional_text(input.recorded);
        row["effective"] = optional_text(input.effective);
        row["reason"] = optional_text(input.reason);
        input_list.push_back(std::move(row));
        // A reason marks an input that differs from the recording; its name is listed again under
        // divergences, so a reader need not search the rows.
        if (input.reason)
            divergences.push_back(input.input);
    }
    receipt["inputs"] = std::move(input_list);
    receipt["divergences"] = std::move(divergences);
    receipt["scenario"] = scenario;
    OrderedJson run_list = OrderedJson::array();
    for (auto const& run : runs) {
        OrderedJson row = OrderedJson::object();
        row["run"] = run.run;
        row["session_id"] = run.session_id;
        row["text"] = run.text;
        row["reducer_action"] = optional_text(run.reducer_action);
        row["reducer_revision"] = run.reducer_revision ? OrderedJson(*run.reducer_revision) : OrderedJson(nullptr);
        row["document_rows"] = run.document_rows;
        row["elapsed_seconds"] = run.elapsed_seconds;
        row["warning_codes"] = run.warning_codes;
        row["evidence_dir"] = run.evidence_dir.string();
        run_list.push_back(std::move(row));
    }
    receipt["runs"] = std::move(run_list);
    receipt["runs_agree"] = agree;
    auto const json = receipt.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
    // Each evidence directory gets the full receipt with all runs, so any one of them can be read
    // alone. A failed write returns here, before any result is printed.
    for (auto const& run : runs)
        TRY(write_receipt(run.evidence_dir, json));

    // Words the recogniser heard that the seal ledger held back, leaving
    // nothing to deliver: a refusal the user must see, not an empty success.
    auto const refused = ledger_refused_everything(runs.back(), inputs);
    if (args.json) {
        // Printed before the refusal is returned, so a caller that parses the JSON still gets it
        // when the command fails.
        TRY(write_stdout(json + "\n"));
        if (refused)
            return err(ErrorKind::unavailable, "{}", *refused);
        return {};
    }
    auto const recorded_commit = recorded_build && recorded_build->app_commit ? *recorded_build->app_commit : std::string("unknown");
    // An empty optional does not equal false, so the note appears only for a build known to
    // differ, not for an unknown one.
    write_stderr(fmt::format("session {} · card {} · recorded build {} · replayer {}{}\n", take.session_id.value_or("unknown"),
        card ? "yes" : "no", recorded_commit, replayer_commit(), same == false ? " (different build)" : ""));
    if (!scenario.empty())
        write_stderr(fmt::format("scenario (not parity): {}\n", fmt::join(scenario, " ")));
    for (auto const& input : inputs)
        if (input.reason)
            write_stderr(fmt::format("  {}: {} ({})\n", input.input, input.effective.value_or("none"), *input.reason));
    if (runs.size() >= 2)
        write_stderr(fmt::format("runs: {} · {}\n", runs.size(), agree ? "identical text" : "text differs between runs"));
    write_stderr(fmt::format("evidence: {}\n", runs.back().evidence_dir.string()));
    // Returns before the text is written, so a refused replay leaves standard output empty.
    if (refused)
        return err(ErrorKind::unavailable, "{}", *refused);
    // With several runs only the last text is printed; the receipt holds them all.
    return write_stdout(runs.back().text + "\n");
}

} // namespace palavo::cli
