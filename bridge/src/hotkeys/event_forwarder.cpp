#include "hotkeys/event_forwarder.h"

#include <deque>
#include <iterator>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>

#include <palavo/acoustic_ledger/document_receipts.h>
#include <palavo/acoustic_ledger/receipts.h>
#include <palavo/base/enum_names.h>
#include <palavo/base/log.h>
#include <palavo/ipc/awaitable_receive.h>
#include <palavo/os/tray_status.h>

#include "hotkeys/slots.h"

namespace palavo::bridge {

namespace {

constexpr std::string_view log_target = "palavo::bridge::event_forwarder";

// The shell's statuses are the ledger's kinds in their order, after Unknown.
constexpr PlSealCoverageStatus shell_status(ledger::SealCoverageStatus::Kind kind)
{
    return static_cast<PlSealCoverageStatus>(static_cast<unsigned>(kind) + 1);
}
static_assert(shell_status(ledger::SealCoverageStatus::Kind::Complete) == PlSealCoverageStatus::Complete
    && shell_status(ledger::SealCoverageStatus::Kind::Incomplete) == PlSealCoverageStatus::Incomplete
    && shell_status(ledger::SealCoverageStatus::Kind::Unavailable) == PlSealCoverageStatus::Unavailable);

// The shell's reasons are the ledger's gaps in their order, after Unknown.
constexpr PlCoverageUnavailableReason shell_reason(ledger::AcousticEvidenceGap gap)
{
    return static_cast<PlCoverageUnavailableReason>(static_cast<unsigned>(gap) + 1);
}
static_assert(shell_reason(ledger::AcousticEvidenceGap::NotObserved) == PlCoverageUnavailableReason::NotObserved
    && shell_reason(ledger::AcousticEvidenceGap::IdentityMismatch) == PlCoverageUnavailableReason::IdentityMismatch
    && shell_reason(ledger::AcousticEvidenceGap::InvalidMeasurement) == PlCoverageUnavailableReason::InvalidMeasurement
    && shell_reason(ledger::AcousticEvidenceGap::PartialObservation) == PlCoverageUnavailableReason::PartialObservation);

PlProjectedSealCoverageReceipt lower(presentation::ProjectedSealCoverageReceipt const& r)
{
    PlProjectedSealCoverageReceipt out;
    // Unknown or legacy data never reads as complete.
    auto kind = enum_named<ledger::SealCoverageStatus::Kind>(ledger::seal_coverage_kind_names, r.status);
    out.status = kind ? shell_status(*kind) : PlSealCoverageStatus::Unknown;
    out.sample_rate_hz = r.sample_rate_hz;
    if (r.unavailable_reason) {
        auto gap = enum_named<ledger::AcousticEvidenceGap>(ledger::acoustic_evidence_gap_names, *r.unavailable_reason);
        out.unavailable_reason = gap ? shell_reason(*gap) : PlCoverageUnavailableReason::Unknown;
    }
    out.speech_samples = r.speech_samples;
    out.covered_samples = r.covered_samples;
    out.uncovered_speech_ranges = r.uncovered_speech_ranges;
    out.max_uncovered_samples = r.max_uncovered_samples;
    out.incomplete_threshold_samples = r.incomplete_threshold_samples;
    out.speech_producer = r.speech_producer;
    out.availability = r.availability;
    out.observed_samples = r.observed_samples;
    out.coverage_ratio = r.coverage_ratio;
    return out;
}

PlUncertainSpan lower(ledger::UncertainSpan const& span)
{
    return { span.occurrence.session, span.occurrence.capture_epoch, span.slot_sample_start, span.slot_sample_end, span.utf16_start,
        span.utf16_end, std::string(ledger::as_str(span.source)), static_cast<float>(double(span.milli_value) / 1000.0),
        span.surface_rewritten, std::string(ledger::as_str(span.producer)) };
}

void forward_engine_event(ipc::EngineEventWire const& wire, TranscriptionListener& listener)
{
    namespace ev = pipeline::events;
    struct Visitor {
        TranscriptionListener& listener;
        void operator()(ev::SpeechStarted const&) const { listener.on_vad_active(true); }
        void operator()(ev::SpeechEnded const&) const { listener.on_vad_active(false); }
        void operator()(ev::NoSpeech const& v) const
        {
            log::debug(log_target, "no-speech reason forwarded as sideband; projection owns terminal phase reason={:?}", v.reason);
            listener.on_no_speech(v.reason);
        }
        void operator()(ev::SessionFinalised const& v) const { listener.on_session_finalised(v.session_id, v.summary); }
        void operator()(ev::Sideband const&) const { log::debug(log_target, "Silero sideband evidence (non-text)"); }
        void operator()(ev::Preview const& v) const
        {
            log::debug(log_target, "raw preview observation (diagnostic only) rev={} text_len={}", v.rev, v.text.size());
        }
        void operator()(ev::Correction const& v) const
        {
            log::debug(log_target, "raw correction observation (diagnostic only) rev={} text_len={} previous_text_len={}", v.rev,
                v.text.size(), v.previous_text.size());
        }
        void operator()(ev::UtteranceFinal const& v) const
        {
            log::debug(log_target, "raw utterance-final observation (diagnostic only) utterance_id={} text_len={} avg_logprob={} vad_speech_pct={}",
                v.utterance_id, v.text.size(), v.avg_logprob, v.vad_speech_pct);
        }
        void operator()(ev::ReplaceRange const& v) const
        {
            log::debug(log_target, "raw replace-range observation (diagnostic only) utterance_id={} start={} end={} text_len={}",
                v.utterance_id, v.start, v.end, v.text.size());
        }
        void operator()(ev::Annotation const& v) const
        {
            log::debug(log_target, "raw annotation observation (diagnostic only) utterance_id={} position={} text_len={}", v.utterance_id,
                v.position, v.text.size());
        }
        // Receipts of the engine's own bookkeeping; nothing the shell uses.
        void operator()(ipc::wire::Dropped const&) const { }
        void operator()(ev::SessionStats const&) const { }
        void operator()(ev::Warning const& v) const
        {
            if (auto line = ipc::user_terminal_error(ipc::EngineEventWire { v })) {
                listener.on_error(*line);
                return;
            }
            log::info(log_target, "engine warning (receipt, not forwarded) code={} message={:?}", v.code, v.message);
        }
    };
    std::visit(Visitor { listener }, wire.value);
}

} // namespace

std::optional<controller::State> state_from_ipc_name(std::string_view name)
{
    using controller::State;
    // Read with the names the controller writes.
    for (auto state : { State::IDLE, State::REC_HOLD, State::REC_TOGGLE, State::BUSY, State::CONVERSATION })
        if (controller::to_ipc_str(state) == name)
            return state;
    return std::nullopt;
}

void forward_controller_state_to_listener(controller::State state, TranscriptionListener* listener)
{
    using controller::State;
    switch (state) {
    case State::IDLE:
        PREPARING_PENDING.store(false);
        os::update_tray_status(os::TrayStatus::Idle);
        if (listener)
            listener->on_recording_stopped();
        return;
    case State::REC_HOLD:
    case State::REC_TOGGLE:
    case State::CONVERSATION:
        PREPARING_PENDING.store(false);
        os::update_tray_status(os::TrayStatus::Listening);
        if (listener)
            listener->on_recording_started();
        return;
    case State::BUSY:
        os::update_tray_status(os::TrayStatus::Thinking);
        if (listener)
            listener->on_recording_finalising();
        return;
    }
}

PlTranscriptProjectionEvent lower_transcript_projection(presentation::TranscriptBusEvidenceEvent const& row)
{
    PlTranscriptProjectionEvent out;
    out.schema = row.schema;
    out.sequence = row.sequence;
    out.emitted_at = row.emitted_at;
    out.session_id = row.session_id;
    out.mode = std::string(presentation::as_str(row.mode));
    out.reducer_revision = row.reducer_revision;
    out.reducer_action = row.reducer_action;
    out.occurrence_session_id = row.occurrence_session_id;
    out.capture_epoch = row.capture_epoch;
    out.sample_start = row.sample_start;
    out.sample_end = row.sample_end;
    out.document_index = row.document_index;
    out.label = row.label;
    out.rendered_text = row.rendered_text;
    out.delivery_text = row.delivery_text;
    out.phase = std::string(presentation::as_str(row.phase));
    out.can_paste = row.flags.can_paste;
    out.can_insert = row.flags.can_insert;
    out.can_copy = row.flags.can_copy;
    out.can_retranscribe = row.flags.can_retranscribe;
    out.can_format = row.flags.can_format;
    out.can_send_to_agent = row.flags.can_send_to_agent;
    out.terminal = row.terminal;
    out.lifecycle_terminal = row.lifecycle_terminal;
    out.delivery = row.delivery;
    out.acoustic_receipts = row.acoustic_receipts;
    if (auto const& r = row.document_revision_receipt) {
        // A provenance this build does not know drops the receipt, not the row.
        if (auto provenance = enum_named<PlDocumentRevisionProvenance>(ledger::document_revision_provenance_names, r->provenance))
            out.document_revision_receipt = PlManualDocumentRevisionReceipt { r->receipt_id, *provenance, r->session_id,
                r->source_revision, r->revision, r->rendered_text, r->capture_epoch, r->capture_receipt_id };
    }
    if (row.seal_coverage)
        out.seal_coverage = lower(*row.seal_coverage);
    out.consultation_presentations = row.consultation_presentations;
    for (auto const& span : row.uncertain_spans)
        out.uncertain_spans.push_back(lower(span));
    return out;
}

PlPresentationStatusEvent lower_presentation_status(presentation::PresentationStatusProjection const& s)
{
    return { s.schema, s.emitted_at, s.session_id, std::string(presentation::to_string(s.kind)), s.code, s.status_label, s.headline,
        s.message, s.is_error, s.terminal, s.calibration_version };
}

namespace {

// A projection the controller sent as JSON; one that does not parse costs a
// warning and no call.
template<typename Row>
std::optional<Row> parsed(std::string_view json, std::string_view refusal)
{
    auto row = Row::from_json(json);
    if (!row) {
        log::warn(log_target, "{} error={:?}", refusal, row.error().to_string());
        return std::nullopt;
    }
    return std::move(*row);
}

} // namespace

void forward_ipc_event(ipc::IpcEvent const& event, TranscriptionListenerSlot const& slot)
{
    auto const* changed = event.get_if<ipc::kinds::StateChanged>();
    if (changed && changed->current == "idle") {
        // Even with nobody listening the next capture must be able to start.
        release_capture_gate();
        apply_pending_whisper_model_switch();
    }
    auto listener = slot.get();
    if (!listener)
        return;
    struct Visitor {
        TranscriptionListener& listener;
        void operator()(ipc::kinds::Engine const& v) const { forward_engine_event(v.event, listener); }
        void operator()(ipc::kinds::StateChanged const& v) const
        {
            if (auto state = state_from_ipc_name(v.current))
                forward_controller_state_to_listener(*state, &listener);
        }
        void operator()(ipc::kinds::LegacyContextMarker const& v) const
        {
            log::debug(log_target, "legacy context-marker IPC telemetry is not product transcript truth position={} marker={:?}",
                v.position, v.marker);
        }
        void operator()(ipc::kinds::AudioLevel const& v) const { listener.on_audio_level(v.rms); }
        void operator()(ipc::kinds::TranscriptProjectionJson const& v) const
        {
            auto row = parsed<presentation::TranscriptBusEvidenceEvent>(v.json,
                "transcript projection transport rejected invalid Bus schema");
            if (row)
                listener.on_transcript_projection(lower_transcript_projection(*row));
        }
        void operator()(ipc::kinds::PresentationStatusJson const& v) const
        {
            auto status = parsed<presentation::PresentationStatusProjection>(v.json,
                "presentation status transport rejected invalid schema");
            if (status)
                listener.on_presentation_status(lower_presentation_status(*status));
        }
        void operator()(ipc::kinds::CompactProjectionJson const& v) const
        {
            auto projection = parsed<presentation::CompactProjection>(v.json, "compact projection transport rejected invalid schema");
            if (projection)
                listener.on_compact_projection(*projection);
        }
    };
    std::visit(Visitor { *listener }, event.kind);
}

boost::asio::awaitable<void> forward_controller_events(ipc::IpcReceiver receiver, StateQuery state,
    std::shared_ptr<TranscriptionListenerSlot> slot)
{
    using Status = ipc::Received<ipc::IpcEvent>::Status;
    for (;;) {
        auto got = co_await ipc::receive(receiver);
        switch (got.status) {
        case Status::empty: // the task was cancelled
            co_return;
        case Status::closed:
            release_capture_gate();
            apply_pending_whisper_model_switch();
            forward_controller_state_to_listener(controller::State::IDLE, slot->get().get());
            co_return;
        case Status::lagged: {
            auto authoritative = state ? state() : std::nullopt;
            log::warn(log_target, "hotkey event forwarder lagged; reconciling listener lifecycle skipped={} authoritative_state={}",
                got.missed, controller::to_ipc_str(authoritative));
            if (authoritative == controller::State::IDLE) {
                release_capture_gate();
                apply_pending_whisper_model_switch();
            }
            if (authoritative)
                if (auto listener = slot->get())
                    forward_controller_state_to_listener(*authoritative, listener.get());
            continue;
        }
        case Status::value:
            forward_ipc_event(*got.value, *slot);
            break;
        }
    }
}

void spawn_event_forwarder(runtime::RuntimeHandle const& runtime, ipc::IpcReceiver receiver, StateQuery state,
    std::shared_ptr<TranscriptionListenerSlot> slot)
{
    auto task = runtime.spawn(forward_controller_events(std::move(receiver), std::move(state), std::move(slot)));
    if (!task) {
        log::warn(log_target, "hotkey event forwarder could not start: {}", task.error().message);
        return;
    }
    task->detach();
}

boost::asio::awaitable<void> forward_max_approval_changes(agent::ApprovalBroker::ChangeReceiver& changes)
{
    // The first answer is the counter as it stands: nothing changed yet.
    auto seen = co_await changes.changed();
    for (;;) {
        auto now = co_await changes.changed();
        // An unchanged counter is a cancelled wait.
        if (now == seen) {
            auto cancelled = (co_await boost::asio::this_coro::cancellation_state).cancelled();
            if (cancelled != boost::asio::cancellation_type::none)
                co_return;
            continue;
        }
        seen = now;
        if (auto listener = current_app_action_listener())
            listener->on_max_approvals_changed();
    }
}

void spawn_max_approval_forwarder(agent::ApprovalBroker::ChangeReceiver changes)
{
    // The broker signals its changes on the system executor, and the wait
    // runs there too: a wait parked in the broker's channel must not belong
    // to the application runtime, whose executors are gone once it shut
    // down, while the broker's pending waits are only released at exit. The
    // receivers are never released: the exit's release of a wait must not
    // also destroy the channel it is parked in.
    static auto* receivers = new std::deque<agent::ApprovalBroker::ChangeReceiver>();
    static std::mutex mutex;
    agent::ApprovalBroker::ChangeReceiver* held = nullptr;
    {
        std::lock_guard lock(mutex);
        held = &receivers->emplace_back(std::move(changes));
    }
    boost::asio::co_spawn(boost::asio::system_executor(), forward_max_approval_changes(*held), boost::asio::detached);
}

} // namespace palavo::bridge
