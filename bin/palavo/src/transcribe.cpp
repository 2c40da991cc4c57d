/*
 * Turns each named audio file into text on stdout and keeps status lines and warnings on stderr.
 * The list is walked one path at a time: the file is checked, leased for reading, given a bus lane
 * unless that is switched off, decoded by the chosen engine, and its text is then corrected and
 * printed. A lane receives drafts during a streamed decode, then the sealed text, then an end
 * event, in that order. Failed bus, session source or truth sidecar writes only produce warnings,
 * while a failed check, lease, decode or transcript print fails that file and the walk goes on.
 */
#include <palavo/cli/transcribe.h>

#include <palavo/apple_stt/apple_file.h>
#include <palavo/audio/audio_file.h>
#include <palavo/audio/audio_read_lease.h>
#include <palavo/base/crypto.h>
#include <palavo/base/fs.h>
#include <palavo/base/json.h>
#include <palavo/base/text.h>
#include <palavo/cli/inspect.h>
#include <palavo/cli/output.h>
#include <palavo/config/runtime/paths.h>
#include <palavo/light_plus/light_plus.h>
#include <palavo/pipeline_contracts/transcript_delta.h>
#include <palavo/presentation/bus_chunks.h>
#include <palavo/presentation/bus_files.h>
#include <palavo/presentation/cli_transcript_lane.h>
#include <palavo/presentation/transcript_bus.h>
#include <palavo/quality/lexicon_apply.h>
#include <palavo/quality/report_batch.h>
#include <palavo/stt_engines/engines.h>
#include <palavo/take_truth/truth_files.h>
#include <palavo/vad/extract.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <sys/stat.h>

namespace palavo::cli {

namespace {

using pipeline::TranscriptionEngine;
using pipeline::TranscriptionEngineMode;
using pipeline::TranscriptionVerdict;
using pipeline::TranscriptSegment;

std::string_view engine_name(TranscriptionEngine engine)
{
    return engine == TranscriptionEngine::Apple ? "Apple" : "Whisper";
}

// Each mode's name as the summary shows it and as the card writes it, in the
// order of TranscriptionEngineMode; out of range reads as the first.
struct ModeNames {
    std::string_view display;
    std::string_view text;
};
constexpr std::array<ModeNames, 5> mode_names { {
    { "EmbeddedDefault", "embedded_default" },
    { "RuntimeFallback", "runtime_fallback" },
    { "SpeechTranscriber", "speech_transcriber" },
    { "SfSpeechOnDevice", "sf_speech_on_device" },
    { "DictationTranscriber", "dictation_transcriber" },
} };

ModeNames const& names_of(TranscriptionEngineMode mode)
{
    // A negative value would become a huge index here, so the one upper bound check covers both
    // ends.
    auto const at = std::size_t(mode);
    return at < mode_names.size() ? mode_names[at] : mode_names[0];
}

std::string_view mode_display(TranscriptionEngineMode mode) { return names_of(mode).display; }
std::string_view mode_text(TranscriptionEngineMode mode) { return names_of(mode).text; }

// A verdict is a local final pass unless the engine fell back.
std::string_view final_pass_class(TranscriptionVerdict const& verdict)
{
    return verdict.engine.fallback_used ? "fallback" : "local_final_pass";
}

// Splits on whitespace, so spacing and line breaks do not count when the streamed and final texts
// are compared. Case and punctuation do count: "hi" and "hi." are different words.
std::vector<std::string> words_of(std::string const& text)
{
    std::vector<std::string> words;
    std::istringstream in(text);
    std::string word;
    while (in >> word)
        words.push_back(word);
    return words;
}

// Closing punctuation the final text may already end with.
bool ends_sentence(std::string_view text)
{
    // Compared as string suffixes, not as a last character, because the ellipsis takes three bytes
    // in UTF-8.
    for (std::string_view end : { "!", ".", ":", "?", "…" }) {
        if (text.ends_with(end))
            return true;
    }
    return false;
}

// Prints admitted segments as each decode window finishes.
class StreamPrinter {
public:
    // The lane is borrowed and may be null for a run without the bus. It has to outlive the
    // printer, which is why the caller declares the lane first.
    StreamPrinter(bool enabled, presentation::CliTranscriptLane* lane)
        : m_enabled(enabled)
        , m_lane(lane)
    {
    }

    // With streaming off this returns before it reaches the lane, so neither stdout nor the bus
    // gets drafts. The lane then carries only the sealed text and the end event.
    Result<void> observe(std::span<TranscriptSegment const> segments)
    {
        if (!m_enabled)
            return {};
        // One lock covers the drafts, the printed lines and the collected text, so the three stay
        // in the same order even if windows are reported from different threads.
        std::lock_guard guard(m_lock);
        if (m_lane) {
            // A failed draft write is reported and dropped, but a failed stdout write below is
            // returned to the engine as this callback's error.
            if (auto published = m_lane->publish_drafts(segments); !published)
                write_stderr(fmt::format("bus draft write failed: {}\n", one_line(published.error())));
        }
        for (auto const& text : presentation::segment_texts(segments)) {
            TRY(write_stdout(text + "\n"));
            // Segments are joined by one space, with none in front of the first, so the result can
            // be split into words again later.
            if (!m_streamed.empty())
                m_streamed += ' ';
            m_streamed += text;
        }
        return {};
    }

    // Read without the lock, so it is meant for after the engine has returned and no more windows
    // arrive.
    std::string const& streamed() const { return m_streamed; }

private:
    bool m_enabled;
    presentation::CliTranscriptLane* m_lane;
    std::mutex m_lock;
    std::string m_streamed;
};

// Starts from the on-device mode and changes it for the two other backends. An answer that names
// no backend compares unequal to both and keeps the starting mode.
pipeline::EngineIdentity apple_identity(std::optional<apple_stt::AppleSttBackend> backend)
{
    pipeline::EngineIdentity identity { TranscriptionEngine::Apple, TranscriptionEngineMode::SfSpeechOnDevice, false };
    if (backend == apple_stt::AppleSttBackend::SpeechTranscriber)
        identity.mode = TranscriptionEngineMode::SpeechTranscriber;
    else if (backend == apple_stt::AppleSttBackend::DictationTranscriber)
        identity.mode = TranscriptionEngineMode::DictationTranscriber;
    return identity;
}

// The Apple branch gets one answer for the whole file and shows it in a single call to the
// printer. The other branch hands the printer to the engine, which calls it while decoding.
Result<TranscriptionVerdict> run_engine(Transcribe const& args, fs::path const& path, StreamPrinter& printer)
{
    // A view into `args`, which outlives the call. When no language was given it stays empty and
    // the engine decides.
    std::optional<std::string_view> language;
    if (args.language)
        language = *args.language;
    if (args.apple) {
        // Checked before the file is handed over, so a bridge that is not ready ends the run with
        // its own error.
        TRY(apple_stt::ensure_noninteractive_ready(language));
        auto result = TRY(apple_stt::transcribe_file_with_backend(path, language));
        // The stream, the bus drafts and the sealed row all show the segments'
        // words, so the transcript is made from them when the answer's text
        // says other words; the disagreement is reported, not hidden.
        if (!result.segments.empty()) {
            auto const from_segments = fmt::format("{}", fmt::join(presentation::segment_texts(result.segments), " "));
            // Both sides go through the same normaliser, so a difference it removes is not
            // reported as a disagreement. Only the word lists are compared.
            auto const said = quality::normalize_for_eval(result.text).words;
            auto const timed = quality::normalize_for_eval(from_segments).words;
            if (said != timed) {
                write_stderr(fmt::format("bridge text and word segments disagree ({} words against {} in segments); the transcript is made "
                                         "from the segments\n",
                    said.size(), timed.size()));
                result.text = from_segments;
            }
        }
        pipeline::RawTranscript raw;
        // Copied after the possible replacement above and before `result.text` is moved away
        // below. The raw transcript therefore holds the segments' words too when those were
        // chosen.
        raw.text = result.text;
        raw.segments = result.segments;
        auto verdict = TranscriptionVerdict::from_parts(std::move(result.text), std::move(raw), std::nullopt,
            apple_identity(result.backend), std::nullopt);
        // If printing fails, the verdict is given up and the file counts as failed.
        TRY(printer.observe(verdict.transcript.segments));
        return verdict;
    }
    return stt::transcribe_file_verdict_observed(path, language,
        [&printer](std::span<TranscriptSegment const> segments) { return printer.observe(segments); });
}

// Built from the engine's verdict alone. The segments on the card are the engine's own, without
// the lexicon and punctuation changes made to the printed text.
take_truth::TakeTruth truth_card(TranscriptionVerdict const& verdict)
{
    take_truth::TakeTruth card;
    card.source = std::string(final_pass_class(verdict));
    card.engine = verdict.engine.engine == TranscriptionEngine::Apple ? "apple" : "whisper";
    card.mode = std::string(mode_text(verdict.engine.mode));
    card.engine_mode = card.mode;
    card.fallback_used = verdict.engine.fallback_used;
    // Without voice activity data these fields keep their defaults.
    if (verdict.vad) {
        card.vad_speech_pct = verdict.vad->speech_pct;
        card.no_speech_reason = verdict.vad->no_speech_reason;
        card.sparkline = verdict.vad->sparkline;
        if (!verdict.vad->fine_sparkline.empty()) {
            card.fine_sparkline = verdict.vad->fine_sparkline;
            // Capped before narrowing to 16 bits: 70000 is stored as 65535, where a plain cast
            // would wrap to 4464. The hop is set only together with the sparkline it describes.
            card.fine_hop_ms = std::uint16_t(std::min<std::uint32_t>(verdict.vad->fine_hop_ms, 65535));
        }
    }
    card.avg_logprob = verdict.transcript.avg_logprob;
    card.confidence_flags = verdict.confidence_flags;
    if (auto const& energy = verdict.transcript.energy) {
        card.energy_sparkline = energy_sparkline(energy->frame_mean, 100);
        card.energy_hop_ms = std::uint16_t(std::min<std::uint32_t>(energy->frame_ms, 65535));
    }
    card.display_status = "CLI • Transcript";
    card.segments = verdict.transcript.segments;
    return card;
}

void print_inspection(fs::path const& path, TranscriptionVerdict const& verdict)
{
    // An unset variable is passed on as none and an empty one as an empty string, so chart_width
    // makes the choice in both cases.
    char const* columns = std::getenv("COLUMNS");
    auto const width = chart_width(columns ? std::optional<std::string_view>(columns) : std::nullopt);
    write_stderr(inspection_text(path, verdict, width));
}

// Every outside path is checked before anything opens it: a FIFO or a
// device must not block the run, a directory is no audio file.
Result<void> check_input(fs::path const& path)
{
    // stat follows symbolic links, so a link to a regular file passes. It reads only metadata and
    // so does not wait for a writer on a FIFO.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return err(ErrorKind::not_found, "file not found: {}", path.string());
    if (!S_ISREG(st.st_mode))
        return err(ErrorKind::invalid_argument, "not a regular file: {}", path.string());
    return {};
}

// The id becomes part of a file name. Without slashes or dots it cannot lead out of the sessions
// folder. Both length limits are inclusive, so a hyphenated UUID of 36 characters fits.
bool safe_session_id(std::string_view id)
{
    if (id.size() < 8 || id.size() > 80)
        return false;
    return std::ranges::all_of(id, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// "<config dir>/sessions/<session id>.source.json": which file a command-line
// session transcribed.
Result<fs::path> write_session_source(fs::path const& config_dir, std::string const& session_id, fs::path const& input)
{
    if (!safe_session_id(session_id))
        return err(ErrorKind::invalid_argument, "unsafe session id");
    std::error_code ec;
    // Resolves links and relative parts and needs the file to exist, so the stored path still
    // names the same file from another working directory.
    auto canonical = fs::canonical(input, ec);
    if (ec || !fs::is_regular_file(canonical, ec))
        return err(ErrorKind::invalid_argument, "CLI source is not a regular file");
    auto const sessions = config_dir / "sessions";
    fs::create_directories(sessions, ec);
    if (ec)
        return err(ErrorKind::io, "cannot create {}: {}", sessions.string(), ec.message());
    json::Json reference;
    reference["session_id"] = session_id;
    reference["source_path"] = canonical.string();
    AtomicWrite how;
    // A fresh name for each write, so two runs do not write into the same temporary file.
    how.temp_name = fmt::format(".source-{}.tmp", uuid_v4());
    // A path may hold bytes that are not valid UTF-8. The default dump would throw on them, while
    // the replace handler writes a substitute character.
    TRY(replace_file_atomic(sessions / fmt::format("{}.source.json", session_id),
        reference.dump(-1, ' ', false, json::Json::error_handler_t::replace), how));
    return canonical;
}

// The bus lane of one file, or none when the bus folder cannot be made.
std::unique_ptr<presentation::CliTranscriptLane> open_lane(fs::path const& config_dir, fs::path const& input)
{
    // Each file gets its own id, so a run over three files appears on the bus as three sessions.
    auto session_id = uuid_v4();
    auto bus_path = presentation::transcript_bus_path();
    std::error_code ec;
    // A bare file name has no folder to create. The error code then stays clear and the lane is
    // opened.
    if (bus_path.has_parent_path())
        fs::create_directories(bus_path.parent_path(), ec);
    if (ec) {
        write_stderr("bus=unavailable (transcription continues; nothing published)\n");
        return nullptr;
    }
    // The path is captured by value because the lane calls this after open_lane has returned.
    auto lane = std::make_unique<presentation::CliTranscriptLane>(session_id, bus_path,
        [bus_path](std::string_view row) { return append_lane_row(bus_path, row); });
    // The lane is returned even when this reference cannot be written; only the record of the
    // source file is lost.
    if (auto source = write_session_source(config_dir, session_id, input))
        write_stderr(fmt::format("source={}\n", source->string()));
    else
        write_stderr(fmt::format("session source reference failed: {}\n", one_line(source.error())));
    return lane;
}

// The engine, the session source and the inspection work on `lease.path`, while the truth sidecar
// is written for `path` as the user gave it.
Result<void> transcribe_one(Transcribe const& args, fs::path const& path)
{
    auto const config_dir = config::config_dir();
    TRY(check_input(path));
    auto lease = TRY(audio::AudioReadLease::acquire_for_path(config_dir, path));
    std::unique_ptr<presentation::CliTranscriptLane> lane;
    if (!args.no_bus)
        lane = open_lane(config_dir, lease.path);

    StreamPrinter printer(args.stream, lane.get());
    // Started after the lease and the lane are ready, so waiting for the lock does not count as
    // decode time.
    auto const started = std::chrono::steady_clock::now();
    auto engine = run_engine(args, lease.path, printer);
    if (!engine) {
        // Drafts may already be on the bus, so the session is closed with a failure reason before
        // the engine's error is returned.
        if (lane) {
            if (auto ended = lane->publish_ended(presentation::TranscriptSessionEndReason::TranscriptionFailed); !ended)
                write_stderr(fmt::format("bus failure end write failed: {}\n", one_line(ended.error())));
        }
        return std::unexpected(std::move(engine).error());
    }
    auto verdict = std::move(*engine);
    // The audio is read: give the shared lock on the data folder back now.
    // The truth card below locks the input's folder exclusively, and an input
    // lying directly in the data folder would otherwise wait on our own lease.
    lease.lease.reset();
    double const decode_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    // The lexicon is applied with `raw` too; that flag skips only the live span pass and the
    // closing full stop.
    auto text = quality::apply_custom_lexicon(config_dir, verdict.text);
    if (!args.raw) {
        text = light_plus::apply_live_span("", text, false);
        // "hello" becomes "hello." and "hello?" stays as it is. Empty text stays empty, so a file
        // without speech does not print a lone full stop.
        if (!text.empty() && !ends_sentence(text))
            text += '.';
    }
    if (lane) {
        if (auto sealed = lane->publish_sealed(text, verdict.transcript.segments); !sealed)
            write_stderr(fmt::format("bus seal write failed: {}\n", one_line(sealed.error())));
    }

    // When the streamed words match the final ones nothing more is printed. If they differ, even
    // only by an added full stop, as in "hello world" and "hello world.", a final line follows. If
    // nothing was streamed, the whole text is printed.
    if (args.stream && !printer.streamed().empty()) {
        if (words_of(printer.streamed()) != words_of(text))
            TRY(write_stdout(fmt::format("⟲ final: {}\n", text)));
    } else {
        TRY(write_stdout(text + "\n"));
    }

    auto const& logprob = verdict.transcript.avg_logprob;
    write_stderr(fmt::format(
        "engine={}/{} decode_secs={:.2f} segments={} chars={} avg_logprob={} light_plus={} transcript_authority=stt_verdict\n",
        engine_name(verdict.engine.engine), mode_display(verdict.engine.mode), decode_secs, verdict.transcript.segments.size(),
        pipeline::utf8_length(text), logprob ? fmt::format("{:.2f}", *logprob) : std::string("n/a"), args.raw ? "false" : "true"));

    if (!args.no_truth) {
        // The transcript is already out by now, so a failure here is a warning and the file still
        // counts as done.
        if (auto written = take_truth::write_truth_sidecar(path, truth_card(verdict)); !written)
            write_stderr(fmt::format("truth sidecar write failed for {}: {}\n", path.string(), one_line(written.error())));
    }
    if (args.inspect)
        print_inspection(lease.path, verdict);
    if (lane) {
        if (auto ended = lane->publish_ended(presentation::TranscriptSessionEndReason::Completed); !ended)
            write_stderr(fmt::format("bus end write failed: {}\n", one_line(ended.error())));
        // Named only when the session reached the bus whole: a reader finds it there.
        if (lane->ended())
            write_stderr(fmt::format("bus={} session={} source=cli_file_verdict\n", lane->bus_path().string(), lane->session_id()));
    }
    return {};
}

} // namespace

// Appends lane rows to the bus file. Every append reopens through the
// persistence check, so a row torn by an earlier failed write (a full disk)
// is set aside before the next row lands on a line of its own.
Result<void> append_lane_row(fs::path const& bus_path, std::string_view row)
{
    // The file is opened for this one row and handed to a writer that ends with the call, so no
    // handle is held between rows.
    auto file = TRY(presentation::open_persistence_file(bus_path));
    return presentation::SharedBusWriter(std::move(file)).write_all(presentation::encode_row(row));
}

// A failed file does not stop the ones after it. Failures are collected and returned as one error
// at the end.
Result<void> transcribe_files(Transcribe const& args)
{
    if (args.json)
        return err(ErrorKind::invalid_argument, "--json belongs to `transcribe live`; file mode already prints plain text");
    if (args.files.empty())
        return err(ErrorKind::invalid_argument, "missing <FILES> (or use `palavo transcribe live`)");
    std::vector<std::string> failed;
    std::size_t const count = args.files.size();
    for (std::size_t i = 0; i < count; ++i) {
        auto const& path = args.files[i];
        if (count != 1)
            write_stderr(fmt::format("--- file {}/{}: {} ---\n", i + 1, count, path.string()));
        // A blank line separates the files' texts, also after a file that failed. If this write
        // fails the whole run stops.
        if (i > 0)
            TRY(write_stdout("\n"));
        if (auto done = transcribe_one(args, path); !done) {
            write_stderr(fmt::format("FAILED {}: {}\n", path.string(), one_line(done.error())));
            failed.push_back(path.string());
        }
    }
    if (!failed.empty()) {
        std::string list;
        for (auto const& name : failed) {
            if (!list.empty())
                list += ", ";
            list += name;
        }
        // Three files of which two fail give "2 of 3 files failed: a.wav, c.wav". A single failing
        // file is reported in the same form.
        return err(ErrorKind::other, "{} of {} files failed: {}", failed.size(), count, list);
    }
    return {};
}

} // namespace palavo::cli
