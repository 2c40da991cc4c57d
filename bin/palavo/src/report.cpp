/*
 * Produces speech-to-text quality reports from the command line, with run_report choosing one of
 * three jobs: comparing two folders of truth cards, replaying corrections, or evaluating a corpus
 * of recordings. The corpus job settles paths and settings in run_report_batch, and run_batch then
 * scans the pairs, starts the local engine, leaves out finished pairs and handles the rest one
 * after another on the calling thread. Cloud transcriptions run beside that loop in CloudJobs,
 * whose workers share a queue and a result map under one mutex, and process_pair collects each
 * result when it needs it. Files left in the artifacts folder are what lets a later run with the
 * same output folder resume. Report files are written only after the whole loop succeeds.
 */
#include <palavo/cli/report.h>

#include <palavo/ai_formatting/formatting_lane.h>
#include <palavo/apple_stt/bridge_process.h>
#include <palavo/apple_stt/readiness.h>
#include <palavo/apple_stt/transcribe.h>
#include <palavo/audio/audio_file.h>
#include <palavo/audio/audio_read_lease.h>
#include <palavo/base/fs.h>
#include <palavo/base/json.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/base/utf8.h>
#include <palavo/cli/corpus.h>
#include <palavo/cli/output.h>
#include <palavo/config/runtime/config.h>
#include <palavo/config/runtime/paths.h>
#include <palavo/config_snapshot/runtime_snapshot.h>
#include <palavo/quality/lexicon_restore.h>
#include <palavo/quality/quality_record.h>
#include <palavo/quality/quality_report.h>
#include <palavo/quality/report_batch.h>
#include <palavo/quality/report_html.h>
#include <palavo/runtime/async_runtime.h>
#include <palavo/speech/cloud_transcription.h>
#include <palavo/state/conversation_state.h>
#include <palavo/stt_engines/engines.h>
#include <palavo/take_truth/take_truth.h>
#include <palavo/take_truth/truth_files.h>
#include <palavo/util/rooted.h>
#include <palavo/whisper/slot.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <cerrno>
#include <sys/stat.h>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <thread>

namespace palavo::cli {

namespace {

using quality::QualityReport;
using quality::ReportEntry;
using Json = json::Json;

constexpr std::string_view log_target = "palavo::report";
// A reference transcript larger than this is refused.
constexpr std::size_t reference_read_limit = std::size_t { 4 } << 20;
// Truth-card folders are walked no deeper than this.
constexpr std::size_t truth_walk_depth = 32;
// Cloud transcriptions never run on more threads than this at once.
constexpr std::size_t cloud_thread_cap = 32;

// ---- Truth cards ----

constexpr std::string_view truth_suffix = ".truth.json";

// Walks the tree recursively and fills found with stem to card path. There is no return value: the
// first error lands in failure and each level stops once it is set, so the caller must test
// failure before using found.
void visit_truth_sidecars(fs::path const& folder, std::size_t depth, std::map<std::string, fs::path>& found, std::optional<Error>& failure)
{
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        failure = Error::from_errno(fmt::format("Failed to read truth directory {}", folder.string()), ec.value());
        return;
    }
    std::vector<fs::directory_entry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            failure = Error::from_errno(fmt::format("Failed to read truth directory {}", folder.string()), ec.value());
            return;
        }
        entries.push_back(*it);
    }
    // Directory iteration order is unspecified. Sorting by path makes the walk repeatable, which
    // matters because the emplace below keeps the first card seen for a stem.
    std::sort(entries.begin(), entries.end());
    for (auto const& entry : entries) {
        auto name = entry.path().filename().string();
        if (name.starts_with("."))
            continue;
        std::error_code kind_ec;
        // symlink_status does not follow links, so a link to a folder is not taken for a folder
        // and the walk cannot loop through it.
        auto status = entry.symlink_status(kind_ec);
        if (kind_ec)
            continue;
        if (fs::is_directory(status)) {
            // The starting folder has depth 0, so folders down to depth 32 are read. Anything
            // deeper is passed over without an error.
            if (depth < truth_walk_depth)
                visit_truth_sidecars(entry.path(), depth + 1, found, failure);
            if (failure)
                return;
            continue;
        }
        if (!name.ends_with(truth_suffix))
            continue;
        // Cards and recordings meet on a bare stem, so one audio or text extension is dropped as
        // well: take.wav.truth.json becomes take.wav and then take. Only one is removed, so
        // take.m4a.wav.truth.json gives take.m4a. The match is case-sensitive.
        std::string stem = name.substr(0, name.size() - truth_suffix.size());
        for (std::string_view audio : { ".txt", ".m4a", ".wav", ".aac", ".mp3", ".flac" }) {
            if (stem.ends_with(audio)) {
                stem.resize(stem.size() - audio.size());
                break;
            }
        }
        // emplace leaves an existing key alone. The key holds no folder, so two cards with the
        // same stem collide even in different subfolders, and the one met first in sorted order
        // stays.
        found.emplace(stem, entry.path());
    }
}

Result<std::map<std::string, fs::path>> collect_truth_sidecars(fs::path const& folder)
{
    std::map<std::string, fs::path> found;
    std::optional<Error> failure;
    visit_truth_sidecars(folder, 0, found, failure);
    if (failure)
        return err(std::move(*failure));
    return found;
}

// Turns a card path back into the path it belongs to, because read_truth_sidecar takes that path
// and derives the card name itself. For example take.wav.truth.json is passed on as take.wav in
// the same folder.
Result<take_truth::TakeTruth> load_take_truth(fs::path const& card)
{
    if (!card.has_filename())
        return err(ErrorKind::invalid_argument, "sidecar path has no file name: {}", card.string());
    auto name = card.filename().string();
    if (!name.ends_with(truth_suffix))
        return err(ErrorKind::invalid_argument, "not a .truth.json sidecar: {}", card.string());
    return read_truth_sidecar(card.parent_path() / name.substr(0, name.size() - truth_suffix.size()));
}

// One stem found in both folders. Differences are candidate minus baseline, so a positive value
// means the candidate's number is higher, and a difference stays empty unless both sides have the
// value.
struct TruthDelta {
    std::string stem;
    std::string baseline_sidecar;
    std::string candidate_sidecar;
    std::optional<float> delta_avg_logprob;
    std::size_t sparkline_levenshtein { 0 };
    bool fallback_used_flip { false };
    std::optional<float> adjacent_duplicate_per_1000_baseline;
    std::optional<float> adjacent_duplicate_per_1000_candidate;
    std::optional<float> delta_adjacent_duplicate_per_1000;
};

// Goes through the shortest decimal text of the float, so 0.1f is stored as 0.1 and not as the
// widened 0.10000000149011612. A missing value becomes JSON null, which keeps it distinct from
// zero.
Json optional_number(std::optional<float> value)
{
    return value ? Json(std::strtod(fmt::format("{}", *value).c_str(), nullptr)) : Json(nullptr);
}

// Joins the two folders on stem, prints a Markdown table and writes the same rows as JSON. Both
// folder options must be set, since they are dereferenced at once; run_report checks that. A
// paired card that cannot be read ends the comparison, while a card with no partner is merely
// counted.
Result<void> run_comparison(ReportArgs const& args)
{
    auto const& baseline_dir = *args.baseline_dir;
    auto const& candidate_dir = *args.candidate_dir;
    auto baseline = TRY(collect_truth_sidecars(baseline_dir));
    auto candidate = TRY(collect_truth_sidecars(candidate_dir));
    std::vector<TruthDelta> deltas;
    for (auto const& [stem, base_path] : baseline) {
        auto found = candidate.find(stem);
        if (found == candidate.end())
            continue;
        auto base = TRY_CONTEXT(load_take_truth(base_path), "Failed to read baseline sidecar {}", base_path.string());
        auto cand = TRY_CONTEXT(load_take_truth(found->second), "Failed to read candidate sidecar {}", found->second.string());
        TruthDelta delta;
        delta.stem = stem;
        delta.baseline_sidecar = base_path.string();
        delta.candidate_sidecar = found->second.string();
        if (base.avg_logprob && cand.avg_logprob)
            delta.delta_avg_logprob = *cand.avg_logprob - *base.avg_logprob;
        delta.sparkline_levenshtein = quality::levenshtein_chars(base.sparkline, cand.sparkline);
        delta.fallback_used_flip = base.fallback_used != cand.fallback_used;
        delta.adjacent_duplicate_per_1000_baseline = paired_txt_adjacent_duplicate(base_path, stem);
        delta.adjacent_duplicate_per_1000_candidate = paired_txt_adjacent_duplicate(found->second, stem);
        if (delta.adjacent_duplicate_per_1000_baseline && delta.adjacent_duplicate_per_1000_candidate)
            delta.delta_adjacent_duplicate_per_1000 = *delta.adjacent_duplicate_per_1000_candidate - *delta.adjacent_duplicate_per_1000_baseline;
        deltas.push_back(std::move(delta));
    }
    // Each delta uses up exactly one key of either map, so these subtractions cannot go below
    // zero. With 10 baseline cards, 8 candidate cards and 7 pairs, the counts are 3 baseline only
    // and 1 candidate only.
    std::size_t const paired = deltas.size();
    std::size_t const baseline_only = baseline.size() - paired;
    std::size_t const candidate_only = candidate.size() - paired;
    std::vector<float> logprobs, distances;
    std::size_t flips = 0;
    for (auto const& d : deltas) {
        // Pairs without a log probability on both sides are left out of the median and not counted
        // as zero, so this median may rest on fewer pairs than the one for distances.
        if (d.delta_avg_logprob)
            logprobs.push_back(*d.delta_avg_logprob);
        distances.push_back(float(d.sparkline_levenshtein));
        flips += d.fallback_used_flip ? 1 : 0;
    }
    auto median_logprob = quality::median_f32(logprobs);
    auto median_distance = quality::median_f32(distances);

    std::string out = "# TakeTruth comparison\n\n";
    out += "| stem | Δ avg_logprob | sparkline Lev | fallback flip | adj-dup/1000 base | adj-dup/1000 cand |\n";
    out += "| --- | --- | --- | --- | --- | --- |\n";
    for (auto const& d : deltas)
        out += fmt::format("| {} | {} | {} | {} | {} | {} |\n", d.stem, quality::fmt_opt(d.delta_avg_logprob), d.sparkline_levenshtein,
            d.fallback_used_flip ? "yes" : "no", quality::fmt_opt(d.adjacent_duplicate_per_1000_baseline),
            quality::fmt_opt(d.adjacent_duplicate_per_1000_candidate));
    out += "\n## Summary\n\n";
    out += fmt::format("- paired: {}\n- baseline only: {}\n- candidate only: {}\n- median Δ avg_logprob: {}\n- fallback flips: {}\n"
                       "- median sparkline Levenshtein: {}\n",
        paired, baseline_only, candidate_only, quality::fmt_opt(median_logprob), flips, quality::fmt_opt(median_distance));
    TRY(write_stdout(out));

    Json rows = Json::array();
    for (auto const& d : deltas) {
        Json row = Json::object();
        row["stem"] = d.stem;
        row["baseline_sidecar"] = d.baseline_sidecar;
        row["candidate_sidecar"] = d.candidate_sidecar;
        row["delta_avg_logprob"] = optional_number(d.delta_avg_logprob);
        row["sparkline_levenshtein"] = d.sparkline_levenshtein;
        row["fallback_used_flip"] = d.fallback_used_flip;
        row["adjacent_duplicate_per_1000_baseline"] = optional_number(d.adjacent_duplicate_per_1000_baseline);
        row["adjacent_duplicate_per_1000_candidate"] = optional_number(d.adjacent_duplicate_per_1000_candidate);
        row["delta_adjacent_duplicate_per_1000"] = optional_number(d.delta_adjacent_duplicate_per_1000);
        rows.push_back(std::move(row));
    }
    Json summary = Json::object();
    summary["paired"] = paired;
    summary["baseline_only"] = baseline_only;
    summary["candidate_only"] = candidate_only;
    summary["median_delta_avg_logprob"] = optional_number(median_logprob);
    summary["fallback_flips"] = flips;
    summary["median_sparkline_levenshtein"] = optional_number(median_distance);
    Json document = Json::object();
    document["rows"] = std::move(rows);
    document["summary"] = std::move(summary);

    // Without an explicit output folder the JSON goes beside the candidate cards. Its name does
    // not end in the truth suffix, so a later walk of that folder does not pick it up.
    auto out_dir = args.out.value_or(candidate_dir);
    if (auto made = create_private_directories(out_dir); !made)
        return err(std::move(made.error()).context(fmt::format("Failed to create {}", out_dir.string())));
    auto path = out_dir / "comparison.json";
    // The replace handler substitutes invalid UTF-8 where the default handler would throw; stems
    // and paths come from file names, which need not be valid UTF-8.
    TRY_CONTEXT(replace_file_atomic(path, document.dump(2, ' ', false, Json::error_handler_t::replace), { .mode = 0600 }),
        "Failed to write {}", path.string());
    return write_stdout(fmt::format("comparison: {}\n", path.string()));
}

// ---- Corrections replay ----

Result<void> run_replay(ReportArgs const& args, fs::path const& config_dir)
{
    // Both paths fall back to the configuration folder: the quality log is the source of
    // corrections and the folder itself takes the result files. The apply flag is handed to the
    // replay and also picks the wording of the summary line.
    auto corrections = args.corrections_path.value_or(quality::quality_log_path(config_dir));
    auto out_dir = args.out.value_or(config_dir);
    auto outcome = TRY(quality::run_lexicon_replay(config_dir, corrections, out_dir, args.apply));
    std::string out = fmt::format("line\tcorrection_id\tvariant\tcanonical\tverdict\tapplied\t(source={})\n", corrections.string());
    for (auto const& c : outcome.candidates)
        out += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", c.line, c.logical_id, c.variant, c.canonical, c.verdict, c.applied);
    out += fmt::format("replay: {} candidate pair(s), {} accepted{} from {}\n", outcome.candidates.size(), outcome.accepted(),
        args.apply ? " and applied" : " (dry-run)", corrections.string());
    for (auto const& [verdict, count] : outcome.tally)
        out += fmt::format("  {}: {}\n", verdict, count);
    out += fmt::format("accepted: {}\nreview: {}\nrejected: {}\nreport: {}\n", outcome.accepted_path.string(),
        outcome.review_path.string(), outcome.rejected_path.string(), outcome.report_path.string());
    return write_stdout(out);
}

// ---- Cloud jobs ----

using CloudResult = Result<llm::speech::CloudTranscriptionVerdict>;

// Cloud transcriptions of the pairs, at most `permits` at a time, each on a
// thread of its own pool; a pair's result is awaited when its turn comes.
class CloudJobs {
public:
    CloudJobs(std::vector<quality::CorpusPair> const& pairs, std::size_t permits, fs::path input_root, fs::path config_dir,
        stt::ResolvedSttLane lane, std::optional<std::string> language)
        : m_input_root(std::move(input_root))
        , m_config_dir(std::move(config_dir))
        , m_lane(std::move(lane))
        , m_language(std::move(language))
    {
        // Every id gets an empty slot before any thread starts. That lets await tell an unknown id
        // from an unfinished one, and it means the map gains no keys while workers run.
        for (auto const& pair : pairs) {
            m_queue.push_back(pair);
            m_results.emplace(pair.id, std::nullopt);
        }
        // A permit count of 0 is raised to 1, and there are never more threads than pairs or than
        // the cap. So 50 permits for 100 pairs give 32 threads, 8 permits for 3 pairs give 3, and
        // an empty list gives none. The threads start last because work uses the members filled
        // above.
        auto threads = std::min({ std::max<std::size_t>(permits, 1), pairs.size(), cloud_thread_cap });
        for (std::size_t i = 0; i < threads; ++i)
            m_threads.emplace_back([this] { work(); });
    }
    ~CloudJobs()
    {
        {
            // Dropping the queue means only transcriptions already running have to finish, which
            // keeps an early return from run_batch from going through the rest of the corpus. The
            // lock must be released before the joins, because a worker needs the mutex to store
            // its result and would otherwise never end.
            std::lock_guard lock(m_mutex);
            m_queue.clear();
        }
        for (auto& thread : m_threads)
            thread.join();
    }

    // The pair's result, waiting for it; none when the pair has no job.
    std::optional<CloudResult> await(std::string const& id)
    {
        std::unique_lock lock(m_mutex);
        auto found = m_results.find(id);
        if (found == m_results.end())
            return std::nullopt;
        // The wait releases the mutex, so workers can store results meanwhile. The iterator stays
        // valid because nothing is inserted or erased after construction.
        m_done.wait(lock, [&] { return found->second.has_value(); });
        // The result is moved out while the slot still counts as filled, so an id should be
        // awaited once only; a second call would return at once with a moved-from value.
        // process_pair keeps to this, as its early return and its cloud step exclude each other.
        return std::move(found->second);
    }

private:
    // Runs on a worker thread and without the mutex. The path is resolved against the input root
    // before anything is opened, and the lease is a local that lasts until the upload call has
    // returned.
    CloudResult transcribe(quality::CorpusPair const& pair)
    {
        auto wav = util::safe_canonicalize_bounded(pair.wav, m_input_root);
        if (!wav)
            return err(std::move(wav.error()).context(fmt::format("Audio path escapes input root: {}", pair.wav.string())));
        auto lease = audio::AudioReadLease::acquire_for_path(m_config_dir, *wav);
        if (!lease)
            return err(std::move(lease.error()).context("acquire cloud audio input lease"));
        llm::speech::CloudTranscriptionDeps deps;
        deps.audio_root = m_config_dir;
        return llm::speech::transcribe_cloud_on_worker(deps, lease->path, m_lane.endpoint, m_lane.key.value_or(""), m_language);
    }

    void work()
    {
        // The queue is never refilled after construction, so finding it empty means the worker is
        // finished. The lock covers only the pop and the store; holding it during the
        // transcription would let just one job run at a time.
        for (;;) {
            quality::CorpusPair pair;
            {
                std::lock_guard lock(m_mutex);
                if (m_queue.empty())
                    return;
                pair = std::move(m_queue.front());
                m_queue.pop_front();
            }
            auto result = transcribe(pair);
            std::lock_guard lock(m_mutex);
            // Errors are stored just like successes, so a failed job also wakes its waiter.
            // notify_all is used because one condition variable serves every id and a single
            // wake-up could reach a waiter for another pair.
            m_results[pair.id] = std::move(result);
            m_done.notify_all();
        }
    }

    fs::path m_input_root;
    fs::path m_config_dir;
    stt::ResolvedSttLane m_lane;
    std::optional<std::string> m_language;
    // Guards m_queue and m_results. The root, folder, lane and language are set in the constructor
    // and only read afterwards, so workers use them without locking.
    std::mutex m_mutex;
    std::condition_variable m_done;
    std::deque<quality::CorpusPair> m_queue;
    // The outer optional is empty while the job is pending. Once filled it holds either the
    // verdict or the error.
    std::map<std::string, std::optional<CloudResult>> m_results;
    std::vector<std::thread> m_threads;
};

// jobs is set only in the ready state and reason only in the unavailable state. disabled means the
// user asked for no cloud work, and that passes without a message.
struct CloudJobSet {
    enum class State : unsigned char { disabled, unavailable, ready } state { State::disabled };
    std::string reason;
    std::unique_ptr<CloudJobs> jobs;
};

struct BatchConfig {
    fs::path config_dir;
    fs::path input;
    fs::path out;
    BatchRunArgs batch;
    // The values cloud and ai select those transcripts as the yardstick; any other value means the
    // reference text file.
    std::string metrics_reference;
};

// Decides whether cloud work may start and starts it: a ready set already has its threads running
// on return. The skip flag is tested first, so a missing key or consent is not mentioned to a user
// who turned the cloud off.
CloudJobSet prepare_cloud_jobs(std::vector<quality::CorpusPair> const& pairs, BatchConfig const& config, fs::path const& input_root,
    config::Config const& loaded, config::UserSettings const& settings)
{
    CloudJobSet set;
    if (config.batch.skip_cloud)
        return set;
    auto lane = loaded.stt_lane(false);
    if (!lane || lane->key_missing()) {
        set.state = CloudJobSet::State::unavailable;
        set.reason = "Cloud transcription skipped: STT_FILE_ENDPOINT/STT_FILE_API_KEY missing";
        return set;
    }
    // Recordings leave the machine only with the user's consent.
    if (settings.cloud_consent != "granted") {
        set.state = CloudJobSet::State::unavailable;
        set.reason = "Cloud transcription skipped: cloud consent not given";
        return set;
    }
    // A concurrency of 0 asks for one permit per pair, which CloudJobs still limits to its cap.
    // With 0 and 50 pairs, 50 permits go in and 32 threads come out.
    auto permits = config.batch.cloud_concurrency > 0 ? config.batch.cloud_concurrency : std::max<std::size_t>(pairs.size(), 1);
    set.state = CloudJobSet::State::ready;
    set.jobs = std::make_unique<CloudJobs>(pairs, permits, input_root, config.config_dir, *lane, config.batch.language);
    return set;
}

// ---- Engine ----

enum class Engine : unsigned char { whisper, apple };

// no_speech_reason is filled only on the whisper path. It lets process_pair tell a recording
// judged to hold no speech from one whose transcript merely came back empty.
struct RawOutcome {
    std::string text;
    std::optional<std::string> no_speech_reason;
};

// The engines take different inputs: Apple gets the samples already decoded by the caller, while
// whisper is given the file path.
Result<RawOutcome> transcribe_raw(Engine engine, fs::path const& wav, audio::DecodedAudio const& audio, std::optional<std::string> const& language)
{
    if (engine == Engine::apple) {
        constexpr std::string_view operation = "transcribe_long_with_segments";
        // Availability is checked again for each recording, although run_batch has initialised the
        // engine. An error is returned in place of empty text, so the entry shows a failed
        // transcription and not an empty transcript.
        if (!apple_stt::is_runtime_available()) {
            log::warn(log_target, "Apple STT live-only: unavailable during {}", operation);
            return err(ErrorKind::unavailable, "Apple STT runtime not available during {} ; live lane refuses silent no-op", operation);
        }
        auto raw = apple_stt::transcribe_long_with_segments(audio.samples, audio.sample_rate, std::nullopt);
        if (!raw) {
            log::warn(log_target, "Apple STT live-only: failed during {}", operation);
            return err(std::move(raw.error().error).context(fmt::format("Apple STT live path failed during {}", operation)));
        }
        return RawOutcome { raw->text, std::nullopt };
    }
    auto verdict = TRY(stt::transcribe_file_verdict(wav, language ? std::optional<std::string_view>(*language) : std::nullopt));
    RawOutcome outcome { verdict.text, std::nullopt };
    if (verdict.skipped_final_pass)
        outcome.no_speech_reason = "skipped_final_pass";
    return outcome;
}

// ---- One pair ----

struct Folders {
    fs::path input;     // canonical
    fs::path out;       // canonical
    fs::path artifacts; // out/artifacts
    fs::path audio;     // out/audio
};

// Mostly references to locals of run_batch, so a context must not outlive that call. The settings
// snapshot is shared, so every pair is formatted with the same settings.
struct PairContext {
    BatchConfig const& config;
    Folders const& folders;
    Engine engine;
    CloudJobSet& cloud;
    std::shared_ptr<config::RuntimeSettingsSnapshot const> snapshot;
    runtime::Runtime& runtime;
};

// Blocks the calling thread until the formatter answers. An empty optional means there is no
// formatted text to use; the caller then has no AI file to write and no AI rates to compute.
Result<std::optional<std::string>> format_text(PairContext const& ctx, std::string const& id, std::string const& post)
{
    // The formatting conversation is reset before each request, so that one pair's text does not
    // carry over into the next.
    state::reset_conversation_for_mode(state::AiMode::Formatting);
    llm::FormatRequest request { .text = post, .snapshot = ctx.snapshot, .language = ctx.config.batch.language };
    auto done = ctx.runtime.handle().block_on(llm::format_text_with_status_for_policy(request));
    // Two layers can fail here, the blocking call and the formatting result inside it, and both
    // must be tested before the double dereference below.
    if (!done || !*done)
        return std::optional<std::string> {};
    auto const& result = **done;
    // Unchanged counts as success: the formatter ran and its text is kept and scored like any
    // other. Every other status is treated as no result.
    if (result.status != llm::FormattingStatus::Applied && result.status != llm::FormattingStatus::Unchanged)
        return std::optional<std::string> {};
    // Transcript text goes to the log only at debug level; info carries lengths.
    log::info(log_target, "[AI_LOG] id={} input_len={} output_len={}", id, post.size(), result.text.size());
    log::debug(log_target, "[AI_LOG] id={} input_len={} output_len={} input_preview={:?} output_preview={:?}", id, post.size(),
        result.text.size(), quality::preview_for_log(post), quality::preview_for_log(result.text));
    return std::optional<std::string>(result.text);
}

// Takes one recording through all the steps. Two kinds of failure are kept apart: a bad reference,
// audio or transcription is noted in entry.errors and the batch goes on, while a path outside its
// root or a failed write is returned as an error, which ends the batch.
Result<ReportEntry> process_pair(quality::CorpusPair const& pair, PairContext const& ctx)
{
    auto const& config = ctx.config;
    auto const& folders = ctx.folders;
    ReportEntry entry;
    entry.id = pair.id;
    entry.audio_path = pair.wav.string();
    entry.reference_path = pair.txt.string();
    auto extension = pair.wav.extension().string();
    // The leading dot is cut, so .m4a gives audio/ID.m4a, and a file without an extension is
    // listed as wav.
    extension = extension.empty() ? "wav" : extension.substr(1);
    entry.audio_rel_path = fmt::format("audio/{}.{}", pair.id, extension);

    // 1. Audio copy or link.
    auto source = util::safe_canonicalize_bounded(pair.wav, folders.input);
    if (!source)
        return err(std::move(source.error()).context(fmt::format("Audio path escapes input root: {}", pair.wav.string())));
    auto placed = folders.out / entry.audio_rel_path;
    std::error_code ec;
    // symlink_status reports the entry itself, so even a dangling link counts as present. Whatever
    // an earlier run placed here is kept, and changing copy_audio does not replace it.
    if (!fs::exists(fs::symlink_status(placed, ec))) {
        auto result = config.batch.copy_audio ? util::safe_copy_bounded(*source, folders.input, placed, folders.out)
                                        : util::safe_symlink_or_copy_bounded(*source, folders.input, placed, folders.out);
        if (!result)
            return err(std::move(result.error()));
    }

    // 2. Reference.
    std::optional<std::string> reference;
    auto txt = util::safe_canonicalize_bounded(pair.txt, folders.input);
    if (!txt) {
        // Only a missing file is tolerated. Any other failure to resolve the path, such as leaving
        // the input root, is returned and stops the batch.
        if (txt.error().is_not_found())
            entry.errors.push_back("Reference transcript missing");
        else
            return err(std::move(txt.error()).context(fmt::format("Reference path escapes input root: {}", pair.txt.string())));
    } else if (auto read = util::safe_read_to_string_bounded(*txt, folders.input, reference_read_limit); !read) {
        entry.errors.push_back(fmt::format("Reference read failed: {}", one_line(read.error())));
    } else if (is_blank(*read)) {
        entry.errors.push_back("Reference transcript is empty");
    } else {
        // Set only when the file holds text. In the error cases above it stays empty, so with the
        // default yardstick the pair gets no error rates at all, where scoring against an empty
        // text would give misleading ones.
        reference = std::string(trim(*read));
        entry.transcripts.reference = reference;
    }

    // 3. Audio. A recording that does not decode is this entry's error; the batch goes on.
    auto audio = audio::load_audio_file(*source, config.config_dir);
    if (!audio) {
        entry.errors.push_back(fmt::format("Failed to load audio {}", pair.wav.string()));
        log::warn(log_target, "report: {}: {}", entry.errors.back(), audio.error());
        // Waits for this pair's cloud job and drops its result, so the job is over before the next
        // pair begins.
        if (ctx.cloud.jobs)
            (void)ctx.cloud.jobs->await(pair.id);
        // Leaves before any artifact or done marker is written, so a later run with the same
        // output folder tries this pair again.
        return entry;
    }
    // Sample count over rate, so 48000 samples at 16000 Hz give 3 seconds. A rate of zero yields 0
    // and avoids the division.
    entry.duration_secs = audio->sample_rate ? float(double(audio->samples.size()) / double(audio->sample_rate)) : 0.0f;

    // 4–6. Raw transcript, its meaning, the post text.
    std::optional<std::string> post;
    auto raw = transcribe_raw(ctx.engine, *source, *audio, config.batch.language);
    if (!raw) {
        entry.errors.push_back(fmt::format("Raw transcription failed: {}", one_line(raw.error())));
    } else {
        auto trimmed = std::string(trim(raw->text));
        // Three outcomes are kept apart: text, silence the engine gave a reason for, and an
        // unexplained empty transcript. Only the last is recorded as an error.
        if (!trimmed.empty()) {
            entry.raw_semantics = quality::ReportTranscriptSemantics { quality::ReportTranscriptState::text_committed, std::nullopt };
        } else if (raw->no_speech_reason) {
            entry.raw_semantics = quality::ReportTranscriptSemantics { quality::ReportTranscriptState::no_speech_detected, raw->no_speech_reason };
        } else {
            entry.raw_semantics = quality::ReportTranscriptSemantics { quality::ReportTranscriptState::empty_transcript, std::nullopt };
            entry.errors.push_back("Raw transcript is empty");
        }
        // Stored even when empty, so an empty transcript is still scored and still gets its file.
        // After a failed transcription both raw and post stay unset, and neither happens.
        entry.transcripts.raw = trimmed;
        post = trimmed;
        entry.transcripts.post = post;
    }

    // 7. Formatting.
    if (!config.batch.skip_formatting) {
        // Tested before looking at the text, so the entry tells why formatting was skipped even
        // when there was nothing to format.
        if (auto reason = llm::text_formatting_unavailable_reason(*ctx.snapshot)) {
            entry.errors.push_back(fmt::format("AI formatting skipped: {}", *reason));
        } else if (post && !post->empty()) {
            entry.transcripts.ai_formatted = TRY(format_text(ctx, pair.id, *post));
        }
    }

    // 8. Cloud.
    if (ctx.cloud.state == CloudJobSet::State::ready) {
        // The job has been queued since before the loop began, so this waits only for whatever
        // time is left. When the cloud is unavailable this step is passed over and the entry gets
        // no error; run_batch has printed the reason once.
        auto result = ctx.cloud.jobs->await(pair.id);
        if (!result)
            entry.errors.push_back("Cloud transcription missing for entry");
        else if (!*result)
            entry.errors.push_back(fmt::format("Cloud transcription failed: {}", one_line(result->error())));
        else
            entry.transcripts.cloud = (*result)->text;
    }

    // 9–10. Metrics against the chosen reference.
    std::optional<std::string> truth;
    // The chosen transcript is also scored against itself below, so its own rates carry no
    // information. The last branch adds no error because step 2 has already noted why a reference
    // is missing.
    if (config.metrics_reference == "cloud") {
        truth = entry.transcripts.cloud;
        if (!truth)
            entry.errors.push_back("Metrics reference missing: cloud transcript unavailable");
    } else if (config.metrics_reference == "ai") {
        truth = entry.transcripts.ai_formatted;
        if (!truth)
            entry.errors.push_back("Metrics reference missing: AI formatted transcript unavailable");
    } else {
        truth = reference;
    }
    if (truth) {
        auto ref = quality::normalize_for_eval(*truth);
        // A missing hypothesis leaves both rates empty and not zero, since zero would read as a
        // perfect match. Words feed the word rate and the joined text the character rate, after
        // the same normalisation on both sides.
        auto score = [&](std::optional<std::string> const& hypothesis, std::optional<float>& wer, std::optional<float>& cer) {
            if (!hypothesis)
                return;
            auto hyp = quality::normalize_for_eval(*hypothesis);
            wer = quality::word_error_rate(ref.words, hyp.words);
            cer = quality::char_error_rate(ref.joined, hyp.joined);
        };
        score(entry.transcripts.raw, entry.metrics.raw_wer, entry.metrics.raw_cer);
        score(entry.transcripts.post, entry.metrics.post_wer, entry.metrics.post_cer);
        score(entry.transcripts.ai_formatted, entry.metrics.ai_wer, entry.metrics.ai_cer);
        score(entry.transcripts.cloud, entry.metrics.cloud_wer, entry.metrics.cloud_cer);
    }

    // 11. Artifacts, then the marker that the pair is done.
    auto write = [&](std::string const& suffix, std::optional<std::string> const& text) -> Result<void> {
        // No file is made for an absent transcript, but an empty one still produces an empty file.
        if (!text)
            return {};
        auto path = folders.artifacts / fmt::format("{}.{}.txt", pair.id, suffix);
        return with_context(util::safe_write_private_bounded(path, folders.out, *text), fmt::format("Failed to write {}", path.string()));
    };
    TRY(write("raw", entry.transcripts.raw));
    TRY(write("post", entry.transcripts.post));
    TRY(write("ai", entry.transcripts.ai_formatted));
    TRY(write("cloud", entry.transcripts.cloud));
    // The reference goes last among the texts on purpose of order: run_batch accepts a raw and a
    // reference file as proof of a finished pair, so writing it earlier could make an interrupted
    // pair look complete.
    TRY(write("reference", entry.transcripts.reference));
    auto done = folders.artifacts / fmt::format("{}.done", pair.id);
    TRY_CONTEXT(util::safe_write_private_bounded(done, folders.out, "done"), "Failed to write {}", done.string());

    // 12. Truth-card facts.
    if (auto card = read_truth_sidecar(pair.wav)) {
        entry.engine_mode = card->engine_mode;
        entry.fallback_used = card->fallback_used;
        entry.has_fine_sparkline = card->fine_sparkline && !card->fine_sparkline->empty();
        entry.has_energy_sparkline = card->energy_sparkline && !card->energy_sparkline->empty();
    }
    return entry;
}

// ---- The batch ----

Result<fs::path> run_batch(BatchConfig config, runtime::Runtime& runtime)
{
    QualityReport report;
    report.generated_at = local_rfc3339_now();
    auto snapshot = config::load_runtime_snapshot_with_keychain_population(true);
    if (!snapshot)
        return err(ErrorKind::unavailable, "runtime settings snapshot refused: no snapshot");
    auto [loaded, settings] = config::Config::capture_config_and_settings(true);

    auto& env = report.environment;
    if (auto lane = loaded.stt_lane(false)) {
        // Only the endpoint and whether a key exists go into the report, never the key itself.
        env.stt_file_endpoint = lane->endpoint;
        env.stt_file_api_key_present = lane->key.has_value();
    }
    auto const& formatting = snapshot->formatting_lane;
    if (!formatting.endpoint().empty())
        env.llm_formatting_endpoint = formatting.endpoint();
    if (!formatting.model.empty())
        env.llm_formatting_model = formatting.model;
    env.llm_formatting_key_present = formatting.credential.api_key.has_value() || formatting.account_auth;
    if (!snapshot->config.local_model.empty())
        env.local_model = snapshot->config.local_model;
    env.whisper_language = std::string(config::as_str(snapshot->config.whisper_language));
    env.metrics_reference = config.metrics_reference;

    // Held in a local until run_batch returns, so it spans the scan and every read of the
    // recordings in the loop.
    auto lease = audio::AudioReadLease::acquire_for_path(config.config_dir, config.input);
    if (!lease)
        return err(std::move(lease.error()).context("acquire report audio input lease"));
    auto input = util::safe_canonicalize_bounded(config.input, config.config_dir);
    if (!input)
        return err(std::move(input.error()).context(fmt::format("Input dir must stay within {}", config.config_dir.string())));
    auto prepared_out = util::safe_prepare_path(config.out, config.config_dir);
    if (!prepared_out)
        return err(std::move(prepared_out.error()).context(fmt::format("Output dir must stay within {}", config.config_dir.string())));

    // The date and limit apply before finished pairs are removed. If the scan returns 10 pairs and
    // 4 are already done, this run handles 6 and does not fetch 4 more.
    auto pairs = quality::scan_corpus_pairs(*input, config.batch.date, config.batch.limit);
    if (pairs.empty())
        return err(ErrorKind::not_found, "No WAV+TXT pairs found in {}", input->string());

    // Every transcript of the corpus lands here: owner-only, like the corpus outputs.
    if (auto made = create_private_directories(*prepared_out); !made)
        return err(std::move(made.error()).context(fmt::format("Failed to create {}", prepared_out->string())));
    // Resolved once more now that the folder exists, and this result is the bound for every later
    // write.
    auto out = util::safe_canonicalize_bounded(*prepared_out, config.config_dir);
    if (!out)
        return err(std::move(out.error()).context(fmt::format("Output dir must stay within {}", config.config_dir.string())));
    std::error_code ec;
    Folders folders { *input, *out, *out / "artifacts", *out / "audio" };
    TRY_CONTEXT(make_private_directory(folders.out), "Failed to create {}", folders.out.string());
    for (auto const& folder : { folders.artifacts, folders.audio }) {
        // mkdir accepts whatever already has the name, so lstat then refuses a file or a symlink
        // in its place. The mode given to mkdir has no effect on an existing folder, which is why
        // make_private_directory follows in either case.
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            return err(Error::from_errno(fmt::format("Failed to create {}", folder.string()), errno));
        struct stat st {};
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return err(ErrorKind::invalid_argument, "Failed to create {}: not a folder", folder.string());
        TRY_CONTEXT(make_private_directory(folder), "Failed to create {}", folder.string());
    }

    Engine engine = apple_stt::default_engine() ? Engine::apple : Engine::whisper;
    {
        // The engine is started before the cloud jobs, so a failure here ends the run before any
        // recording is uploaded.
        auto ready = engine == Engine::apple ? apple_stt::init() : stt::WarmupEngines::process().whisper_init();
        if (!ready)
            return err(std::move(ready.error()).context("Failed to init active STT engine via core::stt"));
    }
    // The engine and model that make the raw text, so that two reports can be told apart.
    if (engine == Engine::apple) {
        env.local_transcription = "apple_speech";
        auto const bridge = fs::path(apple_stt::bridge_binary()).filename().string();
        env.local_model = fmt::format("{} {}", bridge, apple_stt::resolved_locale(std::nullopt));
    } else {
        env.local_transcription = "local_whisper";
        // Replaces the model name taken from the settings with the one actually loaded, which is
        // why it comes after initialisation. If nothing is reported, the settings value stands.
        // This loaded hides the outer configuration only within the if statement.
        if (auto loaded = whisper::WhisperSlot::process().loaded_model_identity())
            env.local_model = loaded->describe();
    }

    std::vector<quality::CorpusPair> remaining;
    std::size_t skipped = 0;
    for (auto const& pair : pairs) {
        auto done = folders.artifacts / fmt::format("{}.done", pair.id);
        // exists returns false when it sets the error code, so a marker that cannot be checked
        // leads to the pair being processed again. Skipped pairs get no entry, so the summary
        // covers only the pairs handled in this run.
        if (fs::exists(done, ec)) {
            write_stderr(fmt::format("[RESUME] Skipping already-processed: {}\n", pair.id));
            ++skipped;
            continue;
        }
        if (fs::exists(folders.artifacts / fmt::format("{}.raw.txt", pair.id), ec)
            && fs::exists(folders.artifacts / fmt::format("{}.reference.txt", pair.id), ec)) {
            write_stderr(fmt::format("[RESUME] Skipping already-processed (legacy): {}\n", pair.id));
            ++skipped;
            continue;
        }
        remaining.push_back(pair);
    }
    if (skipped > 0)
        write_stderr(fmt::format("[RESUME] Processing {} pairs ({} skipped as already done)\n", remaining.size(), skipped));

    // Only the remaining pairs are passed, so finished recordings are not uploaded again. Leaving
    // the function early from here on destroys the set, which joins its threads.
    auto cloud = prepare_cloud_jobs(remaining, config, folders.input, loaded, settings);
    if (cloud.state == CloudJobSet::State::unavailable)
        write_stderr(cloud.reason + "\n");

    PairContext ctx { config, folders, engine, cloud, snapshot, runtime };
    // An error returned for one pair ends the run before any report file is written. The done
    // markers of earlier pairs stay, so a rerun with the same output folder continues from there.
    for (auto const& pair : remaining)
        report.entries.push_back(TRY(process_pair(pair, ctx)));
    report.summary = quality::summarize_entries(report.entries);

    auto write = [&](std::string_view name, std::string const& bytes) -> Result<void> {
        auto path = folders.out / std::string(name);
        return with_context(util::safe_write_private_bounded(path, folders.out, bytes), fmt::format("Failed to write {}", path.string()));
    };
    TRY(write("report.json", quality::write_quality_report(report)));
    TRY(write("report.md", quality::render_report_markdown(report)));
    TRY(write("index.html", quality::render_html(report, config.batch.debug)));
    TRY(write("ingest.jsonl", quality::render_ingest_lines(report, folders.artifacts, config.batch.language)));
    return folders.out;
}

// True for 1 or for true in any ASCII letter case. An unset variable or any other value means
// false.
bool debug_from_environment()
{
    char const* value = std::getenv("QUALITY_DEBUG_MODE");
    return value && (std::string_view(value) == "1" || iequals_ascii(value, "true"));
}

} // namespace

// The expanded text and its terminator must fit in 64 bytes, because the return value of strftime
// is not looked at. The format used for report folders needs 15 characters.
std::string local_time_text(char const* format)
{
    auto seconds = std::time(nullptr);
    std::tm local {};
    ::localtime_r(&seconds, &local);
    char text[64];
    std::strftime(text, sizeof text, format, &local);
    return text;
}

std::string local_rfc3339_now()
{
    auto now = std::chrono::system_clock::now();
    auto seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local {};
    ::localtime_r(&seconds, &local);
    char base[32];
    std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &local);
    // strftime has no field for fractions, so the microseconds within the current second are taken
    // from the same clock reading and padded to six digits.
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    long const offset = local.tm_gmtoff;
    // The sign is split off first so that the division and remainder work on a positive number. An
    // offset of -12600 seconds gives 210 minutes and prints as -03:30.
    long const minutes = (offset < 0 ? -offset : offset) / 60;
    return fmt::format("{}.{:06}{}{:02}:{:02}", base, micros, offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

// Opens the folder first and then checks and opens the card relative to that descriptor, so both
// steps look in the same folder even if the path is changed in between. Absence is reported as
// not_found, which callers can tell from a refused or damaged card.
Result<take_truth::TakeTruth> read_truth_sidecar(fs::path const& audio_path)
{
    auto sidecar = take_truth::truth_sidecar_path(audio_path);
    auto [directory, leaf] = TRY(take_truth::truth_directory_parts(sidecar));
    auto directory_fd = TRY(take_truth::admit_truth_directory(directory));
    auto kind = TRY(take_truth::truth_leaf_kind(directory_fd.get(), leaf));
    switch (kind) {
    case take_truth::TruthLeafKind::Absent:
        return err(ErrorKind::not_found, "truth sidecar is absent");
    case take_truth::TruthLeafKind::Symlink:
        return err(ErrorKind::permission_denied, "refusing to read truth sidecar through symlink {}", sidecar.string());
    case take_truth::TruthLeafKind::Other:
        return err(ErrorKind::invalid_argument, "truth sidecar is not a regular file: {}", sidecar.string());
    case take_truth::TruthLeafKind::Regular:
        break;
    }
    // The entry could be swapped after the kind check. With O_NONBLOCK, opening a FIFO for reading
    // returns at once and does not hang waiting for a writer.
    auto fd = TRY_CONTEXT(take_truth::open_truth_entry(directory_fd.get(), leaf, O_RDONLY | O_NONBLOCK), "Failed to read truth sidecar {}",
        sidecar.string());
    auto text = TRY_CONTEXT(read_fd_bounded(fd.get(), take_truth::truth_card_read_limit, sidecar.string()), "Failed to read truth sidecar {}",
        sidecar.string());
    return TRY_CONTEXT(take_truth::parse_take_truth(text), "Failed to parse truth sidecar {}", sidecar.string());
}

std::optional<float> paired_txt_adjacent_duplicate(fs::path const& card, std::string const& stem)
{
    if (!card.has_parent_path())
        return std::nullopt;
    // The stem has already lost its audio extension, so take.wav.truth.json is paired with
    // take.txt in the same folder. Any read failure yields no value, and the comparison then
    // leaves the figure blank and carries on.
    auto text = read_file_bounded(card.parent_path() / (stem + ".txt"), reference_read_limit, FollowLinks::no);
    if (!text)
        return std::nullopt;
    return quality::adjacent_duplicate_per_1000(*text);
}

// Comparison needs both folders and takes precedence over replay. With only one folder given, the
// call goes on to the replay test and then to the batch.
Result<void> run_report(ReportArgs const& args, runtime::Runtime& runtime)
{
    auto const config_dir = config::config_dir();
    if (args.baseline_dir && args.candidate_dir)
        return run_comparison(args);
    if (args.replay_corrections)
        return run_replay(args, config_dir);

    auto out = TRY(run_report_batch(args, runtime));
    return write_stdout(fmt::format("Quality report generated: {}\n", out.string()));
}

// The optional metrics_reference overrides the one in args, so a caller can choose another
// yardstick without changing the arguments.
Result<fs::path> run_report_batch(ReportArgs const& args, runtime::Runtime& runtime, std::optional<std::string_view> metrics_reference)
{
    auto const config_dir = config::config_dir();
    // Set before run_batch starts the engine and the cloud threads. The change is process-wide and
    // is not undone on return.
    if (args.batch.no_embeddings)
        ::setenv("PALAVO_STREAM_DISABLE_EMBEDDINGS", "1", 1);
    BatchConfig config;
    config.config_dir = config_dir;
    config.input = args.input.value_or(config_dir / "transcriptions");
    // The default folder name carries the time to the second, so a run without an explicit output
    // folder normally starts afresh. Resuming requires passing the earlier folder.
    config.out = args.out.value_or(config_dir / "reports" / fmt::format("quality_{}", local_time_text("%Y%m%d-%H%M%S")));
    config.batch = args.batch;
    // Either source can switch debug on, but the environment cannot switch off what the arguments
    // asked for.
    config.batch.debug = args.batch.debug || debug_from_environment();
    config.metrics_reference = std::string(metrics_reference.value_or(as_str(args.metrics_reference)));
    return run_batch(std::move(config), runtime);
}

} // namespace palavo::cli
