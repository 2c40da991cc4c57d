// The Whisper refinement windows of the Apple seal state.
#include <palavo/streaming/whisper_windows.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <stdexcept>

#include <palavo/acoustic_ledger/decode_fences.h>
#include <palavo/base/enum_names.h>
#include <palavo/base/log.h>
#include <palavo/base/saturating.h>
#include <palavo/base/text.h>

namespace palavo::streaming {

namespace {

namespace ev = pipeline::events;
using ledger::MutationReceipt;
using P = ObservationProducer;

// Plans Whisper windows over a capture, hands them to a bounded lane and feeds the decodes back
// into the seal ledger. Each tick pumps the plan: a due window is skipped, accounted or queued,
// and an accepted one stays in the in-flight map until complete_whisper_window claims it. Finished
// payloads are retained, so replay can offer them to occurrences that appear later. An occurrence
// waiting for Whisper has an open frontier, which the decode, failure and stop paths close. The
// seal state reaches this code through the lanes that attach installs, and observe supplies the
// audio sources.
constexpr std::string_view log_target = "palavo::streaming::whisper_windows";
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// The counter stays at its maximum instead of wrapping to zero.
void bump(std::uint64_t& counter) { counter = saturating_add(counter, 1); }

// Unknown becomes an empty optional, so missing measurement is not mistaken for a measured no.
std::optional<bool> as_optional(Tristate t)
{
    if (t == Tristate::Unknown)
        return std::nullopt;
    return t == Tristate::Yes;
}

bool overlaps(std::uint64_t a_start, std::uint64_t a_end, std::uint64_t b_start, std::uint64_t b_end)
{
    return a_start < b_end && b_start < a_end;
}

// Open means that Whisper is scheduled on the occurrence's frontier and has not returned. An
// occurrence without a frontier is not open. Sealing is not looked at here; the member
// whisper_open adds that test.
bool whisper_open_in(AcousticLedger const& l, OccurrenceIdentity const& occurrence)
{
    auto it = l.state().frontiers.find(occurrence);
    return it != l.state().frontiers.end() && it->second.scheduled.contains(P::Whisper) && !it->second.returned.contains(P::Whisper);
}

bool took_effect(MutationReceipt const& receipt)
{
    return std::holds_alternative<MutationReceipt::Correct>(receipt.value) || std::holds_alternative<MutationReceipt::Insert>(receipt.value)
        || std::holds_alternative<MutationReceipt::Preserve>(receipt.value);
}

} // namespace

namespace {

// In the order of the values.
constexpr std::string_view refinement_failure_names[] = {
    "live_refinement_lane_gone",
    "live_refinement_pcm_unavailable",
    "live_refinement_invalid_identity",
    "live_refinement_no_label",
    "live_refinement_stop_deadline",
    "live_refinement_not_scheduled",
    "live_refinement_qualification_refused",
};
// Adding a failure reason at the end of the enum without a matching name stops the build here,
// provided this assertion is moved to the new last value.
static_assert(std::size(refinement_failure_names) == std::size_t(RefinementFailure::QualificationRefused) + 1);

} // namespace

std::string_view as_str(RefinementFailure reason)
{
    return enum_name(refinement_failure_names, reason, "live_refinement_lane_gone");
}

// The plan works in samples, so window and stride seconds are multiplied by the rate. A rate of 0
// is raised to 1, which keeps the stride usable as a divisor later. The state is held by plain
// pointer and has to outlive this object.
WhisperWindows::WhisperWindows(AppleSealState& state, pipeline::EngineTuning tuning)
    : m_state(&state)
    , m_tuning(tuning)
    , m_plan(state.session_id(), state.capture_epoch(), whisper_window_seconds * std::max<std::uint32_t>(state.sample_rate(), 1),
          whisper_stride_seconds * std::max<std::uint32_t>(state.sample_rate(), 1))
{
}

std::uint32_t WhisperWindows::rate() const { return std::max<std::uint32_t>(m_state->sample_rate(), 1); }

// Submission, request number and window bounds together identify one accepted request. The
// sequence tells repeated submissions of the same window apart.
WhisperWindows::InFlightKey WhisperWindows::key_of(TailPatchInFlight const& in_flight)
{
    return { in_flight.submission_sequence, in_flight.request_number, in_flight.identity.range.sample_start, in_flight.identity.range.sample_end };
}

// The point up to which Whisper admission may be closed. Once the plan is finished nothing more is
// due, so the horizon jumps to the maximum and no longer holds anything back.
std::uint64_t WhisperWindows::horizon() const { return m_plan.finished() ? u64_max : m_plan.cursor(); }

// Arms the lane and installs the callbacks through which the seal state reaches this object. They
// capture this, so the object must stay at the same address and live as long as the lanes can be
// called. Losing the sender later does not disarm it: m_plan_only is set instead, and the plan
// goes on without decoding.
void WhisperWindows::attach(BoundedSender<TailPatchRequest> sender)
{
    m_sender = std::move(sender);
    m_armed = true;
    auto& lanes = m_state->lanes;
    lanes.whisper_owner_active = [this] { return !m_owners.empty(); };
    lanes.refinement_lane_engaged = [this] { return m_armed || m_plan_only; };
    lanes.register_whisper_owner = [this](OccurrenceIdentity const& occurrence) { register_whisper_owner(occurrence); };
    lanes.record_refinement_receipt = [this](OccurrenceIdentity const& occurrence, std::string_view word) { refinement_receipt(occurrence, word); };
    lanes.fail_refinement = [this](EngineEventSender const& sink, OccurrenceIdentity const& occurrence, RefinementFailure reason) {
        fail_refinement(sink, occurrence, reason);
    };
    lanes.whisper_may_cover = [this](OccurrenceIdentity const& occurrence) { return whisper_work_may_cover(occurrence); };
    lanes.return_whisper_without_label = [this](EngineEventSender const& sink, OccurrenceIdentity const& occurrence) {
        return_whisper_without_label(sink, occurrence);
    };
    lanes.direct_range_measured_quiet = [this](OccurrenceIdentity const& range) { return direct_range_measured_quiet(range); };
    lanes.capture_stopping = [this] { return m_stopping || m_capture_ended; };
    lanes.refinement_busy = [this] { return !m_queue.empty() || !m_in_flight.empty(); };
    lanes.measure_whisper_window_speech = [this](stt::TailProviderPayload const& payload) {
        std::vector<std::optional<ledger::RefuseReason>> reasons;
        // Speech and unmeasured words both become an empty entry here, so the admission passes
        // that use this lane can see only the refusals and make their own energy checks.
        for (auto const& decision : measure_whisper_window_speech(payload))
            reasons.push_back(decision.kind == whisper_word_speech::WhisperWordSpeechDecision::Kind::Refuse ? std::optional(decision.reason)
                                                                                                           : std::nullopt);
        return reasons;
    };
    lanes.record_decode_fence = [this](std::uint64_t start, std::uint64_t end) { record_decode_fence_measurement(m_state->sample_rate(), start, end); };
    lanes.replay_completed_windows = [this](EngineEventSender const& sink) { replay_completed_windows(sink); };
    // Returns copies, so the caller can walk the list while replays and admissions run.
    lanes.retained_refinement_payloads = [this] { return std::vector<stt::TailProviderPayload>(m_retained.begin(), m_retained.end()); };
    lanes.finish_whisper_frontier = [this](EngineEventSender const& sink, OccurrenceIdentity const& occurrence) { finish_whisper_frontier(sink, occurrence); };
    lanes.refinement_window_offered = [this] { return m_plan.offers_window(); };
    lanes.refinement_now = [this] { return m_now; };
    lanes.offer_word_trial = [this](EngineEventSender const& sink, ledger::WordTrial const& trial, std::uint64_t start, std::uint64_t end) {
        return offer_word_trial(sink, trial, start, end);
    };
    lanes.earliest_inflight_window_start = [this]() -> std::optional<std::uint64_t> {
        std::optional<std::uint64_t> earliest;
        for (auto const& [key, record] : m_in_flight)
            earliest = std::min(earliest.value_or(u64_max), record.identity.range.sample_start);
        return earliest;
    };
}

void WhisperWindows::observe(SealLaneContext const& context)
{
    m_context = context;
    // Both flags latch. A later context that no longer reports the end of input or the settled
    // archive does not reopen the capture, although the rest of the context is replaced on each
    // call.
    m_capture_ended = m_capture_ended || context.input_ended;
    m_terminal_pcm_settled = m_terminal_pcm_settled || context.terminal_pcm_settled;
}

// ---- Receipts ----

void WhisperWindows::refinement_receipt(OccurrenceIdentity const& occurrence, std::string_view word) const
{
    // Before the first tick there is no start time, and the elapsed time is logged as 0.
    auto const elapsed = m_clock_start ? std::chrono::duration_cast<std::chrono::milliseconds>(m_now - *m_clock_start).count() : 0;
    log::info(log_target, "live_refinement session={} epoch={} occurrence={}..{} receipt={} elapsed_ms={}", m_state->session_id(),
        m_state->capture_epoch(), occurrence.sample_start, occurrence.sample_end, word, std::max<std::int64_t>(elapsed, 0));
}

void WhisperWindows::window_plan_receipt(TailSampleRange const& window, std::string_view word) const
{
    std::uint64_t const stride = whisper_stride_seconds * rate();
    log::info(log_target, "capture_window_plan session={} epoch={} start={} end={} window={} phase={} receipt={}", window.session, window.capture_epoch,
        window.sample_start, window.sample_end, window.sample_start / stride, m_stopping ? "stop" : "live", word);
}

void WhisperWindows::note_window_refused_before_inference(std::string_view reason) { bump(m_refused_before_inference[std::string(reason)]); }

// ---- Planning and submission ----

void WhisperWindows::lose_lane(EngineEventSender const& sink)
{
    m_sender.reset();
    m_plan_only = true;
    for (auto const& owner : m_state->unsealed_word_owners())
        if (whisper_open(owner.occurrence) && !m_failed.contains(owner.occurrence))
            fail_refinement(sink, owner.occurrence, RefinementFailure::LaneGone);
}

// Drives the whole lane. The time is stored first because receipts read it, a lost lane is
// recognised before the pump so that windows are accounted rather than queued, and resolved seals
// are published once the pump has changed the ledger.
void WhisperWindows::tick_refinements(EngineEventSender const& sink, std::chrono::steady_clock::time_point now)
{
    if (!m_armed && !m_plan_only)
        return;
    m_now = now;
    if (!m_clock_start)
        m_clock_start = now;
    if (m_plan_only || (m_sender.valid() && m_sender.is_closed()))
        lose_lane(sink);
    pump_capture_windows(sink);
    m_state->publish_resolved_word_seals(sink);
}

void WhisperWindows::pump_capture_windows(EngineEventSender const& sink)
{
    if (!m_armed && !m_plan_only)
        return;
    // 1.
    retry_refinements(sink);
    // 2. to 6. One built request waits at most.
    while (m_queue.empty()) {
        auto window = m_plan.next_due(m_state->capture_head(), m_capture_ended);
        if (!window)
            break;
        // While the capture runs, a window waits until Silero has measured
        // it: decoding it earlier would hand Whisper a window of silence.
        if (!m_capture_ended) {
            // Without any Silero evidence the window is not held back. With evidence measured up
            // to 90000, a window ending at 96000 waits for a later pump.
            if (auto silero = m_state->observed_silero(); silero && silero->availability.sample() < window->sample_end)
                break;
        }
        if (skip_speechless_decode_window(sink, *window))
            continue;
        if (m_plan_only) {
            window_plan_receipt(*window, "lane_unavailable");
            // Accounting the window without a decode moves the plan forward. Otherwise the same
            // window would stay due, and the horizon and the occurrences behind it would wait for
            // a lane that is gone.
            m_plan.account(*window);
            continue;
        }
        auto audio = recognizer_window_by_samples(window->sample_start, window->sample_end);
        if (audio) {
            // A speech decision is recorded only when Silero has measured the entire window and
            // found speech in it. An unmeasured window leaves no entry, so it is neither silent
            // nor speech for later coverage checks.
            if (auto silero = m_state->observed_silero();
                silero && silero->availability.sample() >= window->sample_end
                && AppleSealState::ranges_overlap_span(*silero, window->sample_start, window->sample_end))
                m_state->window_vad_decisions.push_back(WindowVadDecision { window->sample_start, window->sample_end, true });
            // The number follows from the window's position: a window starting at three strides
            // gets 3 + 1 = 4. Counting from 1 keeps 0 free, which this code uses for observations
            // without a request.
            m_queue.push_back(build_request(*window, std::move(audio->samples), window->sample_start / (whisper_stride_seconds * rate()) + 1));
            retry_refinements(sink);
            continue;
        }
        // The terminal archive may still bring the window's audio.
        if (m_capture_ended && !m_context.owned_pcm && !m_terminal_pcm_settled)
            break;
        window_plan_receipt(*window, "pcm_unavailable");
        note_window_refused_before_inference(as_str(RefinementFailure::PcmUnavailable));
        bump(m_tail_patches_refused);
        m_plan.account(*window);
        // These owners have lost one chance to be heard, so their text is marked for recovery.
        // Sealed occurrences are final and stay untouched.
        for (auto const& owner : m_state->word_owners_overlapping(window->sample_start, window->sample_end))
            m_state->ledger()->with_lock([&](AcousticLedger& l) {
                if (!l.is_sealed(owner.occurrence))
                    l.require_text_recovery(owner.occurrence);
            });
    }
    // 7.
    replay_completed_windows(sink);
    m_state->close_admission_horizon(sink, horizon());
}

// Collects the unsealed owners under the window and joins their present text into the prompt.
// Owners with blank text still go into owner_ranges, because they too have to be settled on
// completion. Owners reading "see ", "" and "you" give three ranges and the prompt "see you".
TailPatchRequest WhisperWindows::build_request(TailSampleRange const& window, std::vector<float> samples, std::uint64_t number) const
{
    TailPatchRequest request;
    request.window = window;
    request.samples = std::move(samples);
    request.sample_rate = m_state->sample_rate();
    request.request_number = number;
    std::vector<std::string> words;
    for (auto const& owner : m_state->word_owners_overlapping(window.sample_start, window.sample_end)) {
        auto text = m_state->ledger()->with_lock([&](AcousticLedger& l) -> std::optional<std::string> {
            // The seal test and the text read share one lock, so the text cannot come from an
            // occurrence that was sealed in between.
            if (l.is_sealed(owner.occurrence))
                return std::nullopt;
            return l.text_of(owner.occurrence).value_or("");
        });
        if (!text)
            continue;
        auto const& o = owner.occurrence;
        request.owner_ranges.push_back(TailSampleRange { o.session, o.capture_epoch, o.sample_start, o.sample_end });
        if (!is_blank(*text))
            words.emplace_back(trim(*text));
    }
    for (auto const& word : words)
        request.context_prompt += (request.context_prompt.empty() ? "" : " ") + word;
    return request;
}

// Sends queued requests in order until the queue is empty or the channel is full. Each way out of
// the queue other than a successful send closes the trial carried by the request, and a window
// that is given up for a missing lane is also accounted in the plan.
void WhisperWindows::retry_refinements(EngineEventSender const& sink)
{
    while (!m_queue.empty()) {
        auto& request = m_queue.front();
        TailSampleRange const window = request.window;
        // Copied because request refers to the front of the queue: after pop_front the reference
        // is gone, but the window and owners are still needed for receipts and failures.
        auto const owners = request.owner_ranges;
        // 1. The plan moved on without this window.
        auto due = m_plan.next_due(m_state->capture_head(), m_capture_ended);
        std::uint64_t const number = request.request_number;
        // Only the window the plan names as due may be sent. Sending another would account windows
        // out of step with the cursor, on which the admission horizon depends.
        if (!due || !(*due == window)) {
            window_plan_receipt(window, "unoffered_request");
            note_window_refused_before_inference(as_str(RefinementFailure::InvalidIdentity));
            m_queue.pop_front();
            // A trial left open would hold its occurrence's seal.
            close_trial_of(number, "unoffered_request");
            continue;
        }
        // 2.
        if (skip_speechless_decode_window(sink, window)) {
            m_queue.pop_front();
            close_trial_of(number, "decode_skipped_no_speech");
            continue;
        }
        // 3. and 4.
        if (!m_sender.valid()) {
            close_trial_of(number, "trial_lane_unavailable");
            window_plan_receipt(window, "lane_unavailable");
            m_plan.account(window);
            m_queue.pop_front();
            fail_owners_of(sink, owners, RefinementFailure::LaneGone);
            continue;
        }
        // The sequence is part of the in-flight key, so it must not wrap and repeat. It advances
        // only after a successful send: with m_submission at 4 the request carries 5, and if the
        // channel is full it carries 5 again next time.
        if (m_submission == u64_max)
            throw std::logic_error("Whisper submission sequence exhausted");
        request.submission_sequence = m_submission + 1;
        auto const record = TailPatchInFlight::of(request);
        using TrySend = BoundedSender<TailPatchRequest>::TrySend;
        switch (m_sender.try_send(request)) {
        case TrySend::sent:
            m_submission += 1;
            m_plan.account(window);
            window_plan_receipt(window, "accepted");
            bump(m_submitted);
            if (owners.size() > 1)
                bump(m_coalesced);
            // Receipts and the in-flight record follow only after the channel has taken the
            // request, so a refused attempt leaves no trace of work that nobody does.
            for (auto const& owner : owners)
                refinement_receipt(OccurrenceIdentity(owner), "submitted");
            m_in_flight.insert_or_assign(key_of(record), record);
            m_queue.pop_front();
            break;
        case TrySend::full:
            // Tried again, in order, on the next pump.
            return;
        case TrySend::closed:
            close_trial_of(number, "trial_lane_unavailable");
            m_plan.account(window);
            window_plan_receipt(window, "lane_unavailable");
            m_queue.pop_front();
            // Dropping the sender and setting m_plan_only switches later windows to the accounting
            // path. It happens before the owners are failed, because fail_refinement reads
            // m_plan_only when deciding whether to wait for more windows.
            m_sender.reset();
            m_plan_only = true;
            fail_owners_of(sink, owners, RefinementFailure::LaneGone);
            break;
        }
    }
}

void WhisperWindows::fail_owners_of(EngineEventSender const& sink, std::vector<TailSampleRange> const& owners, RefinementFailure reason)
{
    for (auto const& owner : owners) {
        OccurrenceIdentity const occurrence(owner);
        // Tested for each owner right before failing it, since settling one occurrence can change
        // the ledger for the next.
        if (whisper_open(occurrence))
            fail_refinement(sink, occurrence, reason);
    }
}

// Answers a window without decoding it when Silero has measured all of it and heard no speech. On
// true the window is already accounted, so the caller must not account it again. Missing or
// incomplete evidence gives false, and the window takes the normal path.
bool WhisperWindows::skip_speechless_decode_window(EngineEventSender const& sink, TailSampleRange const& window)
{
    auto silero = m_state->observed_silero();
    if (!silero || silero->availability.sample() < window.sample_end)
        return false;
    if (AppleSealState::ranges_overlap_span(*silero, window.sample_start, window.sample_end))
        return false;
    m_state->ledger()->with_lock([&](AcousticLedger& l) { l.record_speech_evidence(*silero); });
    m_state->window_vad_decisions.push_back(WindowVadDecision { window.sample_start, window.sample_end, false });
    window_plan_receipt(window, "decode_skipped_no_speech");
    note_window_refused_before_inference("decode_skipped_no_speech");
    m_plan.account(window);
    for (auto const& owner : m_state->word_owners_overlapping(window.sample_start, window.sample_end)) {
        auto const& occurrence = owner.occurrence;
        // An owner that reaches over the window's edge may still have speech in the part outside
        // it, so the silence measured here does not settle it.
        if (occurrence.sample_start < window.sample_start || occurrence.sample_end > window.sample_end)
            continue;
        // Requires a measured no. An unknown result leaves the frontier open just as speech does.
        if (m_state->silero_speech_on_span(occurrence.sample_start, occurrence.sample_end) != Tristate::No)
            continue;
        if (!whisper_open(occurrence))
            continue;
        refinement_receipt(occurrence, "decode_skipped_no_speech");
        return_whisper_without_label(sink, occurrence);
        if (owner.seal_id != 0)
            m_state->emit_pending_seal(sink, owner.seal_id);
    }
    return true;
}

// Reports work only after the capture has ended. While it runs, the plan keeps gaining windows and
// would otherwise look pending the whole time.
bool WhisperWindows::planned_work_pending() const
{
    if (!m_capture_ended)
        return false;
    if (m_plan.finished())
        return false;
    return m_armed || m_plan_only;
}

bool WhisperWindows::queued_or_in_flight_covers(OccurrenceIdentity const& occurrence) const
{
    for (auto const& [key, record] : m_in_flight)
        if (overlaps(record.identity.range.sample_start, record.identity.range.sample_end, occurrence.sample_start, occurrence.sample_end))
            return true;
    for (auto const& request : m_queue)
        if (overlaps(request.window.sample_start, request.window.sample_end, occurrence.sample_start, occurrence.sample_end))
            return true;
    return false;
}

// Tells whether Whisper could still hear part of the occurrence. Besides queued and running
// requests, the unfinished plan counts while its cursor lies before the occurrence's end: with the
// cursor at 32000, an end at 40000 can still be reached, and an end at 32000 cannot. Callers keep
// a frontier open as long as this is true.
bool WhisperWindows::whisper_work_may_cover(OccurrenceIdentity const& occurrence) const
{
    if (queued_or_in_flight_covers(occurrence))
        return true;
    return (m_armed || m_plan_only) && !m_plan.finished() && m_plan.cursor() < occurrence.sample_end;
}

// ---- Audio ----

std::optional<ResolvedAudioWindow> WhisperWindows::recognizer_window_by_samples(std::uint64_t start, std::uint64_t end) const
{
    // Refuses a window that came back with other bounds or a different sample count. A clipped
    // window would shift every word position the decoder reports against the capture.
    auto exact = [&](std::optional<ResolvedAudioWindow> window) -> std::optional<ResolvedAudioWindow> {
        if (window && (window->start != start || window->end != end || window->samples.size() != end - start))
            return std::nullopt;
        return window;
    };
    // The recogniser hears what the speech input made of the capture: its
    // archive once the projection is complete, else the enhanced live PCM.
    if (m_context.enhanced_pcm) {
        if (m_context.speech_archive) {
            auto archived = speech_input_archive_window(*m_context.speech_archive, m_state->capture_head(), start, end);
            if (archived)
                return std::move(*archived);
            log::info(log_target, "recognizer projection range unavailable start={} end={}: {}", start, end, archived.error());
        } else {
            log::info(log_target, "recognizer projection range unavailable start={} end={}: no speech input archive", start, end);
        }
        // When enhanced audio exists, the raw sources below are not used as a fallback. A missing
        // enhanced range therefore yields no audio rather than audio of another kind.
        return exact(m_context.enhanced_pcm->window_by_samples(start, end));
    }
    std::optional<ResolvedAudioWindow> window;
    if (m_context.owned_pcm)
        window = m_context.owned_pcm->window(start, end);
    else if (m_context.live_pcm)
        window = m_context.live_pcm->window_by_samples(start, end);
    return exact(std::move(window));
}

// ---- Completion ----

void WhisperWindows::complete_whisper_window(EngineEventSender const& sink, TailPatchCompletion completion)
{
    // 1. Only the completion of an accepted request counts.
    auto const& incoming = completion.in_flight;
    auto it = m_in_flight.find(key_of(incoming));
    // The request number, identity and owner list must match the record as well as the key. A
    // completion that arrives after the stop path has cleared the map finds no entry and ends here
    // without touching the ledger.
    if (it == m_in_flight.end() || it->second.request_number != incoming.request_number || !(it->second.identity == incoming.identity)
        || it->second.owner_ranges != incoming.owner_ranges) {
        log::info(log_target, "live_refinement completion without its accepted request ignored request={} submission={} start={} end={}",
            incoming.request_number, incoming.submission_sequence, incoming.identity.range.sample_start, incoming.identity.range.sample_end);
        return;
    }
    TailPatchInFlight const record = std::move(it->second);
    // Removed before anything asks whisper_work_may_cover. Otherwise this finished request would
    // still count as work in progress and keep its own owners open.
    m_in_flight.erase(it);
    auto const& window = record.identity.range;
    // Taken out here so that each branch below answers or closes the trial exactly once.
    auto const trial = take_trial(record.request_number);

    // 2. Without the seal ledger the decode is the direct transcript.
    if (!m_state->seal_ledger_enabled) {
        bool const valid = completion.result && completion.result->payload.identity == record.identity && stt::validate(completion.result->payload);
        if (trial)
            m_state->close_word_trial(*trial, "trial_lane_unavailable");
        if (!valid) {
            sink.send(ev::Warning { "direct_decode_unavailable", "The accepted PCM request returned no valid final decoder payload." });
            window_plan_receipt(window, "failed");
            bump(m_unresolved);
            bump(m_failed_count);
            return;
        }
        auto const& payload = completion.result->payload;
        // Windows overlap: a decode publishes what it heard from the end of
        // the last published decode on, so no stretch is told twice.
        std::uint64_t const from = std::max(window.sample_start, m_state->direct_whisper_cursor());
        bool const whole = from == window.sample_start;
        // Text without segments cannot be cut at a position, so it is published only if the whole
        // window is new. With the cursor at 64000 and a window from 48000 to 144000, from is 64000
        // and only a decode with segments can contribute.
        if (from < window.sample_end && (whole || !payload.segments.empty())) {
            OccurrenceIdentity range(window);
            range.sample_start = from;
            pipeline::ObservationIdentity const identity { P::Whisper, record.request_number, 0, range };
            auto const text = direct_transcript_text(sink, payload, from);
            if (!is_blank(text) && !m_state->publish_direct_transcript(sink, identity, text, true))
                log::info(log_target, "live_refinement direct decode not published request={} start={} end={}", record.request_number, from,
                    window.sample_end);
        }
        window_plan_receipt(window, "returned");
        bump(m_returned_count);
        return;
    }

    // 3. With the seal ledger.
    m_window_completed = true;
    // Stays false when there is no result, so a failed decode and one refused for its identity or
    // evidence end in the same failure branch.
    bool trusted = false;
    if (completion.result) {
        auto const& payload = completion.result->payload;
        auto const& evidence = payload.evidence;
        if (!(payload.identity == record.identity)) {
            refuse_tail_patch(sink, "tail_patch_identity_mismatch", record.request_number, "provider completion did not echo the accepted request identity");
        } else if (!stt::validate(payload) || evidence.source != stt::TailEvidenceSource::Whisper || evidence.stability != stt::TailEvidenceStability::Final
            || evidence.timing_quality != stt::TailTimingQuality::ExactSampleRange) {
            refuse_tail_patch(sink, "tail_patch_untrusted_evidence", record.request_number, "provider completion requires valid, exact, final Whisper evidence");
        } else {
            trusted = true;
        }
    }
    if (trusted) {
        auto const& payload = completion.result->payload;
        // The trial that asked for this decode is answered before the general admission below,
        // where the payload goes to all owners under the window.
        if (trial)
            m_state->complete_word_trial(sink, *trial, payload);
        window_plan_receipt(window, "returned");
        bump(m_returned_count);
        // Windows that decoded to nothing are recorded too, with a false last field, so it stays
        // visible that the stretch was decoded.
        if (window.session == m_state->session_id() && window.capture_epoch == m_state->capture_epoch())
            m_decoded.push_back(DecodedWindow { window.sample_start, window.sample_end, !is_blank(payload.text) || !payload.segments.empty() });
        bool const retained = std::ranges::any_of(m_retained, [&](stt::TailProviderPayload const& p) { return p.identity == payload.identity; });
        // The payload is kept for replay only once per identity, and only when it lies within the
        // captured audio and is no longer than a regular window.
        if (!retained && window.sample_end <= m_state->capture_head() && window.sample_end - window.sample_start <= whisper_window_seconds * rate())
            m_retained.push_back(payload);
        admit_completed_window(sink, payload, false);
        if (m_context.ingress && !m_context.ingress->utterances().utterances().empty()) {
            auto const& latest = m_context.ingress->utterances().utterances().back();
            // The end of the latest utterance is the limit for the strict pass, so words are taken
            // only from a window that ends at or before it. With that end at 90000, a window
            // ending at 96000 has to wait.
            if (latest.range.session == m_state->session_id() && latest.range.capture_epoch == m_state->capture_epoch())
                m_state->admit_retained_unowned_words(sink, payload, true, latest.range.sample_end);
        }
        // The unowned words just admitted are new occurrences, and this payload or older ones may
        // have something for them.
        replay_completed_windows(sink);
    } else {
        if (trial)
            m_state->close_word_trial(*trial, "inference_failed");
        window_plan_receipt(window, "failed");
        bump(m_unresolved);
        bump(m_failed_count);
        for (auto const& owner : record.owner_ranges) {
            OccurrenceIdentity const occurrence(owner);
            // Another window can still hear this owner, so one failed decode is not yet a failure
            // of the occurrence.
            if (whisper_work_may_cover(occurrence))
                continue;
            bool const fail = m_state->ledger()->with_lock([&](AcousticLedger& l) {
                auto text = l.text_of(occurrence);
                // Only an owner that already has text is reported here. For this reason
                // fail_refinement sends the warning and leaves the text alone; the loop after this
                // branch then returns the Whisper observation.
                return !l.is_sealed(occurrence) && whisper_open_in(l, occurrence) && text && !is_blank(*text);
            });
            if (fail)
                fail_refinement(sink, occurrence, RefinementFailure::NotScheduled);
        }
    }
    // Owners this window was the last work for return their Whisper observation.
    for (auto const& owner : record.owner_ranges) {
        OccurrenceIdentity const occurrence(owner);
        // Runs after success and failure alike. Without it, an owner whose last window brought no
        // usable word would keep an open frontier and could not close from the Whisper side.
        if (!whisper_work_may_cover(occurrence) && whisper_open(occurrence))
            return_whisper_without_label(sink, occurrence);
    }
    m_state->close_admission_horizon(sink, horizon());
    m_state->publish_unadmitted_words(sink);
}

// Routes the words of one decode to the unsealed owners under its window and admits, holds or
// refuses them owner by owner. Returns true if something took effect. A replay repeats the routing
// for owners that came later, but leaves out word reports, shared trials and counters so that
// these happen once per decode.
bool WhisperWindows::admit_completed_window(EngineEventSender const& sink, stt::TailProviderPayload const& payload, bool replay)
{
    auto const& window = payload.identity.range;
    if (window.session != m_state->session_id() || window.capture_epoch != m_state->capture_epoch())
        return false;
    // 1.
    std::vector<WordOwner> owners;
    for (auto& owner : m_state->word_owners_overlapping(window.sample_start, window.sample_end))
        if (!m_state->ledger()->with_lock([&](AcousticLedger& l) { return l.is_sealed(owner.occurrence); }))
            owners.push_back(std::move(owner));
    if (!stt::validate(payload))
        return false;
    m_state->ledger()->with_lock([&](AcousticLedger& l) {
        l.bind_word_provider(ledger::WordProviderBinding::describe(payload.identity, stt::tail_provider_id::as_str(payload.provider_id), "whisper", "final",
            "exact_sample_range"));
    });
    // The quiet measurement at the window's edges has to be in the ledger before
    // decode_word_fence_incomplete is asked about each pin below.
    record_decode_fence_measurement(m_state->sample_rate(), window.sample_start, window.sample_end);
    // 2. Words over no speech are reported, not admitted.
    auto const decisions = measure_whisper_window_speech(payload);
    DecodeWindow const decode { payload.identity.request_id, window.sample_start, window.sample_end };
    std::vector<TimedTailSegment> timed;
    for (std::size_t i = 0; i < payload.segments.size(); ++i) {
        auto const& segment = payload.segments[i];
        if (segment.grain != stt::TailSegmentGrain::Word)
            continue;
        using K = whisper_word_speech::WhisperWordSpeechDecision::Kind;
        auto const kind = i < decisions.size() ? decisions[i].kind : K::Unmeasured;
        // Only words measured as speech take part in routing. An unmeasured word is reported but
        // not admitted, unlike on the direct path, where it can enter the transcript.
        if (kind == K::Speech) {
            timed.push_back(segment);
            continue;
        }
        if (replay)
            continue;
        // Numbering from 1000 keeps the reports apart from the owner observation with number 0.
        // Segment 2 is reported as 1002, and settle_whisper_stubs builds the same number from the
        // pin index.
        ObservationIdentity const observation { P::Whisper, decode.request, saturating_add(1000, i), OccurrenceIdentity(segment.range) };
        m_state->emit_whisper_word_nonadmission(sink, observation, segment.text,
            kind == K::Refuse ? std::optional(decisions[i].reason) : std::nullopt, true);
    }
    // 3. Routing; a pin whose decode fence is not proven stays visible.
    auto routes = m_state->route_overlap_pins(sink, decode, owners, timed, P::Whisper);
    // The loops below use one index for owners and routes, so an owner without a route gets an
    // empty one.
    routes.resize(owners.size());
    std::vector<bool> fence_incomplete(owners.size(), false);
    OccurrenceIdentity const capture(window);
    for (std::size_t i = 0; i < owners.size(); ++i) {
        std::vector<RoutedPin> kept;
        std::vector<RoutedPin> held;
        for (auto const& pin : routes[i].pins) {
            // A word cut by the window's edge may be only a part of what was said. Such pins are
            // held instead of replacing the owner's text, and the pins that remain for the same
            // owner are held back from admission as well, through fence_incomplete.
            bool const incomplete = m_state->ledger()->with_lock([&](AcousticLedger& l) {
                return l.decode_word_fence_incomplete(capture, window.sample_start, window.sample_end, pin.range.sample_start, pin.range.sample_end);
            });
            (incomplete ? held : kept).push_back(pin);
        }
        if (!held.empty()) {
            fence_incomplete[i] = true;
            m_state->keep_routed_visible(sink, decode.request, held);
            m_state->ledger()->with_lock([&](AcousticLedger& l) { l.require_text_recovery(owners[i].occurrence); });
            // Held back until a later decode hears the word whole, or the owner's Whisper returns.
            for (auto const& pin : held) {
                WhisperStub stub { payload.identity, owners[i].occurrence, pin };
                // A replay can route the same pin again, and the search keeps it from being held
                // twice.
                if (std::ranges::find(m_stubs, stub) == m_stubs.end())
                    m_stubs.push_back(std::move(stub));
            }
        }
        routes[i].pins = std::move(kept);
    }
    // 4. and 5. Each owner once per payload.
    bool effect = false;
    bool const timed_words = std::ranges::any_of(payload.segments, [](auto const& s) { return s.grain == stt::TailSegmentGrain::Word; });
    for (std::size_t i = 0; i < owners.size(); ++i) {
        auto const& owner = owners[i];
        auto const& occurrence = owner.occurrence;
        // The set of payload and occurrence pairs makes each pairing happen once. The key comes
        // from the payload alone, so a replay finds the pair made by the first pass, and
        // replay_completed_windows uses the same set to choose what is worth offering again.
        if (!m_admitted_pairs.emplace(key_of(TailPatchInFlight { payload.identity, 0, payload.identity.request_id, {} }), occurrence).second)
            continue;
        auto const& pins = routes[i].pins;
        ObservationIdentity const identity { P::Whisper, decode.request, 0, occurrence };
        if (pins.empty()) {
            std::string const text(trim(payload.text));
            // Untimed text cannot be divided among owners. It is used only if there is a single
            // owner whose range equals the window, since then all of the text belongs to it.
            if (!timed_words && owners.size() == 1 && occurrence == capture && !text.empty()) {
                auto receipt = m_state->admit_ledger_label(sink,
                    LabelAdmission { window, decode.request, 0, P::Whisper, text, QualificationMode::Unqualified });
                effect = effect || (receipt && took_effect(*receipt));
                m_state->refresh_pending_label(owner.seal_id, occurrence);
                continue;
            }
            bool const accepted = m_state->ledger()->with_lock([&](AcousticLedger& l) {
                l.record_speech_evidence(m_state->observed_silero().value_or(energy::AcousticSpeechEvidence {}));
                // The decode brought no word for this owner. The ledger decides, with the speech
                // evidence recorded just before, whether that counts as finished work; if it
                // refuses, the owner's text is marked for recovery instead.
                return l.record_empty_decode_work(identity, capture);
            });
            if (accepted) {
                m_state->refresh_pending_label(owner.seal_id, occurrence);
                refinement_receipt(occurrence, "completed");
            } else {
                m_state->ledger()->with_lock([&](AcousticLedger& l) { l.require_text_recovery(occurrence); });
                refinement_receipt(occurrence, as_str(RefinementFailure::NoLabel));
            }
            continue;
        }
        // The decode must have heard the whole owner before its words may replace the owner's
        // text. For window 0..96000 and owner 90000..100000, the pins are shown as visible words
        // and the replacement is refused.
        bool const inside = occurrence.sample_start >= window.sample_start && occurrence.sample_end <= window.sample_end;
        if (!inside || fence_incomplete[i]) {
            m_state->keep_routed_visible(sink, decode.request, pins);
            auto const label = AppleSealState::exclusive_label(pins);
            m_state->ledger()->with_lock([&](AcousticLedger& l) {
                auto receipt = l.refuse_replacement(identity, label, ledger::RefuseReason { ledger::RefuseReasonCode::IntersectingPinNotExclusive });
                sink.send(ev::LedgerMutation { std::move(receipt), identity, label });
            });
            continue;
        }
        // The admission stands on the left of the || so that it runs for each owner, even after an
        // earlier one has set effect.
        effect = m_state->admit_routed_words_with_decode_window(sink, owner.seal_id, occurrence, decode, pins, P::Whisper) || effect;
    }
    // This payload may contain the whole form of a word held earlier. With final false, stubs that
    // are still unanswered stay held.
    for (auto const& owner : owners)
        settle_whisper_stubs(sink, owner.occurrence, false);
    if (!replay)
        complete_shared_word_trials(sink, payload);
    for (auto const& owner : owners)
        if (!whisper_work_may_cover(owner.occurrence) && whisper_open(owner.occurrence))
            return_whisper_without_label(sink, owner.occurrence);
    m_state->publish_resolved_word_seals(sink);
    if (!replay)
        bump(effect ? m_admitted : m_unresolved);
    return effect;
}

// Lets a finished decode answer other open word trials that the ledger selects for its range, so
// these trials need no request of their own.
void WhisperWindows::complete_shared_word_trials(EngineEventSender const& sink, stt::TailProviderPayload const& payload)
{
    OccurrenceIdentity const decoded(payload.identity.range);
    std::size_t shared = 0;
    // Each trial the ledger opens is closed by its answer; the bound keeps a
    // ledger that reopens one from turning this into a loop.
    for (std::size_t guard = 0; guard < 64; ++guard) {
        auto trial = m_state->ledger()->with_lock(
            [&](AcousticLedger& l) { return l.select_word_trial(decoded, std::nullopt, decoded.sample_end, false); });
        if (!trial)
            break;
        m_state->complete_word_trial(sink, *trial, payload);
        ++shared;
    }
    if (shared > 0)
        log::info(log_target, "word_trials_shared_with_decode request={} start={} end={} trials={}", payload.identity.request_id, decoded.sample_start,
            decoded.sample_end, shared);
}

// ---- Word trials ----

std::optional<std::string> WhisperWindows::offer_word_trial(EngineEventSender const& sink, ledger::WordTrial const& trial, std::uint64_t start,
    std::uint64_t end)
{
    std::string const refused = "trial_budget_or_scope_refused";
    if ((!m_armed && !m_plan_only) || m_state->sample_rate() == 0)
        return refused;
    TailSampleRange const window { m_state->session_id(), m_state->capture_epoch(), start, end };
    if (!m_plan.offer_trial(window, m_state->capture_head()))
        return refused;
    auto audio = recognizer_window_by_samples(start, end);
    if (!audio) {
        // The plan has already accepted the window, so it is accounted here. Left due, it would
        // stand in front of the later windows without a request to serve it.
        m_plan.account(window);
        return std::string("trial_pcm_unavailable");
    }
    std::uint64_t const number = trial_request_number(trial);
    // Stored before retry_refinements runs, because that may drop the request and then looks the
    // trial up by this number to close it.
    m_trials.insert_or_assign(number, trial);
    m_queue.push_back(build_request(window, std::move(audio->samples), number));
    log::info(log_target, "live_refinement word trial offered session={} epoch={} request={} start={} end={}", m_state->session_id(),
        m_state->capture_epoch(), number, start, end);
    retry_refinements(sink);
    return std::nullopt;
}

// Lookup and removal go together, so a trial can be completed or closed by one path only. Requests
// that carry no trial yield an empty result.
std::optional<ledger::WordTrial> WhisperWindows::take_trial(std::uint64_t request)
{
    auto it = m_trials.find(request);
    if (it == m_trials.end())
        return std::nullopt;
    auto trial = std::move(it->second);
    m_trials.erase(it);
    return trial;
}

void WhisperWindows::close_trial_of(std::uint64_t request, std::string_view reason)
{
    if (auto trial = take_trial(request))
        m_state->close_word_trial(*trial, reason);
}

// Offers retained payloads to occurrences they have not met yet. A payload is chosen when at least
// one unsealed owner overlaps it and the pair is not in m_admitted_pairs, so repeated calls
// without new owners cost only the search.
void WhisperWindows::replay_completed_windows(EngineEventSender const& sink)
{
    if (m_retained.empty())
        return;
    auto owners = m_state->unsealed_word_owners();
    if (owners.empty())
        return;
    std::ranges::sort(owners, [](WordOwner const& a, WordOwner const& b) { return a.occurrence.sample_start < b.occurrence.sample_start; });
    std::vector<stt::TailProviderPayload> selected;
    for (auto const& payload : m_retained) {
        auto const key = key_of(TailPatchInFlight { payload.identity, 0, payload.identity.request_id, {} });
        auto const& range = payload.identity.range;
        bool const fresh_owner = std::ranges::any_of(owners, [&](WordOwner const& owner) {
            return overlaps(range.sample_start, range.sample_end, owner.occurrence.sample_start, owner.occurrence.sample_end)
                && !m_admitted_pairs.contains({ key, owner.occurrence });
        });
        if (fresh_owner)
            selected.push_back(payload);
    }
    // The selection is complete and copied before the first admission, because admitting changes
    // the owners and the set of pairs on which the selection rests.
    for (auto const& payload : selected) {
        admit_completed_window(sink, payload, true);
        m_state->publish_unadmitted_words(sink);
    }
}

// Builds the transcript of one window from position from onward, used when the seal ledger is off.
// Words already told, unpinned repeats and words over silence are left out. Unmeasured words that
// are not repeats stay in, so missing measurements do not empty the transcript.
std::string WhisperWindows::direct_transcript_text(EngineEventSender const& sink, stt::TailProviderPayload const& payload, std::uint64_t from)
{
    if (payload.segments.empty())
        return std::string(trim(payload.text));
    using K = whisper_word_speech::WhisperWordSpeechDecision::Kind;
    auto const decisions = measure_whisper_window_speech(payload);
    std::string text;
    std::uint64_t repeats = 0;
    std::optional<std::string> previous_key;
    for (std::size_t i = 0; i < payload.segments.size(); ++i) {
        auto const& segment = payload.segments[i];
        auto const kind = i < decisions.size() ? decisions[i].kind : K::Unmeasured;
        auto key = whisper_word_speech::repeat_key(segment.text);
        // Told already by an earlier window.
        if (segment.range.sample_start < from) {
            // A skipped word still counts as the previous one, so a repeat across the seam is
            // recognised. With from at 64000, "the" at 63000 is skipped, and an unmeasured "the"
            // at 64500 is dropped as its repeat.
            previous_key = std::move(key);
            continue;
        }
        // The previous word again, with no measurement pinning it as speech of its own.
        if (kind == K::Unmeasured && key && key == previous_key) {
            ++repeats;
            continue;
        }
        // Refused words leave previous_key as it was, so a word over silence does not stand
        // between two real ones when repeats are compared.
        if (kind == K::Refuse) {
            auto const& reason = decisions[i].reason;
            // A repeat no voiced stretch of its own pins is a decoder loop, not speech.
            if (reason.code == ledger::RefuseReasonCode::IdenticalRepeatWithoutOwnVoicedSegment) {
                ++repeats;
                continue;
            }
            sink.send(ev::Warning { "direct_word_over_silence",
                fmt::format("samples={}..{} reason={} silence={}", segment.range.sample_start, segment.range.sample_end, ledger::as_str(reason),
                    reason.code == ledger::RefuseReasonCode::NoSpeechNearSpan ? ledger::as_str(reason.silence) : std::string_view("none")) });
            continue;
        }
        previous_key = std::move(key);
        auto const word = trim(segment.text);
        if (word.empty())
            continue;
        if (!text.empty())
            text += ' ';
        text += word;
    }
    if (repeats > 0)
        sink.send(ev::Warning { "direct_unpinned_repeats_dropped",
            fmt::format("samples={}..{} dropped={}", payload.identity.range.sample_start, payload.identity.range.sample_end, repeats) });
    return text;
}

// Gathers the Silero and energy evidence for each segment and lets the word judge decide. The
// result is meant to be read in parallel with payload.segments, and users of it treat a missing
// entry as unmeasured.
std::vector<whisper_word_speech::WhisperWordSpeechDecision> WhisperWindows::measure_whisper_window_speech(stt::TailProviderPayload const& payload)
{
    using whisper_word_speech::SileroSpeechDistance;
    using whisper_word_speech::VoicedHops;
    std::uint64_t const margin_ms = m_tuning.whisper_word_speech_near_ms;
    // Milliseconds become samples: a margin of 200 ms at 16000 samples per second gives 200 *
    // 16000 / 1000 = 3200.
    std::uint64_t const margin = margin_ms * rate() / 1000;
    auto const silero = m_state->observed_silero();
    auto const& energy = m_state->capture_energy();
    auto const floor = m_state->existence_floor;
    bool const floor_ok = floor && std::isfinite(*floor) && *floor > 0.0f;
    std::uint64_t const head = m_state->capture_head();
    // One positive source is enough, but a negative answer needs both. If one says no and the
    // other is unmeasured, the result stays empty.
    auto either = [](std::optional<bool> a, std::optional<bool> b) -> std::optional<bool> {
        if (a == true || b == true)
            return true;
        if (a == false && b == false)
            return false;
        return std::nullopt;
    };
    auto near = [&](auto const& test, std::uint64_t start, std::uint64_t end) {
        auto wide = test(start > margin ? start - margin : 0, saturating_add(end, margin));
        // The right margin can lie beyond what has been measured so far. Asking again with the
        // margin only on the left side still gives an answer for a word at the edge of the
        // capture.
        if (wide == Tristate::Unknown)
            wide = test(start > margin ? start - margin : 0, end);
        return as_optional(wide);
    };

    std::vector<whisper_word_speech::WhisperWordSpeech> words;
    for (std::size_t i = 0; i < payload.segments.size(); ++i) {
        auto const& segment = payload.segments[i];
        std::uint64_t const start = segment.range.sample_start;
        std::uint64_t const end = segment.range.sample_end;
        whisper_word_speech::WhisperWordSpeech w;
        w.text = segment.text;
        w.sample_start = start;
        w.sample_end = end;
        w.sample_rate_hz = m_state->sample_rate();
        w.silero_speech = as_optional(m_state->silero_speech_on_span(start, end));
        w.energy_voiced = as_optional(m_state->energy_above_existence_floor(start, end));
        auto const silero_near = near([&](std::uint64_t s, std::uint64_t e) { return m_state->silero_speech_on_span(s, e); }, start, end);
        auto const energy_near = near([&](std::uint64_t s, std::uint64_t e) { return m_state->energy_above_existence_floor(s, e); }, start, end);
        w.near_speech = either(silero_near, energy_near);
        // The distance to the nearest measured speech range.
        w.silero_distance = SileroSpeechDistance::unmeasured();
        if (silero && silero->availability.sample() >= end) {
            std::optional<std::uint64_t> gap;
            for (auto const& r : silero->ranges) {
                // The distance is 0 on overlap and otherwise the space to the nearer edge. A word
                // at 16000..20000 and speech ending at 12800 are 3200 samples apart, which is 200
                // ms at 16000 samples per second.
                std::uint64_t const g = overlaps(start, end, r.sample_start, r.sample_end) ? 0
                    : r.sample_end <= start                                                 ? start - r.sample_end
                                                                                           : r.sample_start - end;
                gap = std::min(gap.value_or(u64_max), g);
            }
            // The division guard avoids overflow in the multiplication by 1000. The 0 for a
            // missing gap is not used as a distance, since both uses below test gap first.
            std::uint64_t const gap_ms = gap ? (*gap > u64_max / 1000 ? u64_max : *gap * 1000 / rate()) : 0;
            std::uint64_t reach = saturating_add(end, margin);
            // After the end of the capture no audio follows, so evidence up to the head is as far
            // as the measurement can reach. Without this limit, the last words would stay
            // unmeasured.
            if (m_capture_ended)
                reach = std::min(reach, std::max(head, end));
            bool const reaches = silero->availability.sample() >= reach;
            // Speech within the margin is accepted at once. A larger distance counts only when the
            // margin behind the word has been measured too, because speech found there later could
            // still be nearer. Until then the distance remains unmeasured.
            if (gap && gap_ms <= margin_ms)
                w.silero_distance = SileroSpeechDistance::at_ms(gap_ms);
            else if (reaches)
                w.silero_distance = gap ? SileroSpeechDistance::at_ms(gap_ms) : SileroSpeechDistance::no_speech_heard();
        }
        // The energy hops on the span.
        auto const hops = energy.hops_at_or_above(m_state->session_id(), m_state->capture_epoch(), start, end, energy::digital_zero_level);
        // When hops exist but the floor comparison is unknown, none of the branches applies and
        // voiced_hops keeps its initial value.
        if (!hops)
            w.voiced_hops = VoicedHops::NotMeasured;
        else if (hops->empty())
            w.voiced_hops = VoicedHops::None;
        else if (w.energy_voiced == true)
            w.voiced_hops = VoicedHops::AboveFloor;
        else if (w.energy_voiced == false)
            w.voiced_hops = VoicedHops::BelowFloor;
        // A repeat of the previous word needs a dip between the two.
        if (i > 0) {
            auto const& previous = payload.segments[i - 1];
            auto const key = whisper_word_speech::repeat_key(segment.text);
            if (key && key == whisper_word_speech::repeat_key(previous.text)) {
                // Midpoints are compared because word edges given by a decoder may touch or
                // overlap. Adding half the length to the start also avoids the overflow that
                // summing both ends could cause.
                std::uint64_t const mid = start + (end - start) / 2;
                std::uint64_t const previous_mid = previous.range.sample_start + (previous.range.sample_end - previous.range.sample_start) / 2;
                std::optional<bool> energy_dip;
                if (floor_ok && previous_mid < mid) {
                    if (auto above = energy.hops_at_or_above(m_state->session_id(), m_state->capture_epoch(), previous_mid, mid, *floor)) {
                        std::uint64_t voiced = 0;
                        for (auto const& hop : *above)
                            voiced = saturating_add(voiced, hop.end - hop.start);
                        // A dip exists when the hops above the floor do not fill the space between
                        // the midpoints. With midpoints 18000 and 22000 the space is 4000 samples;
                        // 3000 voiced samples mean a dip, and 4000 mean one unbroken sound.
                        energy_dip = voiced < mid - previous_mid;
                    }
                } else if (floor_ok && hops) {
                    energy_dip = false;
                }
                std::optional<bool> silero_dip;
                if (silero && silero->availability.sample() >= std::max(end, previous.range.sample_end)) {
                    bool const both = AppleSealState::ranges_overlap_span(*silero, start, end)
                        && AppleSealState::ranges_overlap_span(*silero, previous.range.sample_start, previous.range.sample_end);
                    bool const one_range = std::ranges::any_of(silero->ranges,
                        [&](auto const& r) { return r.sample_start <= previous_mid && mid < r.sample_end; });
                    // Silero confirms a second utterance of the word when both lie on speech and
                    // no single range holds both midpoints. Evidence that does not reach the end
                    // of both words leaves this open.
                    silero_dip = both && previous_mid < mid && !one_range;
                }
                w.repeat_own_voiced_segment = either(energy_dip, silero_dip);
            }
        }
        words.push_back(std::move(w));
    }
    auto decisions = whisper_word_speech::judge_whisper_words_tuned(words,
        whisper_word_speech::WhisperWordSpeechTuning { m_tuning.whisper_word_speech_near_ms, m_tuning.whisper_repeat_min_ms_per_syllable });
    auto const unmeasured = std::ranges::count_if(decisions, [](auto const& d) { return d.kind == whisper_word_speech::WhisperWordSpeechDecision::Kind::Unmeasured; });
    if (unmeasured > 0)
        log::debug(log_target, "whisper word speech evidence unmeasured; visibility only words={}", words.size());
    return decisions;
}

// Measures whether the first and the last hop of a decode window are quiet and stores the result
// in the ledger, where it serves to tell whole words from words cut by the window's edge. An empty
// window or missing live PCM records nothing.
void WhisperWindows::record_decode_fence_measurement(std::optional<std::uint32_t> trial_rate, std::uint64_t fence_start, std::uint64_t fence_end)
{
    if (fence_end <= fence_start || !m_context.live_pcm)
        return;
    std::uint32_t const r = trial_rate && *trial_rate > 0 ? *trial_rate : 16000;
    // A fiftieth of a second, rounded up, plus one sample. At 16000 this is (16000 + 49) / 50 + 1
    // = 321, and at 11025 it is 222.
    std::uint64_t const hop = (r + 49) / 50 + 1;
    ledger::DecodeFenceEnergy fence { {}, m_state->capture_energy(), m_state->capture_head() };
    auto measure = [&](std::uint64_t start) {
        auto samples = m_context.live_pcm->window_by_samples(start, saturating_add(start, hop));
        // An edge whose samples are unavailable is left out of quiet_fences, so it does not pass
        // for quiet.
        if (!samples)
            return;
        OccurrenceIdentity const range(m_state->session_id(), m_state->capture_epoch(), start, start + hop);
        if (ledger::decode_fence_samples_quiet(fence.energy, fence.measured_until, range, hop, samples->samples))
            fence.quiet_fences.push_back(range);
    };
    measure(fence_start);
    // A window no longer than one hop has a single fence; measuring its end as well would reach
    // before its start.
    if (fence_end - fence_start > hop)
        measure(fence_end - hop);
    m_state->ledger()->with_lock([&](AcousticLedger& l) { l.record_decode_fence_energy(std::move(fence)); });
}

// True requires both Silero and the energy measurement to reach the end of the range and both to
// find no speech there. False can therefore also mean that the measurement is not complete yet.
bool WhisperWindows::direct_range_measured_quiet(OccurrenceIdentity const& range) const
{
    auto const silero = m_state->observed_silero();
    if (!silero || silero->availability.sample() < range.sample_end)
        return false;
    auto const energy = m_state->capture_energy().session_active_speech_ranges(m_state->session_id(), m_state->capture_epoch(), m_state->sample_rate());
    if (energy.availability.kind() != energy::AcousticAvailability::Kind::Observed || energy.availability.sample() < range.sample_end)
        return false;
    return !AppleSealState::ranges_overlap_span(*silero, range.sample_start, range.sample_end)
        && !AppleSealState::ranges_overlap_span(energy, range.sample_start, range.sample_end);
}

// ---- Returns and failures ----

bool WhisperWindows::whisper_open(OccurrenceIdentity const& occurrence)
{
    return m_state->ledger()->with_lock([&](AcousticLedger& l) { return !l.is_sealed(occurrence) && whisper_open_in(l, occurrence); });
}

void WhisperWindows::emit_pending_seal_of(EngineEventSender const& sink, OccurrenceIdentity const& occurrence)
{
    for (auto const& [id, pending] : m_state->pending_seals())
        if (pending.occurrence == occurrence) {
            m_state->emit_pending_seal(sink, id);
            // Returning right after the emission matters, because emitting may change the
            // collection of pending seals that this loop walks.
            return;
        }
}

// Puts Whisper on the frontier of a qualified, unsealed occurrence. It opens a frontier if there
// is none, adds Whisper to an existing one, or accepts the schedule already there as long as
// Whisper has not returned. Calling it again is harmless: the receipt is written only when the
// owner is new to m_owners.
void WhisperWindows::register_whisper_owner(OccurrenceIdentity const& occurrence)
{
    if (!m_armed && !m_plan_only)
        return;
    bool const registered = m_state->ledger()->with_lock([&](AcousticLedger& l) {
        if (!l.is_qualified(occurrence) || l.is_sealed(occurrence))
            return false;
        auto it = l.state().frontiers.find(occurrence);
        if (it == l.state().frontiers.end()) {
            l.schedule_frontier(occurrence, { P::Whisper });
            return true;
        }
        if (it->second.scheduled.contains(P::Whisper))
            return !it->second.returned.contains(P::Whisper);
        return l.schedule_observer(occurrence, P::Whisper);
    });
    if (!registered)
        return;
    if (m_owners.insert(occurrence).second)
        refinement_receipt(occurrence, "registered");
}

// Decides about the words held for one occurrence because the edge of a decode cut them. A stub
// goes when a later decode has superseded it. With final set, the remaining ones are settled too,
// since no further decode is expected; otherwise they go back on the list.
void WhisperWindows::settle_whisper_stubs(EngineEventSender const& sink, OccurrenceIdentity const& occurrence, bool final)
{
    std::vector<WhisperStub> kept;
    for (auto& stub : std::exchange(m_stubs, {})) {
        if (stub.occurrence != occurrence) {
            kept.push_back(std::move(stub));
            continue;
        }
        auto const& pin = stub.pin;
        auto const& window = stub.request.range;
        ObservationIdentity const observation { P::Whisper, stub.request.request_id, saturating_add(1000, pin.index), OccurrenceIdentity(pin.range) };
        bool const settled = m_state->ledger()->with_lock([&](AcousticLedger& l) {
            // A later decode heard the word whole: the stub gives way to it.
            if (auto receipt = l.refuse_superseded_stub(observation, pin.text, OccurrenceIdentity(pin.range))) {
                sink.send(ev::LedgerMutation { std::move(*receipt), observation, pin.text });
                return true;
            }
            if (!final)
                return false;
            // Nothing will hear it whole any more: it stays visible, the
            // occurrence's text waits for recovery, and the word is kept as
            // a rejected decode word when its window still speaks for it.
            auto receipt = l.keep_visible_unanchored(observation, pin.text, ledger::NoAuthorityReason::ExclusiveTailAwaitingWholeSpan);
            sink.send(ev::LedgerMutation { std::move(receipt), observation, pin.text });
            // The word has been made visible by now, but a sealed occurrence takes no more
            // changes, so the stub ends here without recovery or retention.
            if (l.is_sealed(occurrence))
                return true;
            l.require_text_recovery(occurrence);
            // A word can be retained only if it is not empty and lies within its own decode
            // window, because that window is stored with it as its origin. Otherwise the
            // replacement is refused and reported.
            bool const inside = window.sample_start <= pin.range.sample_start && pin.range.sample_end <= window.sample_end
                && pin.range.sample_start < pin.range.sample_end;
            auto owner_observation = l.next_word_observation(P::Whisper, stub.request.request_id, occurrence);
            if (inside && owner_observation && l.is_qualified(occurrence)) {
                ledger::WordPin word(pin.range.sample_start, pin.range.sample_end, pin.text);
                word.decode_start = window.sample_start;
                word.decode_end = window.sample_end;
                word.confidence = pin.confidence;
                l.retain_rejected_decode_word(*owner_observation, word);
            } else {
                auto refused = l.refuse_replacement(observation, pin.text, ledger::RefuseReason { ledger::RefuseReasonCode::IntersectingPinNotExclusive });
                sink.send(ev::LedgerMutation { std::move(refused), observation, pin.text });
            }
            return true;
        });
        if (!settled)
            kept.push_back(std::move(stub));
    }
    // What stays held keeps its order.
    m_stubs = std::move(kept);
}

// Ends Whisper's part for an occurrence when no more words will come. Held stubs are settled
// first, while the occurrence can still take their words, and the frontier is finished last.
void WhisperWindows::return_whisper_without_label(EngineEventSender const& sink, OccurrenceIdentity const& occurrence)
{
    settle_whisper_stubs(sink, occurrence, true);
    m_state->ledger()->with_lock([&](AcousticLedger& l) {
        // The empty label is admitted only where the occurrence has no text at all, so existing
        // text is not overwritten by a decode that brought nothing.
        if (l.is_sealed(occurrence) || !whisper_open_in(l, occurrence) || l.text_of(occurrence))
            return;
        ObservationIdentity const identity { P::Whisper, 0, 0, occurrence };
        auto receipt = l.admit(identity, "");
        sink.send(ev::LedgerMutation { std::move(receipt), identity, "" });
    });
    finish_whisper_frontier(sink, occurrence);
}

void WhisperWindows::finish_whisper_frontier(EngineEventSender const& sink, OccurrenceIdentity const& occurrence)
{
    // The witness may ask about what stays doubtful; while its request runs,
    // the frontier's closing waits for it (once released, it closes).
    if (!m_capture_ended) {
        m_state->maybe_spawn_utterance_witness(sink, m_state->capture_head());
        if (m_state->witness_in_flight() && !m_state->witness_released(occurrence)) {
            // The parked frontier is taken up again through the finish_whisper_frontier lane.
            // After the end of the capture this branch is skipped, and the frontier closes without
            // waiting for the witness.
            m_state->park_whisper_frontier(occurrence);
            return;
        }
    }
    bool const sealed = m_state->ledger()->with_lock([&](AcousticLedger& l) {
        // The frontier may have been closed or sealed meanwhile, for instance by the stub handling
        // or the witness step. Returning it twice is prevented by testing again under the lock
        // that seals it.
        if (!whisper_open_in(l, occurrence))
            return false;
        return AppleSealState::seal_on_return(l, sink, occurrence, P::Whisper);
    });
    // The owner is removed even when the occurrence did not seal, because its Whisper part is over
    // and whisper_owner_active must not go on reporting it.
    m_owners.erase(occurrence);
    if (sealed && m_state->lanes.schedule_formatter)
        m_state->lanes.schedule_formatter(sink, occurrence);
}

// Reports a failed refinement and then decides by reason whether the frontier closes now.
// NotScheduled leaves existing text alone, StopDeadline closes at once, and the other reasons
// first check whether a decode could still arrive. The warning goes out in each case, even if the
// occurrence stays open.
void WhisperWindows::fail_refinement(EngineEventSender const& sink, OccurrenceIdentity const& occurrence, RefinementFailure reason)
{
    auto const token = as_str(reason);
    refinement_receipt(occurrence, token);
    m_failed.insert(occurrence);
    // Stays 0 in the warning when the occurrence has no pending seal.
    std::uint64_t seal_id = 0;
    for (auto const& [id, pending] : m_state->pending_seals())
        if (pending.occurrence == occurrence)
            seal_id = id;
    sink.send(ev::Warning { std::string(token),
        fmt::format("session={} epoch={} occurrence={} samples={}..{} refinement_not_completed=true", m_state->session_id(), m_state->capture_epoch(),
            seal_id, occurrence.sample_start, occurrence.sample_end) });
    auto const text = m_state->ledger()->with_lock([&](AcousticLedger& l) { return l.text_of(occurrence); });
    switch (reason) {
    case RefinementFailure::NotScheduled:
        if (text && !is_blank(*text))
            return;
        break;
    case RefinementFailure::StopDeadline:
        break;
    default:
        if (!text) {
            m_state->ledger()->with_lock([&](AcousticLedger& l) {
                if (l.is_sealed(occurrence))
                    return;
                ObservationIdentity const identity { P::Whisper, 0, 0, occurrence };
                auto receipt = l.admit(identity, "");
                sink.send(ev::LedgerMutation { std::move(receipt), identity, "" });
            });
        }
        if (queued_or_in_flight_covers(occurrence))
            return;
        // A future window of the plan may still reach the occurrence, so it stays open. With the
        // lane gone such a window would not be decoded, and waiting for it would hold the
        // occurrence for nothing.
        if (reason != RefinementFailure::LaneGone && !m_plan_only && !m_plan.finished() && m_plan.cursor() < occurrence.sample_end)
            return;
        break;
    }
    return_whisper_without_label(sink, occurrence);
    emit_pending_seal_of(sink, occurrence);
}

// Only counts and reports the refusal; the failed completion is settled by the caller. The number
// printed after "utterance" is the request number.
void WhisperWindows::refuse_tail_patch(EngineEventSender const& sink, std::string_view code, std::uint64_t request, std::string_view message)
{
    bump(m_tail_patches_refused);
    sink.send(ev::Warning { std::string(code), fmt::format("utterance {}: {}; Apple text preserved", request, message) });
}

// Ends all outstanding work at the stop deadline. Owners are failed with StopDeadline, which
// closes their frontiers even though requests are still in flight. Clearing the in-flight map
// afterwards makes complete_whisper_window ignore answers that arrive late.
void WhisperWindows::return_outstanding_whisper_without_label(EngineEventSender const& sink)
{
    if (!m_armed && !m_plan_only)
        return;
    // Set first so that the receipts written below carry the phase "stop" and the capture_stopping
    // lane already answers true.
    m_stopping = true;
    for (auto const& owner : m_state->unsealed_word_owners())
        if (whisper_open(owner.occurrence))
            fail_refinement(sink, owner.occurrence, RefinementFailure::StopDeadline);
    for (auto const& [key, record] : m_in_flight) {
        window_plan_receipt(record.identity.range, "expired_after_acceptance");
        bump(m_expired_count);
    }
    // The map is emptied before the trials are closed, so nothing reached from close_word_trial
    // can find and close one of them again.
    for (auto const& [number, trial] : std::exchange(m_trials, {}))
        m_state->close_word_trial(trial, "stop_deadline");
    m_in_flight.clear();
    m_queue.clear();
    // Every window still due is accounted; the plan is finite, and a bound guards it.
    for (std::size_t guard = 0; guard < 1'000'000; ++guard) {
        auto window = m_plan.next_due(m_state->capture_head(), m_capture_ended);
        if (!window)
            break;
        window_plan_receipt(*window, "expired_before_acceptance");
        m_plan.account(*window);
    }
}

// Called repeatedly while stopping; true asks for another call. A time equal to the deadline
// already counts as expired, and from then on the result is false because everything left has been
// returned.
bool WhisperWindows::stop_refinements_tick(EngineEventSender const& sink, std::chrono::steady_clock::time_point now,
    std::chrono::steady_clock::time_point deadline)
{
    if (now < deadline) {
        tick_refinements(sink, now);
        return work_pending();
    }
    m_now = now;
    return_outstanding_whisper_without_label(sink);
    return false;
}

// Closes what is still open at the end of the take without failure warnings, unlike the deadline
// path. The frontiers counted afterwards are only logged, and that count includes ones kept open
// by observers other than Whisper.
void WhisperWindows::return_open_frontiers_at_end(EngineEventSender const& sink)
{
    if (!m_armed && !m_plan_only)
        return;
    for (auto const& [number, trial] : std::exchange(m_trials, {}))
        m_state->close_word_trial(trial, "stop_deadline");
    for (auto const& owner : m_state->unsealed_word_owners())
        if (whisper_open(owner.occurrence))
            return_whisper_without_label(sink, owner.occurrence);
    auto const open = m_state->ledger()->with_lock([&](AcousticLedger& l) {
        std::size_t count = 0;
        for (auto const& [occurrence, frontier] : l.state().frontiers)
            count += occurrence.session == m_state->session_id() && occurrence.capture_epoch == m_state->capture_epoch() && !frontier.is_closed() ? 1 : 0;
        return count;
    });
    log::info(log_target, "live_refinement end of take session={} epoch={} windows_submitted={} frontiers_open={}", m_state->session_id(),
        m_state->capture_epoch(), m_submitted, open);
}

} // namespace palavo::streaming
