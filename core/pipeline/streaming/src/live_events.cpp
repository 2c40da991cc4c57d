/*
 * Turns recogniser events into engine events and hands these on to a sink. emit_stream_events
 * picks one of two modes for a batch: in ledger mode the seal lane adjudicates phrases, while in
 * direct mode text is published as it stands until the guard is gone. Both share the lane's
 * emission state, which keeps the last partial, the preview counter and the phrase counter between
 * batches, so events must be passed in the order they arrived. The shift functions add a time
 * offset to segments, and the remaining functions mostly word warnings.
 */
#include <palavo/streaming/live_events.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/pipeline_contracts/event_sink.h>
#include <palavo/streaming/stream_log.h>

namespace palavo::streaming {

namespace {

// The recogniser's events are read on the stream worker's thread; the late
// finals are counted by the session task. Each thread logs under its own target.
constexpr std::string_view log_target = "palavo::streaming::apple_stream_worker";
constexpr std::string_view session_log_target = "palavo::streaming::apple_live_session";

namespace ev = pipeline::events;

// Rounds to the nearest sample and clamps to 0 through cap: 1.5 seconds at 16000 gives 24000, or
// 20000 with that cap. NaN, infinity and negative times give 0.
std::uint64_t seconds_to_samples(double seconds, std::uint32_t rate, std::uint64_t cap)
{
    if (!std::isfinite(seconds) || seconds <= 0.0)
        return 0;
    double const samples = std::round(seconds * static_cast<double>(rate));
    // Compared as doubles before the cast, because converting a value too large for the integer
    // type is undefined.
    if (samples >= static_cast<double>(cap))
        return cap;
    return static_cast<std::uint64_t>(samples);
}

// Counts the steps from space to non-space, so runs of blanks add nothing: "  a bc" gives 2. Only
// ASCII blanks separate words.
std::size_t word_count(std::string_view text)
{
    std::size_t count = 0;
    bool in_word = false;
    for (char c : text) {
        bool const space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
        if (!space && !in_word)
            ++count;
        in_word = !space;
    }
    return count;
}

// One usable segment is enough, so callers must still skip the untimed ones themselves. An end
// equal to its start counts as timed.
bool has_timed_segments(std::span<TranscriptSegment const> segments)
{
    return std::ranges::any_of(segments, [](auto const& s) { return std::isfinite(s.start_ts) && std::isfinite(s.end_ts) && s.end_ts >= s.start_ts; });
}

pipeline::TailSampleRange preview_range(SealLaneContext const& context, EmissionState const& state, std::span<TranscriptSegment const> segments,
    double total_seconds)
{
    std::uint64_t const head = context.samples_written;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    if (has_timed_segments(segments)) {
        // The check above guarantees one finite segment, so first cannot stay infinite.
        double first = std::numeric_limits<double>::infinity();
        double last = 0.0;
        for (auto const& s : segments) {
            if (!std::isfinite(s.start_ts) || !std::isfinite(s.end_ts))
                continue;
            first = std::min(first, static_cast<double>(s.start_ts));
            last = std::max(last, static_cast<double>(s.end_ts));
        }
        start = seconds_to_samples(first, context.native_rate, head);
        end = std::max(start, seconds_to_samples(last, context.native_rate, head));
    } else {
        double phrase_start = 0.0;
        if (!state.last_partial_segments.empty() && std::isfinite(state.last_partial_segments.front().start_ts))
            phrase_start = state.last_partial_segments.front().start_ts;
        start = seconds_to_samples(phrase_start, context.native_rate, head);
        end = std::max(start, seconds_to_samples(total_seconds, context.native_rate, head));
    }
    return pipeline::TailSampleRange { context.session_id, context.capture_epoch, start, end };
}

// The disposition goes out ahead of the closing events, so the receiver can retire previews up to
// that revision before it sees what follows them.
void send_phrase_disposition(EngineEventSender const& sender, EmissionState const& state, PhraseClose close)
{
    ev::PhraseDisposition disposition;
    disposition.superseded_through_rev = state.preview_counter;
    disposition.final_disposition = std::move(close.disposition);
    sender.send(std::move(disposition));
    for (auto& event : close.events)
        sender.send(std::move(event));
}

void emit_ledger_mode(LiveStreamEvent const& event, EngineEventSender const& sender, LiveSealLane& lane, SealLaneContext const& context,
    double total_seconds)
{
    auto& state = lane.emission();
    using K = LiveStreamEvent::Kind;
    switch (event.kind) {
    case K::Partial: {
        lane.observe_apple_progress(context, event.text, event.segments);
        // Runs before the stored segments are replaced below, since it needs the previous partial
        // beside this one. Both must have timing.
        if (has_timed_segments(state.last_partial_segments) && has_timed_segments(event.segments))
            lane.retain_open_phrase_at_valley(context, state.last_partial_segments, event.segments);
        // Also before the update: an untimed partial takes its start from the previous one's
        // segments.
        auto const range = preview_range(context, state, event.segments, total_seconds);
        // A blank partial is still previewed but does not erase the last text, which Response may
        // need to close the phrase.
        if (!is_blank(event.text)) {
            state.last_partial = event.text;
            state.last_partial_segments = event.segments;
        }
        // The counter stops at its maximum, as wrapping to 0 would make new previews look older
        // than those already sent.
        state.preview_counter = state.preview_counter == std::numeric_limits<std::uint64_t>::max() ? state.preview_counter : state.preview_counter + 1;
        sender.send(ev::Preview { state.preview_counter, event.text, pipeline::PreviewPin { range, pipeline::AcousticSpanGrain::Phrase } });
        break;
    }
    case K::Final: {
        lane.observe_apple_progress(context, event.text, event.segments);
        log::info(log_target, "apple_lifecycle: phrase final received phrase={}", state.phrase_counter);
        // Cleared so that a later Response does not close or record the same words a second time.
        state.last_partial.clear();
        state.last_partial_segments.clear();
        auto close = lane.close_apple_phrase(context, event.text, event.segments, state.phrase_counter, true);
        send_phrase_disposition(sender, state, std::move(close));
        log::info(log_target, "apple_lifecycle: phrase final adjudicated phrase={}", state.phrase_counter);
        break;
    }
    case K::Ready:
        log::info(log_target, "apple_lifecycle: recognizer ready / stream start");
        break;
    case K::Error: {
        auto const text = event.error.value_or(event.text);
        log::warn(log_target, "Apple live stream error event: {}", log::escaped(text));
        sender.send(ev::NoSpeech { fmt::format("apple_live_stream: {}", text) });
        break;
    }
    case K::Response:
        if (event.ok) {
            // Text left in last_partial means no Final came for it. It is either closed as a
            // phrase, with false in place of the flag that Final passes, or recorded under the
            // next phrase number. Without such text nothing is emitted here.
            if (lane.close_phrase_at_stream_end()) {
                if (!is_blank(state.last_partial)) {
                    auto close = lane.close_apple_phrase(context, state.last_partial, state.last_partial_segments, state.phrase_counter, false);
                    send_phrase_disposition(sender, state, std::move(close));
                }
            } else if (!is_blank(state.last_partial)) {
                state.phrase_counter += 1;
                lane.record_closed_phrase(context, state.last_partial, word_count(state.last_partial), state.phrase_counter);
            }
            state.last_partial.clear();
            state.last_partial_segments.clear();
        } else {
            auto const text = event.error.value_or("stream summary not ok");
            log::warn(log_target, "Apple live stream summary error: {}", log::escaped(text));
            sender.send(ev::NoSpeech { fmt::format("apple_live_stream_summary: {}", text) });
        }
        break;
    case K::End:
        log::info(log_target, "apple_lifecycle: recognizer end");
        break;
    }
}

// Publishes a final for a range that begins at sample 0. With the cloud chosen nothing is
// published here, and the phrase counter moves only if the lane reports that it published.
void publish_direct_final(EngineEventSender const& sender, LiveSealLane& lane, SealLaneContext const& context, std::string_view text,
    std::span<TranscriptSegment const> segments)
{
    auto& state = lane.emission();
    if (state.cloud_selected)
        return;
    std::uint64_t end = context.samples_written;
    for (auto const& s : segments) {
        if (std::isfinite(s.end_ts) && s.end_ts > s.start_ts) {
            end = std::min(context.samples_written, seconds_to_samples(s.end_ts, context.native_rate, context.samples_written));
            break;
        }
    }
    pipeline::ObservationIdentity identity;
    identity.occurrence = pipeline::OccurrenceIdentity(context.session_id, context.capture_epoch, 0, end);
    if (lane.publish_direct_transcript(context, sender, identity, text, true))
        state.phrase_counter += 1;
}

// With the cloud chosen the failure is only a warning; otherwise the take heard nothing.
void direct_failure(EngineEventSender const& sender, EmissionState& state, std::string_view code, std::string const& text)
{
    if (state.cloud_selected) {
        sender.send(ev::Warning { std::string(code), text });
    } else {
        // NoSpeech is sent before the guard is reset, because losing the guard sends
        // DirectTranscriptEnd and stops the rest of the batch.
        sender.send(ev::NoSpeech { text });
        state.guard.reset();
    }
}

void emit_direct_mode(LiveStreamEvent const& event, EngineEventSender const& sender, LiveSealLane& lane, SealLaneContext const& context)
{
    auto& state = lane.emission();
    using K = LiveStreamEvent::Kind;
    switch (event.kind) {
    case K::Partial: {
        // Once cloud text has been delivered, a late partial is dropped without using a revision
        // number.
        if (state.cloud_selected && state.cloud_delivered_text)
            break;
        state.preview_counter += 1;
        if (state.cloud_selected) {
            // With the cloud chosen, the partial is shown only as a preview of all audio so far,
            // and is not kept in the state.
            pipeline::TailSampleRange range { context.session_id, context.capture_epoch, 0, context.samples_written };
            sender.send(ev::Preview { state.preview_counter, event.text, pipeline::PreviewPin { range, pipeline::AcousticSpanGrain::Phrase } });
            break;
        }
        state.last_partial = event.text;
        state.last_partial_segments = event.segments;
        pipeline::ObservationIdentity identity;
        identity.occurrence = pipeline::OccurrenceIdentity(context.session_id, context.capture_epoch, 0, context.samples_written);
        lane.publish_direct_transcript(context, sender, identity, event.text, false);
        break;
    }
    case K::Final:
        // Remembered so that Response does not publish its summary on top of this final; Ready
        // clears it for the next stream.
        state.final_received_in_stream = true;
        state.last_partial.clear();
        state.last_partial_segments.clear();
        publish_direct_final(sender, lane, context, event.text, event.segments);
        break;
    case K::Ready:
        state.final_received_in_stream = false;
        break;
    case K::Error:
        direct_failure(sender, state, "direct_apple_stream_failed", event.error.value_or(event.text));
        break;
    case K::Response:
        if (event.ok) {
            if (!state.final_received_in_stream)
                publish_direct_final(sender, lane, context, event.text, event.segments);
        } else {
            direct_failure(sender, state, "direct_apple_summary_failed", event.error.value_or("Apple returned no final summary."));
        }
        break;
    case K::End:
        break;
    }
}

} // namespace

// Only finals go to the log. The result of the append is discarded, so a failed write does not
// keep the event from the sink.
void deliver_event(EngineEvent const& event, pipeline::EventSink& sink, std::optional<std::filesystem::path> const& stream_log_path)
{
    if (stream_log_path) {
        if (auto const* final = event.get_if<ev::UtteranceFinal>())
            (void)append_stream_log_line(*stream_log_path, final->text);
    }
    sink.on_event(event);
}

// With offset 30, a segment from 1.25 to 2.0 becomes 31.25 to 32.0. Non-finite times stay as they
// are, so untimed segments remain recognisable, and an offset that is not positive and finite
// changes nothing.
std::vector<TranscriptSegment> shift_segments(std::vector<TranscriptSegment> segments, double offset_seconds)
{
    if (!std::isfinite(offset_seconds) || offset_seconds <= 0.0)
        return segments;
    for (auto& s : segments) {
        if (std::isfinite(s.start_ts))
            s.start_ts = static_cast<float>(static_cast<double>(s.start_ts) + offset_seconds);
        if (std::isfinite(s.end_ts))
            s.end_ts = static_cast<float>(static_cast<double>(s.end_ts) + offset_seconds);
    }
    return segments;
}

std::vector<LiveStreamEvent> shift_events(std::vector<LiveStreamEvent> events, double offset_seconds)
{
    if (!std::isfinite(offset_seconds) || offset_seconds <= 0.0)
        return events;
    for (auto& e : events)
        if (e.kind == LiveStreamEvent::Kind::Partial || e.kind == LiveStreamEvent::Kind::Final || e.kind == LiveStreamEvent::Kind::Response)
            e.segments = shift_segments(std::move(e.segments), offset_seconds);
    return events;
}

void emit_stream_events(std::vector<LiveStreamEvent> const& events, EngineEventSender const& sender, LiveSealLane& lane,
    SealLaneContext const& context, double total_seconds)
{
    auto& state = lane.emission();
    if (!state.apple_live_enabled)
        return;
    if (state.seal_ledger_enabled) {
        for (auto const& event : events)
            emit_ledger_mode(event, sender, lane, context, total_seconds);
        // Runs once per batch, after its last event, and also when the batch is empty.
        lane.publish_unadmitted_words(context, sender);
        return;
    }
    for (auto const& event : events) {
        // Once the direct transcript has ended the rest of the batch is dropped.
        if (!state.guard)
            break;
        emit_direct_mode(event, sender, lane, context);
    }
}

// These tokens appear in the log line and the warning text below. A value outside the enum also
// gives off.
std::string_view as_str(RefinerMode mode)
{
    switch (mode) {
    case RefinerMode::Off:
        return "off";
    case RefinerMode::CloudSession:
        return "cloud_session";
    case RefinerMode::LocalHelper:
        return "local_helper";
    }
    return "off";
}

void emit_layer1_degrade_warning(pipeline::EventSink& sink, std::string_view reason_token)
{
    sink.on_event(ev::Warning { "layer1_lane_degraded", std::string(reason_token) });
}

// Three finals with LocalHelper give finals_accepted=3 refiner=local_helper. A count of zero
// reports nothing.
void emit_layer1_finals_not_admitted_warning(pipeline::EventSink& sink, std::uint64_t count, RefinerMode mode)
{
    if (count == 0)
        return;
    log::warn(session_log_target, "Layer 1 finals arrived after the worker exited count={} refiner={}", count, as_str(mode));
    sink.on_event(ev::Warning { "layer1_finals_not_admitted",
        fmt::format("finals_accepted={} refiner={}: Layer 1 finals arrived after the worker exited", count, as_str(mode)) });
}

void emit_local_tail_patch_degraded_warning(pipeline::EventSink& sink, std::string_view disposition_token)
{
    sink.on_event(ev::Warning { "local_tail_patch_degraded", std::string(disposition_token) });
}

void report_tail_patch_drain_degrade(pipeline::EventSink& sink, std::uint64_t count)
{
    if (count == 0)
        return;
    sink.on_event(ev::Warning { "tail_patch_drain_timeout",
        fmt::format("{} accepted Layer 1 tail-patch job(s) missed the bounded stop drain; Apple live text was preserved", count) });
}

// ---- DirectTranscriptEndGuard ----

DirectTranscriptEndGuard::DirectTranscriptEndGuard(std::uint64_t capture_epoch, std::string session_id, EngineEventSender sender)
    : m_capture_epoch(capture_epoch)
    , m_session_id(std::move(session_id))
    , m_sender(std::move(sender))
{
}

// Sends the end marker however the guard goes away, by reset or with its owner. A guard whose
// sender is no longer valid stays silent.
DirectTranscriptEndGuard::~DirectTranscriptEndGuard()
{
    if (m_sender.valid())
        m_sender.send(ev::DirectTranscriptEnd { m_capture_epoch, m_session_id });
}

} // namespace palavo::streaming
