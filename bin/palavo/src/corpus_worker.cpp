// `corpus worker`: one profile measured in a process of its own. It refuses
// to start unless its environment carries exactly the profile's pins, then
// replays every selected recording through the production overlay replay,
// scores each execution against the human reference and writes two private
// pages and the profile report. Standard output stays empty.
#include "corpus_internal.h"

#include <chrono>
#include <optional>
#include <set>

#include <sys/stat.h>

#include <fmt/format.h>

#include <palavo/apple_stt/apple_file.h>
#include <palavo/asr_session/decision.h>
#include <palavo/audio/audio_file.h>
#include <palavo/base/env.h>
#include <palavo/base/fs.h>
#include <palavo/base/text.h>
#include <palavo/cli/blocking_runtime.h>
#include <palavo/cli/output.h>
#include <palavo/config/runtime/paths.h>
#include <palavo/config/settings/user_settings.h>
#include <palavo/config_snapshot/runtime_snapshot.h>
#include <palavo/pipeline_contracts/transcript_delta.h>
#include <palavo/production_replay/production_replay.h>
#include <palavo/quality/accuracy_metrics.h>
#include <palavo/quality/report_html.h>
#include <palavo/quality/seal_atlas.h>
#include <palavo/runtime/async_runtime.h>
#include <palavo/util/rooted.h>

namespace palavo::cli {

namespace {

namespace metrics = quality::metrics;

// A name listed here refuses the run by merely being set: check_environment looks at whether it is
// present, so even an empty value is enough.
constexpr std::string_view retired_selectors[] = { "PALAVO_STT_ENGINE", "FINAL_PASS_MODE", "PALAVO_FINAL_PASS_MODE",
    "PALAVO_LAYERED_TRANSCRIPTION" };

// Whether any of `words` occurs among `delivered`.
bool any_present(std::span<std::string const> words, std::set<std::string> const& delivered)
{
    // An empty `words` gives false, so a reference without words is reported with neither its head
    // nor its tail present.
    for (auto const& word : words)
        if (delivered.contains(word))
            return true;
    return false;
}

bool same_file(fs::path const& a, fs::path const& b)
{
    // stat follows links, so a link and its target compare equal by device and inode. When either
    // path can't be examined the answer is false, and publish_audio falls back to comparing
    // hashes.
    struct stat sa { }, sb { };
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The private audio copy of a clip under "quality/audio": an existing entry
// is reused when it is the same file (a link made by an earlier run of this
// worker) or holds the same audio (a copy), and refused otherwise.
Result<std::string> publish_audio(Clip const& clip, fs::path const& audio_dir)
{
    // The name comes from the audio's hash and not from its path, so two clips with the same audio
    // and extension share one entry. The second of them finds the first one's entry and has to
    // pass the checks below.
    auto const id = opaque_id(clip.audio_sha256);
    auto const name = fmt::format("{}.{}", id, lower_extension(clip.path).value_or("wav"));
    auto const destination = audio_dir / name;
    if (TRY(path_present(destination))) {
        auto const existing = TRY_CONTEXT(util::safe_canonicalize(destination), "resolve quality audio link {}", destination.string());
        auto const source = TRY_CONTEXT(util::safe_canonicalize(clip.path), "resolve corpus audio {}", clip.path.string());
        if (existing == source || same_file(existing, source))
            return fmt::format("audio/{}", name);
        // A file that can't be hashed is treated like one with a different hash: the entry is
        // refused and stays as it is, because nothing here proves that it holds this clip.
        auto digest = sha256_file(existing);
        if (!digest || *digest != clip.audio_sha256)
            return err(ErrorKind::already_exists, "quality audio link collision for {}", id);
        return fmt::format("audio/{}", name);
    }
    if (!clip.path.has_parent_path())
        return err(ErrorKind::invalid_argument, "quality audio source has no parent");
    TRY_CONTEXT(util::safe_symlink_or_copy_bounded(clip.path, clip.path.parent_path(), destination, audio_dir),
        "publish private quality audio {}", destination.string());
    return fmt::format("audio/{}", name);
}

struct EventCounts {
    std::uint64_t previews { 0 };
    std::uint64_t finals { 0 };
    std::uint64_t tail_patches { 0 };
};

// Only three kinds of event are counted, and a range replacement only when its source is the tail
// patch layer. The counts may therefore add up to less than the number of events, which
// fill_success stores separately.
EventCounts count_events(std::vector<pipeline::EngineEvent> const& events)
{
    EventCounts out;
    for (auto const& event : events) {
        if (event.get_if<pipeline::events::Preview>())
            ++out.previews;
        else if (event.get_if<pipeline::events::UtteranceFinal>())
            ++out.finals;
        else if (auto const* patch = event.get_if<pipeline::events::ReplaceRange>();
                 patch && patch->source == pipeline::LayerSource::TailPatch)
            ++out.tail_patches;
    }
    return out;
}

// The two records of one execution: `row` goes to the profile report, `entry` to the HTML page.
// They are filled side by side and appended together, so both lists keep the same order and
// length.
struct Measured {
    ExecutionRow row;
    quality::ReportEntry entry;
};

// Fills the part that depends on the replay's outcome. The caller has already set identity, hashes
// and duration, and does not call this for a failed replay, whose row keeps the default scores.
void fill_success(Measured& m, production_replay::ProductionOverlayReplay const& replay, std::string const& reference)
{
    auto& row = m.row;
    auto const& live = replay.live_text;
    auto const& delivered = replay.delivered_text;
    auto const counts = count_events(replay.events);
    row.status = "ok";
    row.events = replay.events.size();
    row.previews = counts.previews;
    row.sealed_finals = counts.finals;
    row.tail_patches = counts.tail_patches;
    row.final_count = replay.counts.final_count;
    row.unique_final_id_count = replay.counts.unique_final_id_count;
    row.repeated_final_id_count = replay.counts.repeated_final_id_count;
    row.overlapping_final_window_count = replay.counts.overlapping_final_window_count;
    row.layer1_provider_armed = replay.layer1_provider_armed;
    row.final_pass_attempted = replay.final_pass_attempted;
    row.final_pass_skipped = replay.final_pass_skipped;
    row.live_chars = pipeline::utf8_length(live);
    row.adjudicated_chars = pipeline::utf8_length(replay.adjudicated_text);
    row.delivered_chars = pipeline::utf8_length(delivered);
    auto const reference_words = metrics::normalized_words(reference);
    auto const delivered_words = metrics::normalized_words(delivered);
    row.reference_tokens = reference_words.size();
    row.delivered_tokens = delivered_words.size();
    // The floor of 1 keeps an empty reference from dividing by zero. 45 delivered words against 50
    // in the reference give 0.9; 3 delivered words against an empty reference give 3.0.
    row.token_ratio = double(row.delivered_tokens) / double(std::max<std::uint64_t>(row.reference_tokens, 1));
    std::set<std::string> const delivered_set(delivered_words.begin(), delivered_words.end());
    std::span<std::string const> const words(reference_words);
    // Limits both spans to the words there are, since first() and last() must not ask for more.
    // With 20 reference words the head is words 1 to 8 and the tail words 13 to 20; with 5 words
    // both cover all five. One hit anywhere in the delivered text is enough, because the set keeps
    // no positions.
    auto const edge = std::min<std::size_t>(8, words.size());
    row.head_present = any_present(words.first(edge), delivered_set);
    row.tail_present = any_present(words.last(edge), delivered_set);
    row.wer = metrics::word_error_rate(reference, delivered);
    row.cer = metrics::character_error_rate(reference, delivered);
    row.character_parity = metrics::character_parity(reference, delivered);
    row.teacher_similarity = metrics::teacher_similarity(reference, delivered);

    auto& entry = m.entry;
    // The page's raw side is the live text and its post side the delivered text. The adjudicated
    // text gets no column of its own; only its length is kept, in the row.
    entry.transcripts.raw = live;
    entry.transcripts.post = delivered;
    entry.transcripts.reference = reference;
    entry.raw_semantics = quality::ReportTranscriptSemantics {
        is_blank(live) ? quality::ReportTranscriptState::empty_transcript : quality::ReportTranscriptState::text_committed, std::nullopt
    };
    entry.metrics.raw_wer = float(metrics::word_error_rate(reference, live));
    entry.metrics.raw_cer = float(metrics::character_error_rate(reference, live));
    // Taken from the row instead of being computed again, so page and profile report show the same
    // score apart from the narrowing to float.
    entry.metrics.post_wer = float(row.wer);
    entry.metrics.post_cer = float(row.cer);
}

std::optional<double> mean(std::vector<double> const& values)
{
    // No values means no mean. Dividing 0 by 0 would put a NaN in the report, and a plain 0 would
    // read as a perfect error rate when in fact no execution succeeded.
    if (values.empty())
        return std::nullopt;
    double sum = 0;
    for (auto v : values)
        sum += v;
    return sum / double(values.size());
}

// Runs before the worker creates or saves anything, so a wrong environment leaves no trace on
// disk. `data_dir` is an output and may be used only after success: it is assigned before the last
// check, which can still fail.
Result<void> check_environment(WorkerArgs const& args, fs::path& data_dir)
{
    if (args.runs == 0)
        return err(ErrorKind::invalid_argument, "--runs must be greater than zero");
    for (auto const name : retired_selectors)
        if (read_env(name).state != EnvText::State::absent)
            return err(ErrorKind::invalid_argument, "worker environment contains retired selector {}", name);
    auto const pins = profile_pins(args.profile);
    std::pair<std::string_view, std::string_view> const expected[] = { { "PALAVO_ASR_MODE", pins.asr_mode },
        { "STT_TAIL_PROVIDER", pins.tail_provider }, { "PALAVO_SILERO_FUSION", pins.silero_fusion }, { "PALAVO_DISABLE_KEYCHAIN", "1" },
        { "PALAVO_APPLE_STT_ALLOW_DOWNLOAD", "0" }, { "PALAVO_BRIDGE_DISCLAIM", "1" } };
    // Comparing optionals makes a variable without a readable value a mismatch as well, not just
    // one with different text. The error names the first pin that differs.
    for (auto const& [name, value] : expected)
        if (env_utf8(name) != std::optional<std::string>(value))
            return err(ErrorKind::invalid_argument, "worker environment pin mismatch for {}", name);
    // The paths are compared as text, so a different spelling of the same bridge path is refused
    // too.
    if (env_utf8("PALAVO_APPLE_STT_BRIDGE") != std::optional<std::string>(args.apple_bridge.string()))
        return err(ErrorKind::invalid_argument, "worker Apple STT bridge pin mismatch");
    auto const data = env_utf8("PALAVO_DATA_DIR");
    if (!data || data->empty())
        return err(ErrorKind::invalid_argument, "worker requires isolated PALAVO_DATA_DIR");
    data_dir = *data;
    auto const env_path = env_utf8("PALAVO_ENV_PATH");
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link named "absent.env" counts as existing
    // even when it points nowhere. PALAVO_ENV_PATH must name exactly this path, and nothing may be
    // there.
    bool const env_file_exists = fs::exists(fs::symlink_status(data_dir / "absent.env", ec));
    if (env_path != std::optional<std::string>((data_dir / "absent.env").string()) || env_file_exists)
        return err(ErrorKind::invalid_argument, "worker requires an absent env file inside its isolated data directory");
    return {};
}

// An error in preparation, in reading or hashing an input, or in writing a page ends the worker
// before the profile report is written. A failed replay is different: it becomes an error row and
// the remaining runs go on.
Result<void> run_worker_body(WorkerArgs const& args, runtime::RuntimeHandle const& handle)
{
    fs::path data_dir;
    TRY(check_environment(args, data_dir));
    TRY_CONTEXT(create_private_directories(data_dir), "create isolated data directory");
    TRY_CONTEXT(apple_stt::ensure_noninteractive_ready(args.language), "noninteractive Apple STT preflight");

    // An empty path counts as not given. The same root serves discovery and decoding, so a clip is
    // decoded under the root it was discovered with.
    auto const read_root = args.audio_read_root && !args.audio_read_root->empty() ? *args.audio_read_root : config::config_dir();
    auto discovery = TRY(discover_corpus_with_read_root(args.roots, args.references, args.max_recordings, read_root));
    if (discovery.clips.empty())
        return err(ErrorKind::invalid_argument, "worker selected no recordings");

    auto const pins = profile_pins(args.profile);
    config::UserSettings settings;
    settings.asr_mode = std::string(pins.asr_mode);
    // The save must come before the snapshot is loaded: the check below then shows whether the
    // profile's mode really reached the decision, before any recording is replayed. The same
    // `settings` object is later copied into each replay.
    TRY_CONTEXT(settings.save(), "save isolated worker ASR mode");
    auto const snapshot = config::load_runtime_snapshot_without_keychain();
    if (!snapshot)
        return err(ErrorKind::unavailable, "worker runtime snapshot refused: no snapshot");
    auto const decision = asr_session::layer1_decision(*snapshot);
    TRY(check_layer1_decision(args.profile, decision.asr_mode, decision.is_armed(), decision.reason));

    if (!args.out.has_parent_path())
        return err(ErrorKind::invalid_argument, "profile report path has no parent");
    auto const out_dir = args.out.parent_path();
    auto const quality_dir = out_dir / "quality";
    auto const audio_dir = quality_dir / "audio";
    TRY_CONTEXT(create_private_directories(audio_dir), "create private quality report directory");
    TRY(make_private_directory(quality_dir));
    TRY(make_private_directory(audio_dir));

    auto const token = std::string(as_str(args.profile));
    bool const final_pass = args.profile == ReplayProfile::AppleLayer1LocalFinalPass;
    std::vector<ExecutionRow> rows;
    std::vector<quality::ReportEntry> entries;
    rows.reserve(discovery.clips.size() * args.runs);
    entries.reserve(discovery.clips.size() * args.runs);
    // Counts a clip once per run, failed runs included. Clips of 10 and 20 seconds with 3 runs
    // give 90 seconds.
    double executed_seconds = 0;
    for (auto const& clip : discovery.clips) {
        // This needs each selected clip to carry its reference, so the pairing has to be complete
        // when discovery returns.
        auto const& ref = *clip.reference;
        auto const reference = TRY_CONTEXT(read_file_bounded(ref.path, corpus_reference_read_limit), "read paired reference");
        auto decoded = TRY_CONTEXT(audio::load_audio_file(clip.path, read_root), "decode replay audio failed");
        if (decoded.samples.empty() || decoded.sample_rate == 0)
            return err(ErrorKind::invalid_argument, "selected replay audio is empty or has zero sample rate");
        // The check above has ruled out a zero rate, so the division is sound: 160000 samples at a
        // rate of 16000 give 10 seconds.
        double const duration = double(decoded.samples.size()) / double(decoded.sample_rate);
        auto const sample_rate = decoded.sample_rate;
        decoded = {}; // the replay decodes the take itself
        auto const rel_path = TRY(publish_audio(clip, audio_dir));
        auto const id = opaque_id(clip.audio_sha256);
        write_stderr(fmt::format("corpus replay selected: profile={} recording={} duration_seconds={:.3f} runs={}\n", token, id, duration,
            args.runs));

        for (std::size_t run = 1; run <= args.runs; ++run) {
            auto const started = std::chrono::steady_clock::now();
            // Starts out as an error, so a job that can't be started or joined needs no branch of
            // its own: the value simply stays and the run is recorded as failed.
            Result<production_replay::ProductionOverlayReplay> replay = err(ErrorKind::cancelled, "replay audio worker join failed");
            // `clip` is captured by reference, which holds because the job is joined within the
            // same pass of the loop. The settings and the language are copied into the job.
            auto job = handle.spawn_blocking([&clip, copy = settings, language = args.language, final_pass, handle] {
                return production_replay::replay_overlay_recording(clip.path, copy, language, final_pass, handle);
            });
            if (job)
                if (auto joined = job->join_blocking())
                    replay = std::move(*joined);
            executed_seconds += duration;
            double const wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

            Measured m;
            m.row.opaque_id = id;
            m.row.run = run;
            m.row.audio_sha256 = clip.audio_sha256;
            m.row.reference_sha256 = ref.sha256;
            m.row.reference_kind = ref.kind;
            m.row.duration_seconds = duration;
            m.row.sample_rate_hz = sample_rate;
            m.row.wall_seconds = wall;
            // Both inputs are hashed again after each replay, so a run that changed them shows up
            // in its own row. A differing hash only clears the flag, while a file that can no
            // longer be read ends the worker.
            m.row.audio_hash_unchanged = TRY(sha256_file(clip.path)) == clip.audio_sha256;
            m.row.reference_hash_unchanged = TRY(sha256_file(ref.path)) == ref.sha256;
            // Run number and profile keep repeated executions of one clip apart; run 2 gets
            // "-run2-" between the opaque id and the profile name. `audio_path` also holds the
            // opaque id, so the page entry does not carry the clip's real path.
            m.entry.id = fmt::format("{}-run{}-{}", id, run, token);
            m.entry.audio_path = id;
            m.entry.audio_rel_path = rel_path;
            m.entry.duration_secs = float(duration);
            if (replay) {
                fill_success(m, *replay, reference);
            } else {
                m.row.status = "error";
                // The row gets a fixed class, while the error's text goes to the page entry alone.
                m.row.error_class = "production_replay_failed";
                m.entry.errors.push_back(replay.error().to_string());
            }
            rows.push_back(std::move(m.row));
            entries.push_back(std::move(m.entry));
            // The status is read back from `rows` because `m.row` has already been moved from.
            write_stderr(fmt::format("corpus replay: profile={} recording={} run={}/{} status={}\n", token, id, run, args.runs,
                rows.empty() ? std::string("missing") : rows.back().status));
        }
    }

    ProfileReport report;
    std::vector<double> wers, cers, parities;
    bool every_armed_as_requested = true;
    bool hashes_unchanged = true;
    // Patches and hash flags are gathered from failed rows too, as they come before the
    // `continue`. Scores and the armed state are taken from successful rows only, so default
    // values of failed runs don't pull the means down.
    for (auto const& row : rows) {
        report.total_tail_patches += row.tail_patches;
        hashes_unchanged = hashes_unchanged && row.audio_hash_unchanged && row.reference_hash_unchanged;
        if (row.status != "ok") {
            ++report.failed_executions;
            continue;
        }
        ++report.successful_executions;
        report.observed_layered = report.observed_layered || row.layer1_provider_armed;
        // Works in both directions: a profile without layer 1 also fails to match when a run was
        // armed after all.
        every_armed_as_requested = every_armed_as_requested && row.layer1_provider_armed == pins.layer1;
        wers.push_back(row.wer);
        cers.push_back(row.cer);
        parities.push_back(row.character_parity);
    }
    // The flag starts out true, so without the first condition a profile whose runs all failed
    // would count as matching.
    report.profile_observation_matches = report.successful_executions > 0 && every_armed_as_requested;
    report.input_hashes_unchanged = hashes_unchanged;
    report.mean_wer = mean(wers);
    report.mean_cer = mean(cers);
    report.mean_character_parity = mean(parities);

    quality::QualityReport quality;
    quality.generated_at = corpus_timestamp();
    quality.environment.whisper_language = args.language;
    quality.environment.metrics_reference = std::string(report_name(args.references));
    quality.environment.local_transcription = fmt::format("production_overlay:{}", token);
    // Has to come before the next line, which moves the entries away.
    quality.summary = quality::summarize_entries(entries);
    quality.entries = std::move(entries);

    auto const quality_rel = fmt::format("quality/orvik.{}.html", token);
    quality::seal_atlas::SealAtlasPage atlas;
    atlas.title = fmt::format("Seal Atlas — corpus {}", token);
    atlas.subtitle = fmt::format(
        "Corpus profile {}. One take, one PCM clock. Words from SealedSpan.words when a dump is attached — not from the final string.", token);
    atlas.word_grain_speech = "n/a";
    atlas.sealed_spans = std::to_string(quality.entries.size());
    atlas.pinned_spans = "n/a";
    atlas.clock_lie = "n/a";
    atlas.silero_threshold = "0.5";
    atlas.findings = { fmt::format("Orvik scores (footnote) live at {}. Avg WER is not the live engine.", quality_rel) };
    // Both pages are written ahead of the profile report, so the report is written only once the
    // page it names is in place.
    TRY(atomic_write_private(out_dir / fmt::format("quality/seal-atlas.{}.html", token), quality::seal_atlas::render_seal_atlas_html(atlas)));
    TRY(atomic_write_private(out_dir / quality_rel, quality::render_html(quality, true)));

    report.generated_at = corpus_timestamp();
    report.commit = args.commit;
    report.profile = args.profile;
    report.reference_policy = std::string(report_name(args.references));
    report.corpus = discovery.census;
    report.apple_stt_bridge = TRY(fingerprint_file("apple_stt_bridge", args.apple_bridge));
    report.distinct_recordings = discovery.clips.size();
    report.requested_runs_per_recording = args.runs;
    // Each run yields exactly one row, so successful and failed executions add up to this number:
    // 4 recordings with 3 runs make 12.
    report.requested_executions = discovery.clips.size() * args.runs;
    report.total_audio_seconds_executed = executed_seconds;
    report.requested_layered = args.profile != ReplayProfile::AppleLayer0;
    report.quality_html = quality_rel;
    report.rows = std::move(rows);
    return atomic_write_private(args.out, write_profile_report(report));
}

} // namespace

// Both the mode's text and the armed state must equal the profile's pins. `reason` plays no part
// in the check; it only explains the refusal in the message.
Result<void> check_layer1_decision(ReplayProfile profile, std::string_view asr_mode, bool armed, std::string_view reason)
{
    auto const pins = profile_pins(profile);
    if (asr_mode != pins.asr_mode || armed != pins.layer1)
        return err(ErrorKind::invalid_argument, "worker ASR mode did not reach the runtime decision: {}", reason);
    return {};
}

Result<void> run_worker(WorkerArgs const& args)
{
    auto runtime = TRY_CONTEXT(blocking_runtime(), "build replay runtime");
    auto handle = runtime->handle();
    // `args` is captured by reference, which holds because the job is joined before this function
    // returns. The body blocks inside this job while it waits for the replay jobs it starts on the
    // same runtime, so the pool must have room for both at once.
    auto job = handle.spawn_blocking([&args, handle] { return run_worker_body(args, handle); });
    if (!job)
        return err(ErrorKind::cancelled, "corpus audio worker join error");
    auto joined = job->join_blocking();
    // Two layers of result: the outer one says whether the job could be joined, the inner one,
    // returned below, is what the body itself reported.
    if (!joined)
        return err(ErrorKind::cancelled, "corpus audio worker join error");
    return std::move(*joined);
}

} // namespace palavo::cli
