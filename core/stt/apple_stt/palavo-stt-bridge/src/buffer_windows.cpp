#include <palavo/stt_bridge/accumulator.h>
#include <palavo/stt_bridge/analyzers.h>
#include <palavo/stt_bridge/audio_file.h>
#include <palavo/stt_bridge/buffer_windows.h>
#include <palavo/stt_bridge/probe.h>
#include <palavo/stt_bridge/segments.h>
#include <palavo/stt_bridge/settle.h>
#include <palavo/stt_bridge/stream.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace palavo::stt_bridge {

std::vector<WindowPlanEntry> plan_windows(std::size_t frames, double sample_rate)
{
    std::vector<WindowPlanEntry> plan;
    bool short_file = sample_rate <= 1 ? frames < 13 : double(frames) / sample_rate <= 12;
    if (short_file) {
        plan.push_back({ 0, frames, 0 });
        return plan;
    }
    auto window = std::size_t(sample_rate * 12);
    auto overlap = std::size_t(sample_rate * 0.4);
    std::size_t start = 0;
    for (;;) {
        std::size_t length = std::min(frames - start, window);
        plan.push_back({ start, length, double(start) / sample_rate });
        if (frames - start < window)
            break;
        std::size_t step = std::max(length - std::min(overlap, length), length / 2);
        std::size_t next = start + step;
        if (next >= frames || step == 0)
            break;
        start = next;
    }
    return plan;
}

double window_deadline_seconds(double window_seconds)
{
    return std::max(window_seconds + 25, 20.0);
}

double window_settle_delay_seconds(double window_seconds)
{
    return std::clamp(window_seconds * 0.05 + 1.2, 1.5, 4.0);
}

namespace {

// One window: its gate, deadline, accumulator and the "player" that renders
// the window's audio into the request at playback speed.
struct WindowState final : RecognitionObserver, std::enable_shared_from_this<WindowState> {
    // A copy: the window's threads may outlive the caller's context.
    BridgeContext context;
    std::string locale;
    double time_offset;
    double window_seconds;
    double deadline;
    std::shared_ptr<SettleGate> gate = std::make_shared<SettleGate>();
    std::shared_ptr<TimeoutCancel> timeout = TimeoutCancel::create();
    PhraseAccumulator accumulator;
    std::shared_ptr<RequestHandle> request;
    OneShot<BridgeResult<TranscriptionPayload>> done;
    std::mutex start_lock;
    std::atomic<bool> torn_down { false };
    std::atomic<bool> stop_player { false };

    WindowState(BridgeContext& c, std::string l, double offset, double seconds)
        : context(c)
        , locale(std::move(l))
        , time_offset(offset)
        , window_seconds(seconds)
        , deadline(window_deadline_seconds(seconds))
        , accumulator(offset)
    {
    }

    void tear_down()
    {
        if (torn_down.exchange(true))
            return;
        stop_player = true;
        if (request)
            request->end_audio();
    }

    void finish(BridgeResult<TranscriptionPayload> outcome)
    {
        if (!gate->try_settle())
            return;
        tear_down();
        done.resume(std::move(outcome));
    }

    void on_result(RecognitionResult const& result) override
    {
        std::lock_guard guard(start_lock);
        if (gate->is_settled())
            return;
        auto segments = transcription_segments(result.best, time_offset, KeepConfidence::no);
        if (result.is_final)
            accumulator.commit_final(result.best.formatted, std::move(segments));
        else
            accumulator.store_partial(result.best.formatted, std::move(segments));
    }

    void on_error(RecognizerError const& error) override
    {
        std::lock_guard guard(start_lock);
        if (gate->is_settled())
            return;
        timeout->cancel();
        auto failure = fmt::format("sf_speech_buffer: {} (domain={} code={})", error.description, error.domain, error.code);
        auto snapshot = accumulator.snapshot_payload();
        if (!snapshot.text.empty()) {
            snapshot.file_error = BridgeError::runtime(failure).text();
            finish(std::move(snapshot));
        } else if (is_benign_no_speech_error(error)) {
            finish(TranscriptionPayload {});
        } else {
            finish(fail(BridgeError::runtime(failure)));
        }
    }

    void deadline_step()
    {
        gate->cancel_task();
        auto snapshot = accumulator.snapshot_payload();
        auto failure = fmt::format("sf_speech_buffer: recognition_timeout after {:.1f}s (locale={})", deadline, locale);
        if (!snapshot.text.empty()) {
            // The window's text so far stands, marked as cut short by the deadline.
            snapshot.file_error = BridgeError::runtime(failure).text();
            finish(std::move(snapshot));
        } else {
            finish(fail(BridgeError::runtime(failure)));
        }
    }

    void completion_step()
    {
        auto self = shared_from_this();
        run_after(context.seconds(0.35), [self] {
            if (self->gate->is_settled())
                return;
            // The settle delay starts once the recogniser has caught up with
            // the window's audio; the window's deadline still bounds the wait.
            self->request->end_audio([self] {
                run_after(self->context.seconds(window_settle_delay_seconds(self->window_seconds)), [self] {
                    if (self->gate->is_settled())
                        return;
                    self->timeout->cancel();
                    self->finish(self->accumulator.snapshot_payload());
                });
            });
        });
    }

    // Renders the window's samples into the request in 1024-frame buffers at
    // playback speed (scaled like every other delay of the bridge).
    void play(std::vector<float> samples, double rate)
    {
        constexpr std::size_t buffer_frames = 1024;
        auto begin = std::chrono::steady_clock::now();
        for (std::size_t pos = 0; pos < samples.size() && !stop_player; pos += buffer_frames) {
            std::size_t count = std::min(buffer_frames, samples.size() - pos);
            request->append(std::span<float const>(samples.data() + pos, count));
            auto due = begin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(context.seconds(double(pos + count) / rate)));
            std::this_thread::sleep_until(due);
        }
        if (!stop_player)
            completion_step();
    }
};

BridgeResult<TranscriptionPayload> recognize_window(BridgeContext& context, DecodedAudio const& audio, std::string const& locale,
    ClassicRecognizer& recognizer, std::size_t start, std::size_t count, double time_offset, std::vector<std::string> const& strings)
{
    double rate = audio.sample_rate > 1 ? double(audio.sample_rate) : 1.0;
    double window_seconds = double(count) / rate;
    RequestOptions options;
    options.requires_on_device = true;
    options.report_partial_results = true;
    options.dictation_hint = true;
    options.contextual_strings = strings;

    recognizer.prepare();
    auto state = std::make_shared<WindowState>(context, locale, time_offset, window_seconds);
    state->timeout->schedule(context.seconds(state->deadline), [state] { state->deadline_step(); });
    {
        std::lock_guard guard(state->start_lock);
        auto task = recognizer.start_buffer_task(AudioFormat { double(audio.sample_rate), 1 }, options, state);
        state->request = std::make_shared<RequestHandle>(task);
        state->gate->store_task(task);
    }
    std::vector<float> samples(audio.samples.begin() + std::ptrdiff_t(start), audio.samples.begin() + std::ptrdiff_t(start + count));
    double sample_rate = double(audio.sample_rate);
    std::thread([state, samples = std::move(samples), sample_rate]() mutable { state->play(std::move(samples), sample_rate); })
        .detach();
    return state->done.wait();
}

} // namespace

BridgeResult<TranscriptionPayload> transcribe_with_sf_speech_audio_buffer(BridgeContext& context, RequestAudio& audio,
    std::string const& locale, std::optional<std::vector<std::string>> const& contextual_strings)
{
    auto made = on_device_sf_speech_recognizer(context, locale);
    if (!made)
        return fail(made.error());
    auto recognizer = std::move(*made);
    auto decoded = audio.decoded();
    if (!decoded)
        return fail(BridgeError::runtime("sf_speech_buffer: open audio failed: " + decoded.error().to_string()));
    recognizer->prepare();
    auto const& samples = **decoded;
    auto strings = sanitized_contextual_strings(contextual_strings);
    auto plan = plan_windows(samples.samples.size(), samples.sample_rate);
    if (plan.size() == 1)
        return recognize_window(context, samples, locale, *recognizer, 0, samples.samples.size(), 0, strings);

    std::vector<std::string> texts;
    std::vector<BridgeSegment> segments;
    std::optional<std::string> cut_short;
    for (auto const& window : plan) {
        auto payload = recognize_window(context, samples, locale, *recognizer, window.start, window.length, window.time_offset, strings);
        if (!payload)
            return payload;
        auto text = trim(payload->text);
        if (!text.empty())
            texts.push_back(std::move(text));
        segments.insert(segments.end(), payload->segments.begin(), payload->segments.end());
        if (payload->file_error && !cut_short)
            cut_short = payload->file_error;
    }
    TranscriptionPayload merged;
    for (auto const& text : texts)
        merged.text += (merged.text.empty() ? "" : " ") + text;
    merged.segments = normalize_segments(std::move(segments));
    merged.backend = SttBackend::sf_speech_recognizer;
    merged.file_error = cut_short;
    return merged;
}

BridgeResult<TranscriptionPayload> transcribe_live_buffered(BridgeContext& context, RequestAudio& audio,
    std::string const& locale, std::optional<std::vector<std::string>> const& contextual_strings)
{
    auto match = best_available_locale(locale, context.platform.supported_locales(AnalyzerKind::speech_transcriber));
    if (match && contains_locale(context.platform.installed_locales(AnalyzerKind::speech_transcriber), *match)) {
        return analyzer_payload(transcribe_with_speech_transcriber(context, audio, *match, false), SttBackend::speech_transcriber);
    }
    return transcribe_with_sf_speech_audio_buffer(context, audio, locale, contextual_strings);
}

} // namespace palavo::stt_bridge
