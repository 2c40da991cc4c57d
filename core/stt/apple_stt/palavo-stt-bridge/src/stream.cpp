#include <palavo/stt_bridge/accumulator.h>
#include <palavo/stt_bridge/audio_file.h>
#include <palavo/stt_bridge/probe.h>
#include <palavo/stt_bridge/segments.h>
#include <palavo/stt_bridge/settle.h>
#include <palavo/stt_bridge/stream.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace palavo::stt_bridge {

void emit_stream_event(BridgeContext& context, StreamEventOut const& event)
{
    auto line = encode_stream_event(event);
    if (!line)
        return;
    std::lock_guard guard(output_lock());
    (void)write_line(context.output_fd, *line);
}

double stream_settle_delay_seconds(std::size_t frames, double rate)
{
    return std::clamp(double(frames) / rate * 0.05 + 1.5, 1.5, 6.0);
}

double stream_catch_up_limit_seconds(std::size_t frames, double rate)
{
    return std::min(double(frames) / rate + 20, 230.0);
}

bool is_benign_no_speech_error(RecognizerError const& error)
{
    // Only these pairs of the assistant domain mean "no speech" or a cancelled
    // request; the same numbers in another domain are real failures.
    return error.domain == "kAFAssistantErrorDomain" && (error.code == 216 || error.code == 1);
}

namespace {

struct StreamState final : RecognitionObserver, std::enable_shared_from_this<StreamState> {
    // A copy: the stream's threads may outlive the caller's context.
    BridgeContext context;
    std::shared_ptr<SettleGate> gate = std::make_shared<SettleGate>();
    PhraseAccumulator accumulator { 0 };
    std::shared_ptr<RequestHandle> handle;
    OneShot<BridgeResult<TranscriptionPayload>> done;
    std::mutex handler_lock;
    bool settling { false };
    // Set once the client's input has ended; under `handler_lock`.
    bool input_ended { false };
    std::atomic<bool> caught_up { false };

    explicit StreamState(BridgeContext& c)
        : context(c)
    {
    }

    void finish(BridgeResult<TranscriptionPayload> outcome)
    {
        if (!gate->try_settle())
            return;
        if (handle)
            handle->end_audio();
        if (outcome) {
            emit_stream_event(context, StreamEventOut { "end", std::nullopt, std::nullopt, std::nullopt });
        } else {
            emit_stream_event(context, StreamEventOut { "error", std::nullopt, std::nullopt, outcome.error().text() });
        }
        done.resume(std::move(outcome));
    }

    void on_result(RecognitionResult const& result) override
    {
        std::lock_guard guard(handler_lock);
        if (settling || gate->is_settled())
            return;
        auto text = trim(result.best.formatted);
        auto segments = transcription_segments(result.best, 0, KeepConfidence::yes);
        if (result.is_final) {
            accumulator.commit_final(text, segments);
            emit_stream_event(context, StreamEventOut { "final", text, segments, std::nullopt });
        } else {
            accumulator.store_streaming_partial(text, segments);
            emit_stream_event(context, StreamEventOut { "partial", text, segments, std::nullopt });
        }
    }

    void on_error(RecognizerError const& error) override
    {
        std::lock_guard guard(handler_lock);
        if (settling || gate->is_settled())
            return;
        auto failure = fmt::format("stream: {} (domain={} code={})", error.description, error.domain, error.code);
        auto snapshot = accumulator.snapshot_payload();
        if (!snapshot.text.empty()) {
            // What was recognised stands, and the answer says it was cut short.
            snapshot.file_error = BridgeError::runtime(failure).text();
            finish(std::move(snapshot));
            return;
        }
        if (is_benign_no_speech_error(error)) {
            finish(TranscriptionPayload {});
            return;
        }
        finish(fail(BridgeError::runtime(failure)));
    }

    // The recogniser is done with every frame it was given once it finishes
    // after the input has ended: the stream answers now instead of on the
    // settle delay. A task that finishes while audio is still arriving (its
    // own end, not the input's) is settled as before, once the input ends.
    void on_finished() override
    {
        std::lock_guard guard(handler_lock);
        if (input_ended)
            settle_locked();
    }

    void settle_step()
    {
        std::lock_guard guard(handler_lock);
        settle_locked();
    }

    // REQUIRES: `handler_lock` held.
    void settle_locked()
    {
        if (gate->is_settled())
            return;
        settling = true;
        gate->cancel_task();
        if (auto promoted = accumulator.promote_pending_partial())
            emit_stream_event(context, StreamEventOut { "final", promoted->text, promoted->segments, std::nullopt });
        finish(accumulator.snapshot_payload());
    }

    void read_pcm(double rate, int channels)
    {
        constexpr std::size_t block = 32768;
        std::vector<char> buffer(block);
        std::vector<char> pending;
        std::size_t frames_handed = 0;
        std::size_t bytes_per_frame = std::size_t(channels) * 4;
        for (;;) {
            auto n = ::read(context.input_fd, buffer.data(), block);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            pending.insert(pending.end(), buffer.begin(), buffer.begin() + n);
            std::size_t frames = pending.size() / bytes_per_frame;
            if (frames == 0)
                continue;
            std::vector<float> samples(frames * std::size_t(channels));
            std::memcpy(samples.data(), pending.data(), frames * bytes_per_frame);
            pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(frames * bytes_per_frame));
            frames_handed += frames;
            handle->append(samples);
        }
        {
            std::lock_guard guard(handler_lock);
            input_ended = true;
        }
        if (gate->is_settled())
            return;
        // The settle delay runs on the recogniser's clock: it starts once the
        // recogniser has taken in every frame handed to it, so a recogniser
        // running behind its input (or still loading its model) is not cut
        // off in the middle of audio it already has.
        auto self = shared_from_this();
        double delay = context.seconds(stream_settle_delay_seconds(frames_handed, rate));
        handle->end_audio([self, delay] {
            self->caught_up = true;
            self->context.after(delay, [self] { self->settle_step(); });
        });
        if (caught_up)
            return;
        // A recogniser that never catches up is settled with what it has,
        // before the client gives up on the stream.
        std::weak_ptr<StreamState> weak = self;
        context.after(context.seconds(stream_catch_up_limit_seconds(frames_handed, rate)), [weak] {
            if (auto state = weak.lock(); state && !state->caught_up)
                state->settle_step();
        });
    }
};

} // namespace

BridgeResult<TranscriptionPayload> transcribe_streaming(BridgeContext& context, std::string const& locale,
    std::optional<std::vector<std::string>> const& contextual_strings)
{
    if (auto authorized = ensure_speech_authorized_for_sf_speech(context); !authorized)
        return fail(authorized.error());
    auto line = read_line(context.input_fd, header_line_limit);
    std::optional<StreamHeader> header;
    if (!line.bytes.empty() && !line.too_long)
        header = decode_stream_header(line.bytes);
    if (!header)
        return fail(BridgeError::invalid_input("stream: missing/invalid header line {rate, channels}"));
    // Checked before any rounding: a rate of 0.5 or 2^32 + 16000 must not
    // become 1 Hz or 16 kHz on the way to the resampler.
    if (!(header->rate >= min_audio_rate && header->rate <= max_audio_rate) || header->channels < 1
        || header->channels > max_audio_channels)
        return fail(BridgeError::invalid_input(
            fmt::format("stream: unsupported format rate={} channels={}", format_double(header->rate), header->channels)));
    auto recognizer = context.platform.make_classic_recognizer(locale);
    if (!recognizer)
        return fail(BridgeError::runtime("stream: SFSpeechRecognizer init failed for " + locale));
    recognizer->prepare();
    RequestOptions options;
    options.requires_on_device = true;
    options.report_partial_results = true;
    options.dictation_hint = true;
    options.contextual_strings = sanitized_contextual_strings(contextual_strings);

    emit_stream_event(context, StreamEventOut { "ready", std::nullopt, std::nullopt, std::nullopt });

    auto state = std::make_shared<StreamState>(context);
    int channels = int(header->channels);
    {
        // Results may arrive before the task is stored; the handler waits for it.
        std::lock_guard guard(state->handler_lock);
        auto task = recognizer->start_buffer_task(AudioFormat { header->rate, channels }, options, state);
        state->handle = std::make_shared<RequestHandle>(task);
        state->gate->store_task(task);
    }
    double rate = header->rate;
    std::thread([state, rate, channels] { state->read_pcm(rate, channels); }).detach();
    return state->done.wait();
}

} // namespace palavo::stt_bridge
