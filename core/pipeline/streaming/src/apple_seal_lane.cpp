// The stream worker's seal lane over the capture's `AppleSealState`.
#include <palavo/streaming/apple_seal_state.h>
#include <palavo/streaming/apple_seal_cloud.h>

#include <cmath>
#include <limits>

#include <palavo/base/text.h>
#include <palavo/streaming/speech_integrity.h>
#include <palavo/streaming/speech_progress.h>
#include <palavo/streaming/whisper_windows.h>

#include "step_events.h"

namespace palavo::streaming {

namespace {

// Capture position in seconds at the native rate: 72000 samples at 48000 give 1.5. The division is
// done in double before narrowing, and a zero rate is treated as 1.
float seconds_at(SealLaneContext const& context)
{
    return static_cast<float>(static_cast<double>(context.samples_written) / static_cast<double>(std::max<std::uint32_t>(context.native_rate, 1)));
}

// Joins the seal state with its cloud side and its refinement windows, which both work on the same
// `m_state`. Methods that act on the state first call `sync`, which brings in the worker's context
// and the emission flags, so that decisions are not made on values from an earlier step.
class AppleSealLane final : public LiveSealLane {
public:
    explicit AppleSealLane(AppleSealState state)
        : m_state(std::move(state))
        , m_cloud(m_state)
        , m_windows(m_state, pipeline::EngineTuning {})
    {
        m_state.attach_direct_end_guard(&emission().guard);
        // A queue supplied with the state is kept, so returns put there by its other holders still
        // arrive; a new one is made only when there is none.
        if (!m_state.witness_returns)
            m_state.witness_returns = std::make_shared<WitnessReturnQueue>();
    }

    void set_silero_slicing(bool on) override { m_state.silero_slicing = on; }
    void set_engine_tuning(pipeline::EngineTuning const& tuning) override { m_windows.set_tuning(tuning); }

    // The open partial of the state is the partial event emission stores.
    void sync(SealLaneContext const& context)
    {
        // The state and the windows both observe the same context before the flags are copied, so
        // they agree on the capture position.
        m_state.observe(context);
        m_windows.observe(context);
        auto& e = emission();
        m_state.seal_ledger_enabled = e.seal_ledger_enabled;
        m_state.apple_live_enabled = e.apple_live_enabled;
        m_state.direct_source_cloud = e.cloud_selected;
        // The partial is noted only when its text changed, so repeated syncs within a step do not
        // report the same partial again.
        if (e.last_partial != m_state.open_partial_text())
            m_state.note_open_partial(e.last_partial, e.last_partial_segments);
    }

    // Feeds the progress tracker only. It skips the full `sync`, so the stored partial is not
    // touched here, and a context without a tracker is accepted.
    void observe_apple_progress(SealLaneContext const& context, std::string_view text, std::span<TranscriptSegment const> segments) override
    {
        m_state.observe(context);
        if (context.progress)
            context.progress->observe_apple_progress(text, segments);
    }

    PhraseClose close_apple_phrase(SealLaneContext const& context, std::string_view text, std::span<TranscriptSegment const> segments,
        std::uint64_t, bool by_final) override
    {
        sync(context);
        // A stream's end closes the stored partial, which is then no longer open.
        if (!by_final)
            m_state.note_open_partial({}, {});
        // A final takes an utterance id for itself, while a close at the stream's end uses the
        // next id without taking it here.
        std::uint64_t const id = by_final ? m_state.take_final_utterance_id() : m_state.next_utterance_id();
        // The events are collected and handed back in the result, because this method has no sink
        // to send them to.
        detail::StepEvents collected;
        auto closing = m_state.close_apple_phrase(collected.sender(), id, text, segments, !by_final, seconds_at(context));
        PhraseClose close;
        close.disposition = AppleSealState::phrase_final_disposition(closing.events, text).first;
        close.events = collected.drain();
        return close;
    }

    void seal_open_partial(SealLaneContext const& context, EngineEventSender const& sink, double final_seconds) override
    {
        sync(context);
        m_state.seal_open_partial(sink, static_cast<float>(final_seconds));
        // The stored partial is cleared after sealing. If it stayed, the next `sync` could see it
        // differ from the state's open text and open the sealed words again.
        emission().last_partial.clear();
        emission().last_partial_segments.clear();
    }

    void publish_unadmitted_words(SealLaneContext const& context, EngineEventSender const& sink) override
    {
        sync(context);
        m_state.publish_unadmitted_words(sink);
    }

    void seal_waiting_words(SealLaneContext const& context, EngineEventSender const& sink) override
    {
        sync(context);
        m_state.seal_waiting_words(sink);
    }

    void drain_witness_returns(SealLaneContext const& context, EngineEventSender const& sink) override
    {
        sync(context);
        m_state.drain_dictation_witness_returns(sink);
    }

    void run_terminal_witness(SealLaneContext const& context, EngineEventSender const& sink) override
    {
        sync(context);
        // The order matters: the witness runs first, then word seals that are resolved are
        // published, and what is still open is sealed last, when no result from this run can
        // change it.
        m_state.run_terminal_dictation_witness(sink);
        m_state.publish_resolved_word_seals(sink);
        m_state.seal_remaining_at_session_end(sink);
    }

    bool publish_direct_transcript(SealLaneContext const& context, EngineEventSender const& sink, pipeline::ObservationIdentity const& identity,
        std::string_view text, bool final) override
    {
        sync(context);
        // The direct observation: this capture, from the direct cursor, under
        // the next utterance and a new partial revision. The document keeps
        // only the newest generation of an utterance, so every publication,
        // the final after its partials included, needs its own.
        pipeline::ObservationIdentity observation = identity;
        // The caller's producer, request, generation and start are replaced here; the rest of its
        // identity, such as the sample end, is kept.
        observation.producer = emission().cloud_selected ? ObservationProducer::CloudLive : ObservationProducer::Apple;
        observation.request = m_state.next_utterance_id();
        observation.generation = m_state.advance_partial_revision();
        observation.occurrence.sample_start = m_state.direct_cursor();
        bool const sent = m_state.publish_direct_transcript(sink, observation, text, final);
        // Only a final that was sent moves to the next utterance. A partial, or a final that was
        // not sent, leaves the number in place, and the next publication uses it again with a
        // newer revision.
        if (sent && final)
            m_state.advance_direct_utterance();
        return sent;
    }

    // Closes the session in steps that build on one another. Open work is sealed and terminal
    // refinements are admitted before the horizon closes; frontiers still open are then returned,
    // and the seals this resolves are published.
    void seal_remaining_at_session_end(SealLaneContext const& context, EngineEventSender const& sink) override
    {
        sync(context);
        m_state.seal_remaining_at_session_end(sink);
        m_state.admit_terminal_refinements(sink);
        m_state.capture_ended = true;
        // The largest position closes the horizon for the entire capture, whatever its length.
        m_state.close_admission_horizon(sink, std::numeric_limits<std::uint64_t>::max());
        m_windows.return_open_frontiers_at_end(sink);
        m_state.publish_resolved_word_seals(sink);
        // The second pass picks up what was still waiting during the first and became free when
        // the frontiers were returned.
        m_state.seal_remaining_at_session_end(sink);
    }

    void attach_cloud(BoundedSender<std::uint64_t> commits) override { m_cloud.arm(std::move(commits)); }

    void tick_cloud(SealLaneContext const& context, EngineEventSender const& sink) override
    {
        sync(context);
        // The written sample count serves as the head against which pending commits time out.
        m_cloud.tick(sink, context.samples_written);
    }

    void handle_cloud_notice(SealLaneContext const& context, EngineEventSender const& sink, CloudWorkerNotice const& notice) override
    {
        sync(context);
        m_cloud.handle_cloud_notice(sink, notice);
    }

    void return_outstanding_cloud(SealLaneContext const& context, EngineEventSender const& sink) override
    {
        sync(context);
        m_cloud.return_outstanding_cloud(sink);
    }

    void log_cloud_take() const override { m_cloud.log_take_summary(); }

    // ---- Refinement windows ----
    void attach_tail_requests(BoundedSender<TailPatchRequest> sender) override { m_windows.attach(std::move(sender)); }
    void tick_refinements(SealLaneContext const& context, EngineEventSender const& sink, std::chrono::steady_clock::time_point now) override
    {
        // With no sender and no planning there is nothing to do, so the tick ends before the cost
        // of a `sync`.
        if (!m_windows.armed() && !m_windows.plan_only())
            return;
        sync(context);
        m_windows.tick_refinements(sink, now);
    }
    void pump_capture_windows(SealLaneContext const& context, EngineEventSender const& sink) override
    {
        if (!m_windows.armed() && !m_windows.plan_only())
            return;
        sync(context);
        m_windows.pump_capture_windows(sink);
    }
    // Unlike the tick, this does not check for a sender, so a completion that arrives after the
    // sender has gone is still processed.
    void complete_whisper_window(SealLaneContext const& context, EngineEventSender const& sink, TailPatchCompletion completion) override
    {
        sync(context);
        m_windows.complete_whisper_window(sink, std::move(completion));
    }
    bool refinement_work_pending() const override { return m_windows.work_pending(); }
    bool whisper_window_completed() const override { return m_windows.window_completed(); }
    void return_outstanding_whisper_without_label(SealLaneContext const& context, EngineEventSender const& sink) override
    {
        sync(context);
        m_windows.return_outstanding_whisper_without_label(sink);
    }
    SealLaneDrain drain() const override
    {
        return { { m_windows.windows_returned(), m_windows.windows_failed(), m_windows.windows_expired() }, m_windows.windows_unresolved(),
            m_windows.window_completed() };
    }
    std::array<std::uint64_t, 3> session_counters() const override
    {
        // Callers read these by position: admitted, coalesced, unresolved. Changing the order
        // would change their meaning without a compile error.
        return { m_windows.windows_admitted(), m_windows.windows_coalesced(), m_windows.windows_unresolved() };
    }
    pipeline::ReasonMap windows_refused_before_inference() const override
    {
        pipeline::ReasonMap out;
        for (auto const& [reason, count] : m_windows.refused_before_inference())
            out.emplace(reason, count);
        return out;
    }

    std::uint64_t energy_lookups_without_voiced_hop() const override { return m_state.no_voiced_hop_count(); }

    void emit_speech_integrity(SealLaneContext const& context, EngineEventSender const& sink) override
    {
        // The report reads the ledger's recoveries; the direct path has none to tell.
        if (!emission().seal_ledger_enabled || !m_state.ledger())
            return;
        // The report is built under the ledger's lock so that it describes a single state of the
        // ledger. The sink is therefore used while the lock is held.
        m_state.ledger()->with_lock([&](AcousticLedger& ledger) {
            m_integrity.emit(sink, ledger, context.progress, m_state.session_id(), m_state.capture_epoch(), m_state.sample_rate());
        });
    }

private:
    // Declared first because the members below are constructed with a reference to it; it is also
    // destroyed after them.
    AppleSealState m_state;
    // Its constructor stores callbacks with its own address in `m_state.lanes`, which is another
    // reason the lane must stay where it was built.
    AppleSealCloud m_cloud;
    // Refers to m_state: declared after it, and the lane never moves.
    WhisperWindows m_windows;
    SpeechIntegrityEmitter m_integrity;
};

} // namespace

std::unique_ptr<LiveSealLane> make_apple_seal_lane(AppleSealState state)
{
    // The state is moved into a lane on the heap. Passing the returned pointer around does not
    // move the lane, so its internal references stay valid.
    return std::make_unique<AppleSealLane>(std::move(state));
}

} // namespace palavo::streaming
