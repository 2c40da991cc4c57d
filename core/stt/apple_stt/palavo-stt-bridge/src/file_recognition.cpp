#include <palavo/stt_bridge/accumulator.h>
#include <palavo/stt_bridge/analyzers.h>
#include <palavo/stt_bridge/audio_file.h>
#include <palavo/stt_bridge/file_recognition.h>
#include <palavo/stt_bridge/probe.h>
#include <palavo/stt_bridge/segments.h>
#include <palavo/stt_bridge/settle.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace palavo::stt_bridge {

double parse_deadline_seconds(char const* value)
{
    constexpr double fallback = 2.5;
    if (!value || !*value || std::isspace(static_cast<unsigned char>(*value)))
        return fallback;
    char* end = nullptr;
    double parsed = std::strtod(value, &end);
    if (end == value || *end != '\0' || !std::isfinite(parsed) || !(parsed > 0) || parsed > 30)
        return fallback;
    return parsed;
}

double sf_speech_recognition_deadline_seconds()
{
    return parse_deadline_seconds(std::getenv("PALAVO_SFSPEECH_DEADLINE_SECS"));
}

double whole_file_deadline_seconds(double audio_seconds)
{
    return std::max(audio_seconds + 25, 20.0);
}

std::string file_coverage_diagnostic(TranscriptionPayload const* payload, double audio_seconds,
    std::optional<double> processed_seconds, std::optional<std::string> const& phrase_counts)
{
    static std::vector<BridgeSegment> const none;
    auto const& segments = payload ? payload->segments : none;
    double from = 0, through = 0;
    std::string ranges;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        auto const& s = segments[i];
        if (i == 0) {
            from = s.start_ts;
            through = s.end_ts;
        } else {
            from = std::min(from, s.start_ts);
            through = std::max(through, s.end_ts);
        }
        if (i)
            ranges += ",";
        ranges += format_double(s.start_ts) + ".." + format_double(s.end_ts);
    }
    return fmt::format("(audio_seconds={}, processed_audio_seconds={}, recognized_from_seconds={}, recognized_through_seconds={}, "
                       "recognized_ranges_seconds=[{}], final_segments={}{})",
        format_double(audio_seconds), processed_seconds ? format_double(*processed_seconds) : std::string("not_reported"),
        format_double(from), format_double(through), ranges, segments.size(), phrase_counts ? ", " + *phrase_counts : std::string());
}

BridgeResult<void> validate_file_result(TranscriptionPayload const& payload, double audio_seconds,
    std::optional<double> processed_seconds, std::optional<std::string> const& phrase_counts)
{
    bool invalid_segments = false;
    for (auto const& s : payload.segments) {
        if (!std::isfinite(s.start_ts) || !std::isfinite(s.end_ts) || s.start_ts < 0 || s.end_ts <= s.start_ts
            || s.end_ts > audio_seconds + 0.5)
            invalid_segments = true;
    }
    bool bad_processed = processed_seconds
        && (!std::isfinite(*processed_seconds) || *processed_seconds < 0 || *processed_seconds + 0.05 < audio_seconds);
    bool bad_audio = !std::isfinite(audio_seconds) || !(audio_seconds > 0);
    if (invalid_segments || bad_processed || bad_audio)
        return fail(BridgeError::runtime(fmt::format("recognition_incomplete {} invalid_segments={}",
            file_coverage_diagnostic(&payload, audio_seconds, processed_seconds, phrase_counts), invalid_segments)));
    return {};
}

int run_file_result_self_test()
{
    auto with_ten = [](double start, double end, SttBackend backend) {
        TranscriptionPayload payload;
        payload.text = "Ten";
        payload.segments = { BridgeSegment { "Ten", start, end, std::nullopt } };
        payload.backend = backend;
        return payload;
    };
    TranscriptionPayload empty;
    empty.backend = SttBackend::dictation_transcriber;
    auto good = with_ten(1.0, 2.0, SttBackend::dictation_transcriber);
    struct Case {
        TranscriptionPayload payload;
        double audio;
        std::optional<double> processed;
        bool must_pass;
    };
    Case const cases[] = {
        { good, 3.0, std::nullopt, true },
        { empty, 3.0, std::nullopt, true },
        { good, 3.0, 3.0, true },
        { good, 3.0, 1.0, false },
        { with_ten(2.0, 1.0, SttBackend::sf_speech_recognizer), 3.0, std::nullopt, false },
        { good, NAN, std::nullopt, false },
    };
    for (auto const& c : cases) {
        auto result = validate_file_result(c.payload, c.audio, c.processed, std::nullopt);
        if (c.must_pass && !result) {
            write_diagnostic("file_result_self_test rejected observation: " + result.error().text());
            return 1;
        }
        if (!c.must_pass && result) {
            write_diagnostic("file_result_self_test accepted invalid result");
            return 1;
        }
    }
    write_diagnostic("file_result_self_test PASS");
    return 0;
}

namespace {

std::vector<BridgeSegment> file_segments(Transcription const& transcription)
{
    return transcription_segments(transcription, 0, KeepConfidence::no);
}

// Live final: one final result within a short deadline.
class LiveFinalHandler final : public RecognitionObserver {
public:
    LiveFinalHandler(std::shared_ptr<SettleGate> gate, std::shared_ptr<TimeoutCancel> timeout,
        std::shared_ptr<OneShot<BridgeResult<TranscriptionPayload>>> done)
        : m_gate(std::move(gate))
        , m_timeout(std::move(timeout))
        , m_done(std::move(done))
    {
    }

    void finish(BridgeResult<TranscriptionPayload> outcome)
    {
        if (m_gate->try_settle())
            m_done->resume(std::move(outcome));
    }

    void on_result(RecognitionResult const& result) override
    {
        if (m_gate->is_settled() || !result.is_final)
            return;
        m_timeout->cancel();
        TranscriptionPayload payload;
        payload.text = trim(result.best.formatted);
        payload.segments = normalize_segments(file_segments(result.best));
        payload.backend = SttBackend::sf_speech_recognizer;
        finish(std::move(payload));
    }
    void on_error(RecognizerError const& error) override
    {
        if (m_gate->is_settled())
            return;
        m_timeout->cancel();
        finish(fail(BridgeError::runtime("sf_speech: " + error.description)));
    }

private:
    std::shared_ptr<SettleGate> m_gate;
    std::shared_ptr<TimeoutCancel> m_timeout;
    std::shared_ptr<OneShot<BridgeResult<TranscriptionPayload>>> m_done;
};

BridgeResult<TranscriptionPayload> run_live_final(BridgeContext& context, ClassicRecognizer& recognizer, RequestAudio& audio,
    RequestOptions const& options)
{
    double deadline = sf_speech_recognition_deadline_seconds();
    auto gate = std::make_shared<SettleGate>();
    auto timeout = TimeoutCancel::create();
    auto done = std::make_shared<OneShot<BridgeResult<TranscriptionPayload>>>();
    auto handler = std::make_shared<LiveFinalHandler>(gate, timeout, done);
    timeout->schedule(context.seconds(deadline), [gate, handler] {
        gate->cancel_task();
        handler->finish(fail(BridgeError::runtime("sf_speech: recognition_timeout")));
    });
    gate->store_task(recognizer.start_file_task(audio.shared_from_this(), options, handler));
    return done->wait();
}

// Whole file: hypotheses and finals collected into phrases; whatever was
// recognised comes back, with a failure carried in the payload's file error.
class FileRecognitionDelegate final : public RecognitionObserver, public std::enable_shared_from_this<FileRecognitionDelegate> {
public:
    FileRecognitionDelegate(std::shared_ptr<SettleGate> gate, std::shared_ptr<TimeoutCancel> timeout,
        std::shared_ptr<OneShot<TranscriptionPayload>> done, double audio_seconds, double deadline_seconds)
        : m_gate(std::move(gate))
        , m_timeout(std::move(timeout))
        , m_done(std::move(done))
        , m_audio_seconds(audio_seconds)
        , m_deadline_seconds(deadline_seconds)
    {
    }

    void on_result(RecognitionResult const& result) override
    {
        std::lock_guard guard(m_progress_lock);
        if (m_gate->is_settled())
            return;
        if (result.is_final) {
            m_accumulator.commit_final(result.best.formatted, file_segments(result.best));
            ++m_final_result_count;
        } else if (m_accumulator.store_partial(result.best.formatted, file_segments(result.best))) {
            ++m_frozen_phrase_count;
        }
    }

    void on_processed_audio(double seconds) override
    {
        if (!std::isfinite(seconds) || seconds < 0)
            return;
        std::lock_guard guard(m_progress_lock);
        if (m_gate->is_settled())
            return;
        m_processed_seconds = std::max(m_processed_seconds, seconds);
    }

    void on_finished() override
    {
        if (!m_gate->try_settle())
            return;
        m_timeout->cancel();
        auto snapshot = snapshot_for_terminal("task_success");
        if (auto valid = validate_file_result(snapshot.payload, m_audio_seconds, snapshot.processed, snapshot.counts); !valid) {
            write_diagnostic("ERROR apple_file: " + valid.error().text());
            snapshot.payload.file_error = valid.error().text();
        }
        m_done->resume(std::move(snapshot.payload));
    }

    void on_error(RecognizerError const& error) override
    {
        if (!m_gate->try_settle())
            return;
        m_timeout->cancel();
        auto snapshot = snapshot_for_terminal("task_failure");
        auto message = error.description.empty() ? std::string("recognition task failed") : error.description;
        snapshot.payload.file_error = "sf_speech: " + message + " " + snapshot.diagnostic;
        m_done->resume(std::move(snapshot.payload));
    }

    void on_cancelled() override
    {
        if (!m_gate->try_settle())
            return;
        m_timeout->cancel();
        auto snapshot = snapshot_for_terminal("cancelled");
        snapshot.payload.file_error = "sf_speech: recognition task cancelled " + snapshot.diagnostic;
        m_done->resume(std::move(snapshot.payload));
    }

    void recognition_timed_out()
    {
        if (!m_gate->try_settle())
            return;
        m_timeout->cancel();
        auto snapshot = snapshot_for_terminal("timeout");
        snapshot.payload.file_error
            = "sf_speech: recognition_timeout after " + format_double(m_deadline_seconds) + "s " + snapshot.diagnostic;
        m_done->resume(std::move(snapshot.payload));
        m_gate->cancel_task();
    }

private:
    struct Snapshot {
        TranscriptionPayload payload;
        double processed { 0 };
        std::string counts;
        std::string diagnostic;
    };

    Snapshot snapshot_for_terminal(std::string_view outcome)
    {
        std::lock_guard guard(m_progress_lock);
        Snapshot snapshot;
        snapshot.payload = m_accumulator.snapshot_payload();
        snapshot.payload.processed_audio_seconds = m_processed_seconds;
        snapshot.processed = m_processed_seconds;
        snapshot.counts = fmt::format("phrase_restarts={}, recognition_finals={}", m_frozen_phrase_count, m_final_result_count);
        snapshot.diagnostic = file_coverage_diagnostic(&snapshot.payload, m_audio_seconds, m_processed_seconds, snapshot.counts);
        write_diagnostic(fmt::format("INFO apple_file: terminal={} {}", outcome, snapshot.diagnostic));
        return snapshot;
    }

    std::shared_ptr<SettleGate> m_gate;
    std::shared_ptr<TimeoutCancel> m_timeout;
    std::shared_ptr<OneShot<TranscriptionPayload>> m_done;
    PhraseAccumulator m_accumulator { 0 };
    double m_audio_seconds;
    double m_deadline_seconds;
    std::mutex m_progress_lock;
    double m_processed_seconds { 0 };
    int m_frozen_phrase_count { 0 };
    int m_final_result_count { 0 };
};

BridgeResult<TranscriptionPayload> run_whole_file(BridgeContext& context, ClassicRecognizer& recognizer, RequestAudio& audio,
    RequestOptions options)
{
    options.report_partial_results = true;
    auto decoded = audio.decoded();
    if (!decoded)
        return fail(BridgeError::platform(decoded.error().to_string()));
    double seconds = audio_seconds(**decoded);
    double deadline = whole_file_deadline_seconds(seconds);
    auto gate = std::make_shared<SettleGate>();
    auto timeout = TimeoutCancel::create();
    auto done = std::make_shared<OneShot<TranscriptionPayload>>();
    auto delegate = std::make_shared<FileRecognitionDelegate>(gate, timeout, done, seconds, deadline);
    gate->store_delegate(delegate);
    timeout->schedule(context.seconds(deadline), [delegate] { delegate->recognition_timed_out(); });
    gate->store_task(recognizer.start_file_task(audio.shared_from_this(), options, delegate));
    return done->wait();
}

} // namespace

BridgeResult<TranscriptionPayload> transcribe_with_sf_speech(BridgeContext& context, RequestAudio& audio,
    std::string const& locale, DeadlinePolicy policy)
{
    auto made = on_device_sf_speech_recognizer(context, locale);
    if (!made)
        return fail(made.error());
    auto recognizer = std::move(*made);
    RequestOptions options;
    options.requires_on_device = true;
    options.report_partial_results = false;
    if (policy == DeadlinePolicy::live_final)
        return run_live_final(context, *recognizer, audio, options);
    return run_whole_file(context, *recognizer, audio, options);
}

BridgeResult<TranscriptionPayload> transcribe_file(BridgeContext& context, RequestAudio& audio, std::string const& locale,
    DeadlinePolicy policy)
{
    bool require_final = policy == DeadlinePolicy::whole_file;
    auto& platform = context.platform;
    auto match = best_available_locale(locale, platform.supported_locales(AnalyzerKind::speech_transcriber));
    if (!match) {
        auto dictation = transcribe_with_dictation_transcriber_if_armed(context, audio, locale, require_final);
        if (!dictation)
            return fail(dictation.error());
        if (*dictation)
            return std::move(**dictation);
        return transcribe_with_sf_speech(context, audio, locale, policy);
    }
    if (contains_locale(platform.installed_locales(AnalyzerKind::speech_transcriber), *match))
        return analyzer_payload(transcribe_with_speech_transcriber(context, audio, *match, require_final), SttBackend::speech_transcriber);
    auto dictation = transcribe_with_dictation_transcriber_if_armed(context, audio, locale, require_final);
    if (!dictation)
        return fail(dictation.error());
    if (*dictation)
        return std::move(**dictation);
    if (auto recognizer = platform.make_classic_recognizer(locale);
        recognizer && recognizer->is_available() && recognizer->supports_on_device())
        return transcribe_with_sf_speech(context, audio, locale, policy);
    return analyzer_payload(transcribe_with_speech_transcriber(context, audio, *match, require_final), SttBackend::speech_transcriber);
}

} // namespace palavo::stt_bridge
