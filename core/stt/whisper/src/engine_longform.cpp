// The engine's long-form entry points: the pass over a buffer with the
// detector's evidence, and the whole-file verdict.
#include <palavo/whisper/engine.h>

#include <palavo/audio/audio_file.h>
#include <palavo/audio/audio_read_lease.h>
#include <palavo/base/log.h>
#include <palavo/config/runtime/paths.h>
#include <palavo/vad/extract.h>
#include <palavo/vad/vad_config.h>
#include <palavo/whisper/final_pass_timing.h>
#include <palavo/whisper/mel.h>

#include <chrono>

namespace palavo::whisper {

namespace {

constexpr std::string_view log_target = "palavo::whisper::longform";

// The engine as the long-form pass sees it.
class EngineDecoder final : public LongFormDecoder {
public:
    // Only a reference is kept, so the engine must outlive the adapter.
    explicit EngineDecoder(LocalWhisperEngine& engine)
        : m_engine(engine)
    {
    }

    Result<std::string> detect_language(std::span<float const> samples, LocalExecutionControl const& control) override
    {
        return m_engine.detect_language_16k_controlled(samples, control);
    }

    Result<RawTranscript> decode_window(std::span<float const> samples, std::optional<std::string_view> language,
        bool debug_tokens, LocalExecutionControl const& control) override
    {
        // Capture is on for this decode alone. The result is stored rather than returned through
        // TRY, so the flag is cleared on an error result as well.
        m_engine.capture_for_alignment() = true;
        auto decoded = m_engine.transcribe_samples_16k_raw(samples, language, debug_tokens, control);
        m_engine.capture_for_alignment() = false;
        return decoded;
    }

    Result<std::optional<std::vector<TranscriptSegment>>> align_window(std::optional<std::string_view> language) override
    {
        // Works on what the preceding decode_window captured, so it has to be called after that
        // decode and before the next one. The capture is cleared even when alignment fails, which
        // keeps one window's data out of the next.
        auto words = m_engine.align_captured_words(language);
        m_engine.window_capture().clear();
        return words;
    }

    std::vector<float> features(std::span<float const> samples) override
    {
        return pcm_to_mel(m_engine.config().n_mels, samples, m_engine.mel_filters());
    }

    std::size_t mel_bins() const override { return m_engine.config().n_mels; }

private:
    LocalWhisperEngine& m_engine;
};

LongFormVadEvidence evidence_of(vad::VadExtractStats const& stats, std::size_t samples, std::uint32_t rate)
{
    // A rate of 0 gives a total of 0, for which no silence spans are produced; the probabilities
    // are still passed on.
    float const total = rate == 0 ? 0.0f : float(double(samples) / double(rate));
    // The evidence has two parts: spans of silence, where a cut is preferred, and the raw
    // probabilities, which pick the quietest place when no span is within reach.
    return { silence_spans_from_vad_probabilities(stats.window_probabilities, vad::VadConfig::defaults().threshold,
                 total),
        stats.window_probabilities };
}

// `speech_found` comes from the caller, who judges by the extracted speech and not by these
// statistics.
pipeline::VadSummary summary_of(vad::VadExtractStats const& stats, bool speech_found)
{
    pipeline::VadSummary summary;
    summary.sparkline = stats.sparkline;
    summary.fine_sparkline = stats.fine_sparkline;
    summary.no_speech_reason = stats.no_speech_reason;
    summary.speech_windows = stats.speech_windows;
    summary.total_windows = stats.total_windows;
    summary.speech_pct = stats.speech_pct;
    summary.speech_found = speech_found;
    return summary;
}

} // namespace

Result<RawTranscript> LocalWhisperEngine::transcribe_long_with_language_segments_using_silences(
    std::span<float const> samples, std::uint32_t sample_rate, std::optional<std::string_view> language,
    LongFormVadEvidence const& vad, SegmentObserver const& observer, LocalExecutionControl const& control)
{
    // The adapter lives for this call only; whatever lasts between windows is held by the engine
    // or by the pass itself.
    EngineDecoder decoder(*this);
    return transcribe_long_pass(decoder, samples, sample_rate, language, vad, observer, control);
}

Result<RawTranscript> LocalWhisperEngine::transcribe_long_controlled(std::span<float const> samples,
    std::uint32_t sample_rate, std::optional<std::string_view> language, LocalExecutionControl const& control)
{
    // The control is checked around each long step, so that a cancelled request does not go on to
    // the next one.
    TRY(control.check());
    // Only the statistics are used. The decoder gets the full audio, so the timestamps stay on the
    // caller's time line.
    auto extracted = vad::extract_speech(samples, sample_rate);
    TRY(control.check());
    auto const evidence = evidence_of(extracted.stats, samples.size(), sample_rate);
    // This entry point has no one to stream to, so the observer accepts every batch and the caller
    // gets the whole transcript at the end.
    auto const accept_all = [](std::span<TranscriptSegment const>) -> Result<void> { return {}; };
    auto result = transcribe_long_with_language_segments_using_silences(samples, sample_rate, language, evidence,
        accept_all, control);
    // The result has not been unwrapped yet, so the cache is cleared after a failed pass too. The
    // check that follows can still turn a finished transcript into a cancellation.
    m_model->reset_kv_cache();
    TRY(control.check());
    return result;
}

Result<RawTranscript> LocalWhisperEngine::transcribe_long_with_language_segments(std::span<float const> samples,
    std::uint32_t sample_rate, std::optional<std::string_view> language)
{
    return transcribe_long_controlled(samples, sample_rate, language, LocalExecutionControl {});
}

// Runs the detector first and the decoder only if speech was found; both ways end in a verdict
// with the detector's summary. A failure to lease, load or decode is returned as an error instead.
// The observer receives segments while the decode is still running.
Result<pipeline::TranscriptionVerdict> LocalWhisperEngine::transcribe_file_with_language_observed(
    std::filesystem::path const& path, std::optional<std::string_view> language, bool note_skipped_final_pass,
    SegmentObserver const& observer)
{
    auto const root = config::config_dir();
    // Retained audio is leased so that expiry cannot delete it mid-read; a
    // file of the user's own elsewhere is read as it is, without a lease.
    auto leased = TRY(audio::AudioReadLease::acquire_for_path(root, path));
    // `leased` stays in scope until the function returns, so it covers the whole read. The path to
    // open is the one it carries.
    auto audio = TRY_CONTEXT(audio::load_audio_file(leased.path, root), "Failed to load audio file");
    double const seconds = audio.sample_rate == 0 ? 0.0 : double(audio.samples.size()) / double(audio.sample_rate);
    log::debug(log_target, "Loaded audio file {:?}: {} samples @ {} Hz ({:.1f}s)", leased.path.string(),
        audio.samples.size(), audio.sample_rate, seconds);

    auto extracted = vad::extract_speech(audio.samples, audio.sample_rate);
    auto const& stats = extracted.stats;
    double const speech_seconds
        = audio.sample_rate == 0 ? 0.0 : double(extracted.speech.size()) / double(audio.sample_rate);
    log::info(log_target, "transcribe_file VAD: {:.1f}s speech / {:.1f}s total ({:.0f}% speech)", speech_seconds,
        seconds, stats.speech_pct);

    // The decision rests on whether any samples were extracted, not on the speech percentage.
    bool const speech_found = !extracted.speech.empty();
    if (!speech_found) {
        log::info(log_target,
            "file_pass_skipped_no_speech: Silero found no speech; decoder not run reason={} total_secs={} "
            "total_windows={}",
            stats.no_speech_reason.value_or("no_speech_windows"), seconds, stats.total_windows);
        std::optional<pipeline::SkippedFinalPass> note;
        if (note_skipped_final_pass)
            note = pipeline::SkippedFinalPass { "no_speech", 0, 0 };
        // The text and transcript are empty, and the observer has not been called.
        return pipeline::TranscriptionVerdict::from_parts({}, RawTranscript {}, summary_of(stats, false), m_identity,
            std::move(note));
    }

    log::debug(log_target, "transcribe_file: VAD evidence recorded; decoding full audio with silence-aligned windows");
    auto const evidence = evidence_of(stats, audio.samples.size(), audio.sample_rate);
    auto const started = std::chrono::steady_clock::now();
    auto transcript = TRY(transcribe_long_with_language_segments_using_silences(audio.samples, audio.sample_rate,
        language, evidence, observer, LocalExecutionControl {}));
    auto const elapsed = std::chrono::steady_clock::now() - started;
    // The time goes into the calling thread's timing record, so it must be read on this same
    // thread. A failed pass returns above and leaves the record as it was. The lower limit of 0
    // guards the conversion to unsigned.
    record_inference_ms(static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())));
    std::optional<pipeline::SkippedFinalPass> note;
    // Here the decode did run; the note is added only because the caller asked for one, and its
    // reason differs from the no-speech case.
    if (note_skipped_final_pass)
        note = pipeline::SkippedFinalPass { "whole_session_final_pass_retired", 0, 0 };
    // Copied first, because the transcript is moved in the same call and the order in which
    // arguments are evaluated is not fixed.
    auto text = transcript.text;
    return pipeline::TranscriptionVerdict::from_parts(std::move(text), std::move(transcript),
        summary_of(stats, true), m_identity, std::move(note));
}

} // namespace palavo::whisper
