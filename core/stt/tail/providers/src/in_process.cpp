/*
 * Turns one window of PCM into a validated transcript payload whose segment times are
 * capture-clock samples. Control runs from the voice-activity screen through a leased engine,
 * which resamples, decodes and aligns words, and then to mapping and checking of the segments. A
 * copy of the caller's control carries the execution id into the engine part, so its log lines can
 * be matched to the receipt. Early error returns rely on destructors: they log the failed
 * execution, clear the engine's capture state and drop the lease.
 */
#include <palavo/stt_tail_providers/in_process.h>

#include <chrono>
#include <cmath>
#include <limits>

#include <palavo/audio/resample.h>
#include <palavo/base/crypto.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/vad/extract.h>

namespace palavo::stt {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view log_target = "palavo::stt::tail_in_process";
constexpr std::size_t single_window_samples = 480'000; // 30 s at 16 kHz

std::uint64_t elapsed_ms(Clock::time_point since)
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
    return ms < 0 ? 0 : std::uint64_t(ms);
}

// A zero rate yields 0.0 because the started receipt is logged before the request is validated.
// For example, 8000 samples at 16000 Hz give 500.0 ms.
double duration_ms(std::uint64_t samples, std::uint32_t rate) { return rate == 0 ? 0.0 : double(samples) * 1000.0 / rate; }

// Logs the start of one execution, and its finish exactly once: "success"
// when asked, "failure" when dropped unfinished.
class ExecutionReceipt {
public:
    ExecutionReceipt(TailProviderRequest const& request, std::size_t pcm_len)
    {
        m_receipt.execution_id = uuid_v4();
        m_receipt.identity = request.identity;
        m_receipt.source_input_samples = pcm_len;
        m_receipt.source_sample_rate_hz = request.sample_rate;
        m_receipt.started = Clock::now();
        log::info(log_target, "tail execution started: event=tail_execution_started {}", fields());
    }
    // Covers each early return of the caller: an error leaving through TRY destroys the receipt
    // and logs "failure". After an explicit finish this call does nothing.
    ~ExecutionReceipt() { finish("failure"); }
    // A copy would carry its own finished flag and log a second finish for the same execution.
    ExecutionReceipt(ExecutionReceipt const&) = delete;
    ExecutionReceipt& operator=(ExecutionReceipt const&) = delete;

    TailExecutionReceipt const& receipt() const { return m_receipt; }

    void vad_measured(std::uint64_t selected)
    {
        m_receipt.vad_selected_samples = selected;
        m_receipt.vad_measured = true;
        log::info(log_target,
            "tail execution VAD selection measured: event=tail_execution_vad_selection {} vad_selected_samples={} "
            "vad_selected_duration_ms={}",
            fields(), selected, duration_ms(selected, m_receipt.source_sample_rate_hz));
    }

    void finish(std::string_view outcome)
    {
        // The first outcome wins, so the destructor cannot overwrite a logged "success".
        if (m_receipt.finished)
            return;
        m_receipt.finished = true;
        log::info(log_target,
            "tail execution finished: event=tail_execution_finished {} vad_selection_measured={} "
            "vad_selected_samples={} vad_selected_duration_ms={} elapsed_ms={} outcome={}",
            fields(), m_receipt.vad_measured, m_receipt.vad_selected_samples,
            duration_ms(m_receipt.vad_selected_samples, m_receipt.source_sample_rate_hz),
            elapsed_ms(m_receipt.started), outcome);
    }

private:
    std::string fields() const
    {
        auto const& r = m_receipt;
        auto const& range = r.identity.range;
        return fmt::format("execution_id={} session_id={} capture_epoch={} request_id={} sample_start={} "
                           "sample_end={} source_input_samples={} source_sample_rate_hz={} source_input_duration_ms={}",
            r.execution_id, range.session, range.capture_epoch, r.identity.request_id, range.sample_start,
            range.sample_end, r.source_input_samples, r.source_sample_rate_hz,
            duration_ms(r.source_input_samples, r.source_sample_rate_hz));
    }

    TailExecutionReceipt m_receipt;
};

// A default-constructed value stands for a run without a decode: no segments and no words. The
// caller maps it like any other result, which is how a skipped or empty window becomes a payload
// without a special path.
struct EngineResult {
    pipeline::RawTranscript transcript;
    std::optional<std::vector<pipeline::TranscriptSegment>> words;
};

// Whatever way the engine part ends, the next user of the slot finds the
// engine as a fresh request would: no alignment capture armed, no window
// capture left.
class WindowCaptureReset {
public:
    explicit WindowCaptureReset(whisper::LocalWhisperEngine& engine)
        : m_engine(engine)
    {
    }
    ~WindowCaptureReset()
    {
        m_engine.capture_for_alignment() = false;
        m_engine.window_capture().clear();
    }
    WindowCaptureReset(WindowCaptureReset const&) = delete;
    WindowCaptureReset& operator=(WindowCaptureReset const&) = delete;

private:
    whisper::LocalWhisperEngine& m_engine;
};

// Chooses how the language is found, then decodes. A requested language is used directly;
// otherwise it is detected, with a separate pass for long input and a shared encoder output for
// short input. The choice is written to language_used because word alignment later needs the same
// language.
Result<pipeline::RawTranscript> decode(whisper::LocalWhisperEngine& engine, std::span<float const> samples,
    std::optional<std::string> const& language, std::string& language_used, LocalExecutionControl const& control)
{
    if (language) {
        language_used = *language;
        return engine.transcribe_samples_16k_raw(samples, *language, false, control);
    }
    // Exactly 480000 samples still take the shared-encoder path below; 480001 take this one.
    if (samples.size() > single_window_samples) {
        // One decode covers 30 s; the language is judged on the first 30 s.
        language_used = TRY(engine.detect_language_16k_controlled(samples, control));
        return engine.transcribe_samples_16k_raw(samples, language_used, false, control);
    }
    // One encoder run serves both the language detection and the decode.
    engine.model().reset_kv_cache();
    auto mel = engine.mel_tensor_16k(samples);
    TRY(control.check());
    // The encoder output stays in this local until the function returns, since the decode below
    // receives only a pointer to it.
    auto encoded = TRY(engine.encoder_forward_observed(mel, samples.size(), "tail_language_and_transcription", control));
    TRY(control.check());
    language_used = TRY(engine.detect_language_from_encoder_output(encoded, control));
    return engine.transcribe_samples_16k_raw_with_encoder(samples, language_used, false, control, &encoded);
}

// Holds the engine from acquisition to return, so decoding and alignment see the same captured
// state with no other user in between. Expects a control that may carry an observation; without
// one only the alignment log line is left out.
Result<EngineResult> run_engine(TailEngineSlot& slot, TailProviderRequest const& request, std::span<float const> pcm,
    LocalExecutionControl const& control)
{
    auto lease = TRY(slot.acquire(control));
    auto& engine = lease->engine();
    whisper::EngineRequest engine_request(engine);
    // The engine outlives this call, so a prompt left in its parameters would otherwise influence
    // this decode.
    engine.params().initial_prompt.reset();
    // Declared after the lease and therefore destroyed before it: the capture state is cleared
    // while the engine is still held.
    WindowCaptureReset capture_reset(engine);

    // Waiting for the slot and loading a model can take long, so the control is checked again
    // before resampling starts.
    TRY(control.check());
    auto resampled = audio::resample_to_16k(pcm, request.sample_rate);
    if (!resampled)
        return std::unexpected(resampled.error().to_error());
    EngineResult result;
    if (resampled->empty())
        return result;

    auto const decode_started = Clock::now();
    engine.capture_for_alignment() = true;
    std::string language_used;
    auto transcript = decode(engine, *resampled, request.language, language_used, control);
    // Disarmed before the error test so that both outcomes pass through it. The captured windows
    // themselves must survive until align_captured_words below has read them.
    engine.capture_for_alignment() = false;
    if (!transcript)
        return std::unexpected(std::move(transcript).error());
    auto const decode_ms = elapsed_ms(decode_started);
    result.transcript = std::move(*transcript);

    auto const align_started = Clock::now();
    if (auto const& o = control.observation()) {
        auto const& range = o->identity.range;
        log::info(log_target,
            "tail_word_alignment: execution_id={} session_id={} capture_epoch={} request_id={} sample_start={} "
            "sample_end={}",
            o->execution_id, range.session, range.capture_epoch, o->identity.request_id, range.sample_start,
            range.sample_end);
    }
    // An alignment error fails the whole request even though the text is already decoded. A result
    // without words is not an error; the caller then keeps phrase timings.
    result.words = TRY(engine.align_captured_words(language_used));
    log::info(log_target,
        "tail_window_latency: decode_ms={} decode_scope=tail_inference_after_resampling_before_alignment align_ms={} "
        "word_pins={}",
        decode_ms, elapsed_ms(align_started), result.words ? result.words->size() : 0);
    return result;
}

// Converts seconds to a sample offset rounded to the nearest sample: 1.25 s at 16000 Hz gives
// 20000. NaN, infinite, zero and negative times give 0.
std::uint64_t offset_of(double seconds, std::uint32_t rate, std::size_t pcm_len)
{
    if (!std::isfinite(seconds) || !(seconds > 0))
        return 0;
    double const samples = std::round(seconds * double(rate));
    // Compared as doubles before the cast, because converting a double too large for the integer
    // type is undefined.
    if (samples >= double(pcm_len))
        return pcm_len;
    return std::uint64_t(samples);
}

} // namespace

// With a window of 32000 to 64000 at 16000 Hz, a segment from 0.5 s to 1.0 s has offsets 8000 and
// 16000 and lands on samples 40000 to 48000.
TimedTailSegment map_in_process_segment(TailProviderRequest const& request, std::size_t pcm_len,
    pipeline::TranscriptSegment const& segment, TailSegmentGrain grain)
{
    auto const& range = request.identity.range;
    auto const start = offset_of(segment.start_ts, request.sample_rate, pcm_len);
    // Reversed times collapse to an empty range at the start, which the later order check rejects.
    auto const end = std::max(start, offset_of(segment.end_ts, request.sample_rate, pcm_len));
    auto const clamp = [&](std::uint64_t offset) {
        // Tests the remaining room first, since adding the offset directly could wrap around and
        // place the segment before the window.
        auto const room = std::numeric_limits<std::uint64_t>::max() - range.sample_start;
        return std::min(range.sample_end, offset > room ? std::numeric_limits<std::uint64_t>::max() : range.sample_start + offset);
    };
    return { segment.text, { range.session, range.capture_epoch, clamp(start), clamp(end) }, grain,
        segment.confidence };
}

// One bad segment discards the whole list. Ranges 100 to 200 and 200 to 300 pass because touching
// is allowed; 100 to 200 followed by 150 to 250 fails because 150 lies before the previous end.
std::vector<TimedTailSegment> coarsen_invalid_in_process_segments(TailProviderRequest const& request,
    std::string_view text, std::vector<TimedTailSegment> segments)
{
    if (segments.empty())
        return segments;
    auto const& range = request.identity.range;
    auto previous_end = range.sample_start;
    bool valid = true;
    for (auto const& segment : segments) {
        auto const& r = segment.range;
        if (r.sample_start >= r.sample_end || r.sample_start < previous_end || !contains(range, r)) {
            valid = false;
            break;
        }
        previous_end = r.sample_end;
    }
    if (valid || is_blank(text))
        return segments;
    log::warn(log_target, "tail_provider_segment_clock_refused: segment_count={} sample_start={} sample_end={}",
        segments.size(), range.sample_start, range.sample_end);
    return {};
}

Result<TailProviderPayload> InProcessTailProvider::transcribe_controlled(TailProviderRequest const& request,
    std::span<float const> pcm, LocalExecutionControl const& control)
{
    // Created before the first check so that cancelled and invalid requests are logged too.
    ExecutionReceipt receipt(request, pcm.size());
    TRY(control.check());
    TRY(validate_pcm(request, pcm.size()));

    auto const started = Clock::now();
    auto extracted = vad::extract_speech(pcm, request.sample_rate);
    std::uint64_t const selected = extracted.speech.size();
    // With no window examined, a count of zero says nothing about speech, so it is neither logged
    // as a measurement nor put into the evidence.
    bool const measured = extracted.stats.total_windows > 0;
    if (measured)
        receipt.vad_measured(selected);
    // Both conditions are needed: an empty selection for some other reason still goes to the
    // engine.
    bool const skipped = selected == 0 && extracted.stats.no_speech_reason == "vad_no_speech_detected";
    // Only the count is used from here on; the engine receives the full window, not the selected
    // speech.
    extracted.speech = {};

    // The observation is set on a copy, leaving the caller's control unchanged.
    auto observed = control;
    observed.set_observation(std::make_shared<TailExecutionObservation const>(TailExecutionObservation {
        receipt.receipt().execution_id, request.identity, pcm.size(), request.sample_rate, selected }));
    TRY(observed.check());

    auto const& range = request.identity.range;
    EngineResult result;
    if (skipped) {
        log::info(log_target, "decode_skipped_no_speech: session_id={} capture_epoch={} request_id={} sample_start={} "
                              "sample_end={}",
            range.session, range.capture_epoch, request.identity.request_id, range.sample_start, range.sample_end);
    } else {
        result = TRY(run_engine(*m_slot, request, pcm, observed));
    }

    auto const& transcript = result.transcript;
    std::vector<TimedTailSegment> phrases;
    for (auto const& segment : transcript.segments)
        phrases.push_back(map_in_process_segment(request, pcm.size(), segment, TailSegmentGrain::Phrase));
    auto segments = coarsen_invalid_in_process_segments(request, transcript.text, std::move(phrases));
    auto grain = TailSegmentGrain::Phrase;
    // Word timings replace the phrases only when they exist and pass the order check. If they are
    // dropped, the phrase segments and the phrase grain stay in place.
    if (result.words && !result.words->empty()) {
        std::vector<TimedTailSegment> words;
        for (auto const& word : *result.words)
            words.push_back(map_in_process_segment(request, pcm.size(), word, TailSegmentGrain::Word));
        words = coarsen_invalid_in_process_segments(request, transcript.text, std::move(words));
        if (!words.empty()) {
            segments = std::move(words);
            grain = TailSegmentGrain::Word;
        }
    }
    log::info(log_target,
        "tail_provider_segment_grain: segment_count={} grain={} request_id={} sample_start={} sample_end={} "
        "sample_rate={} elapsed_ms={}",
        segments.size(), as_str(grain), request.identity.request_id, range.sample_start, range.sample_end,
        request.sample_rate, elapsed_ms(started));

    TailProviderPayload payload;
    payload.identity = request.identity;
    payload.text = transcript.text;
    payload.segments = std::move(segments);
    payload.avg_logprob = transcript.avg_logprob;
    payload.compression_ratio = transcript.compression_ratio;
    payload.provider_id = TailProviderId::InProcess;
    // Counts from after input validation, so it includes the voice-activity pass and any wait for
    // the engine.
    payload.elapsed_ms = elapsed_ms(started);
    payload.evidence.source = TailEvidenceSource::Whisper;
    payload.evidence.stability = TailEvidenceStability::Final;
    payload.evidence.timing_quality = TailTimingQuality::ExactSampleRange;
    payload.evidence.avg_logprob = transcript.avg_logprob;
    payload.evidence.segment_grain = grain;
    if (measured)
        payload.evidence.vad_selected_samples = selected;

    TRY(validate(payload));
    TRY(observed.check());
    // Must follow the last step that can fail; otherwise a refused payload or a late cancellation
    // would be logged as a success.
    receipt.finish("success");
    return payload;
}

} // namespace palavo::stt
