/*
 * Checks the forwarder that turns controller events into listener calls, tray status and capture
 * gate changes. Most tests hand single events to forward_ipc_event with a slot on the stack and
 * read the results on the next line. Tests that need the real loop use Forwarding, which runs
 * forward_controller_events as a task on the application runtime and joins it before anything is
 * checked. Conversions are checked through the projections the recording listener kept, or
 * directly on the return value of lower_transcript_projection. Tray status, CAPTURE_OWNER and
 * PREPARING_PENDING belong to the process and not to a test, so a test sets the flags it depends
 * on first.
 */
#include <gtest/gtest.h>

#include <palavo/os/tray_status.h>
#include <palavo/runtime/application_runtime.h>
#include <palavo/testing/log_capture.h>

#include "hotkeys/event_forwarder.h"
#include "hotkeys/slots.h"
#include "recording_listeners.h"

namespace palavo::bridge {
namespace {

using namespace std::chrono_literals;
using testing::RecordingTranscriptionListener;

// Both states travel as plain names, so a test can also send one that no controller state has,
// such as "x" or "paused".
ipc::IpcEvent state_change(std::string previous, std::string current)
{
    return ipc::IpcEvent::now(ipc::kinds::StateChanged { std::move(previous), std::move(current) });
}

// Both optional receipts are filled in, so a test may write through seal_coverage and
// document_revision_receipt without checking them. Each call builds a new row, so a change made
// for one case cannot reach the next.
presentation::TranscriptBusEvidenceEvent evidence_row()
{
    presentation::TranscriptBusEvidenceEvent row;
    row.sequence = 7;
    row.emitted_at = "2026-01-02T03:04:05.678Z";
    row.session_id = "take-1";
    row.mode = presentation::TranscriptMode::Assistive;
    row.reducer_revision = 3;
    row.reducer_action = "apply_direct_transcript";
    row.occurrence_session_id = "take-1";
    row.rendered_text = "hello there";
    row.phase = presentation::TranscriptProjectionPhase::Formatted;
    row.delivery = presentation::TranscriptDelivery::DeferredInsertArmed;
    row.seal_coverage = presentation::ProjectedSealCoverageReceipt { .status = "complete", .unavailable_reason = "not_observed" };
    row.document_revision_receipt = ledger::ManualDocumentRevisionReceipt { .receipt_id = "r-1", .provenance = "user-edit", .session_id = "take-1" };
    return row;
}

// Forwards a fixed list of events through the real loop and waits for the
// broadcast's close to reach the listener.
struct Forwarding {
    std::shared_ptr<RecordingTranscriptionListener> listener = std::make_shared<RecordingTranscriptionListener>();
    std::shared_ptr<TranscriptionListenerSlot> slot = std::make_shared<TranscriptionListenerSlot>();
    // The loop reads this through the lambda given to it in run(), so a test that wants another
    // state must set it before calling run().
    std::optional<controller::State> state { controller::State::IDLE };

    // The listener is in the slot before any event is sent, so no early call can be missed.
    Forwarding() { slot->set(listener); }

    // The events are sent before the loop starts, so a list longer than the
    // broadcast's capacity lags deterministically.
    void run(std::vector<ipc::IpcEvent> events)
    {
        // The broadcast lives only inside this lambda. It is gone when the lambda returns, so the
        // loop first drains what the receiver still holds and then meets the close. A broadcast
        // that outlived the lambda would leave the join below waiting.
        auto receiver = std::make_unique<ipc::IpcReceiver>([&] {
            auto broadcast = ipc::make_ipc_broadcast();
            auto subscribed = broadcast.subscribe();
            for (auto& event : events)
                broadcast.send(std::move(event));
            return subscribed;
        }());
        // The lambda holds a bare pointer to this object, so the Forwarding must stay alive until
        // the task has ended; the join below sees to that.
        auto task = runtime::ApplicationRuntime::global().spawn(
            forward_controller_events(std::move(*receiver), [this] { return state; }, slot));
        // A failed ASSERT returns from run() only, which is why run() returns void; the calling
        // test carries on with its own checks.
        ASSERT_TRUE(task.has_value());
        // Once the join returns the task makes no more calls, so tests read the listener without
        // waiting on a condition.
        ASSERT_TRUE(task->join_blocking().has_value());
    }
};

TEST(EventForwarder, BusyThenIdleFinalisesThenStopsAndFreesTheGateWithoutAListener)
{
    auto listener = std::make_shared<RecordingTranscriptionListener>();
    TranscriptionListenerSlot slot;
    slot.set(listener);
    // Both flags start true, because "busy leaves them alone" and "idle frees the gate" can only
    // be seen from a set flag.
    PREPARING_PENDING.store(true);
    CAPTURE_OWNER.store(true);
    forward_ipc_event(state_change("rec_toggle", "busy"), slot);
    EXPECT_TRUE(CAPTURE_OWNER.load()) << "busy keeps the gate";
    EXPECT_TRUE(PREPARING_PENDING.load()) << "busy leaves the preparing flag";
    EXPECT_EQ(os::current_tray_status(), os::TrayStatus::Thinking);

    // With the slot emptied, the idle event has nobody to tell. The gate must open all the same,
    // or a shell without a listener could not record again.
    slot.set(nullptr);
    forward_ipc_event(state_change("busy", "idle"), slot);
    EXPECT_FALSE(CAPTURE_OWNER.load()) << "idle frees the gate with nobody listening";
    // The list still ends at "finalising", since this listener was taken out before idle arrived.
    EXPECT_EQ(listener->calls(), (std::vector<std::string> { "finalising" }));

    // The same two events go through the real loop, this time with a listener present throughout.
    Forwarding h;
    h.run({ state_change("rec_toggle", "busy"), state_change("busy", "idle") });
    // The broadcast's close re-states idle once more at the end.
    EXPECT_EQ(h.listener->calls(), (std::vector<std::string> { "finalising", "stopped", "stopped" }));
    EXPECT_EQ(os::current_tray_status(), os::TrayStatus::Idle);
}

// Neighbouring rows want a different tray status and a different call, so from the second row on
// an event that did nothing would leave the previous values behind and fail. The previous state is
// "x" in every row, so the outcome has to come from the current state alone.
TEST(EventForwarder, TrayFollowsTheLifecycle)
{
    auto listener = std::make_shared<RecordingTranscriptionListener>();
    struct Case {
        char const* state;
        os::TrayStatus tray;
        char const* call;
    } const cases[] = {
        { "rec_hold", os::TrayStatus::Listening, "started" },
        { "busy", os::TrayStatus::Thinking, "finalising" },
        { "conversation", os::TrayStatus::Listening, "started" },
        { "idle", os::TrayStatus::Idle, "stopped" },
    };
    TranscriptionListenerSlot slot;
    slot.set(listener);
    for (auto const& c : cases) {
        forward_ipc_event(state_change("x", c.state), slot);
        EXPECT_EQ(os::current_tray_status(), c.tray) << c.state;
        EXPECT_EQ(listener->calls().back(), c.call) << c.state;
    }
    // Four rows made four calls, one each; the fifth event must leave the count at four.
    forward_ipc_event(state_change("idle", "paused"), slot);
    EXPECT_EQ(listener->calls().size(), std::size(cases)) << "an unknown state name makes no call";
}

// Rows sent as JSON go through parsing and lowering before the listener sees them. The first has
// names the bus writes, the second has three that it does not.
TEST(EventForwarder, ProjectionConversions)
{
    auto listener = std::make_shared<RecordingTranscriptionListener>();
    TranscriptionListenerSlot slot;
    slot.set(listener);
    auto send = [&](std::string json) { forward_ipc_event(ipc::IpcEvent::now(ipc::kinds::TranscriptProjectionJson { std::move(json) }), slot); };

    send(evidence_row().to_json());
    auto row = evidence_row();
    row.seal_coverage->status = "Complete ";
    // An unknown status or reason becomes Unknown inside a receipt that is kept, whereas an
    // unknown provenance removes its whole receipt.
    row.seal_coverage->unavailable_reason = "gone";
    row.document_revision_receipt->provenance = "typo";
    send(row.to_json());

    auto seen = listener->projections_seen();
    // Stops the test here if a row was rejected, because the checks below index both entries.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].mode, "assistive");
    EXPECT_EQ(seen[0].phase, "formatted");
    EXPECT_EQ(seen[0].delivery, PlTranscriptDelivery::DeferredInsertArmed);
    EXPECT_EQ(seen[0].seal_coverage->status, PlSealCoverageStatus::Complete);
    EXPECT_EQ(seen[0].seal_coverage->unavailable_reason, PlCoverageUnavailableReason::NotObserved);
    ASSERT_TRUE(seen[0].document_revision_receipt);
    EXPECT_EQ(seen[0].document_revision_receipt->provenance, PlDocumentRevisionProvenance::UserEdit);

    EXPECT_EQ(seen[1].seal_coverage->status, PlSealCoverageStatus::Unknown) << "one character off is never complete";
    EXPECT_EQ(seen[1].seal_coverage->unavailable_reason, PlCoverageUnavailableReason::Unknown);
    EXPECT_FALSE(seen[1].document_revision_receipt) << "an unknown provenance drops the receipt";
    EXPECT_EQ(seen[1].rendered_text, "hello there") << "and only the receipt";

    // Spans are checked on the lowering function itself, without the JSON step.
    auto spans = evidence_row();
    // The 2 in the occurrence is the capture epoch checked below. The value is kept in
    // thousandths, so -1250 becomes -1250 / 1000 = -1.25.
    spans.uncertain_spans.push_back(ledger::UncertainSpan { .occurrence = { "take-1", 2, 100, 200 },
        .utf16_start = 0,
        .utf16_end = 5,
        .producer = ledger::ObservationProducer::Whisper,
        .milli_value = -1250 });
    auto lowered = lower_transcript_projection(spans);
    ASSERT_EQ(lowered.uncertain_spans.size(), 1u);
    EXPECT_FLOAT_EQ(lowered.uncertain_spans[0].value, -1.25f);
    // The span sets only a producer, yet the lowered one carries this source name as well as the
    // producer's own name.
    EXPECT_EQ(lowered.uncertain_spans[0].source, "whisper_token_logprob");
    EXPECT_EQ(lowered.uncertain_spans[0].producer, "whisper");
    EXPECT_EQ(lowered.uncertain_spans[0].occurrence_capture_epoch, 2u);
}

TEST(EventForwarder, StateNamesAreTheControllersOwn)
{
    using controller::State;
    for (auto [name, state] : std::initializer_list<std::pair<std::string_view, State>> { { "idle", State::IDLE },
             { "rec_hold", State::REC_HOLD }, { "rec_toggle", State::REC_TOGGLE }, { "busy", State::BUSY },
             { "conversation", State::CONVERSATION } })
        EXPECT_EQ(state_from_ipc_name(name), state) << name;
    // The match is exact: neither upper case nor a trailing space is forgiven, and a name without
    // a match gives an empty optional instead of a default state.
    for (std::string_view name : { "IDLE", "unknown", "", "idle " })
        EXPECT_FALSE(state_from_ipc_name(name)) << name;
}

// Every name the bus writes, and what a name it does not write becomes.
TEST(EventForwarder, EveryCoverageAndProvenanceNameIsLowered)
{
    struct Coverage {
        std::string status;
        PlSealCoverageStatus want;
    };
    // "unknown" is a name of its own, but an empty, capitalised or padded name ends at the same
    // value. A reader of the lowered status therefore cannot tell a reported "unknown" from a name
    // that was not recognised.
    for (auto const& [status, want] : std::initializer_list<Coverage> { { "complete", PlSealCoverageStatus::Complete },
             { "incomplete", PlSealCoverageStatus::Incomplete }, { "unavailable", PlSealCoverageStatus::Unavailable },
             { "unknown", PlSealCoverageStatus::Unknown }, { "", PlSealCoverageStatus::Unknown },
             { "Complete", PlSealCoverageStatus::Unknown }, { "complete ", PlSealCoverageStatus::Unknown } }) {
        auto row = evidence_row();
        row.seal_coverage->status = status;
        EXPECT_EQ(lower_transcript_projection(row).seal_coverage->status, want) << status;
    }
    struct Reason {
        std::string reason;
        PlCoverageUnavailableReason want;
    };
    for (auto const& [reason, want] : std::initializer_list<Reason> {
             { "not_observed", PlCoverageUnavailableReason::NotObserved },
             { "identity_mismatch", PlCoverageUnavailableReason::IdentityMismatch },
             { "invalid_measurement", PlCoverageUnavailableReason::InvalidMeasurement },
             { "partial_observation", PlCoverageUnavailableReason::PartialObservation },
             { "unknown", PlCoverageUnavailableReason::Unknown }, { "Not_observed", PlCoverageUnavailableReason::Unknown } }) {
        auto row = evidence_row();
        row.seal_coverage->unavailable_reason = reason;
        EXPECT_EQ(lower_transcript_projection(row).seal_coverage->unavailable_reason, want) << reason;
    }
    auto row = evidence_row();
    // A reason that is absent stays absent; it does not turn into Unknown, which stands for a
    // reason that was given.
    row.seal_coverage->unavailable_reason.reset();
    EXPECT_FALSE(lower_transcript_projection(row).seal_coverage->unavailable_reason);
    struct Provenance {
        std::string name;
        // An empty value means that the whole receipt is expected to be missing.
        std::optional<PlDocumentRevisionProvenance> want;
    };
    // These names use hyphens, so "user_edit" with an underscore is as foreign as the empty name.
    for (auto const& [name, want] : std::initializer_list<Provenance> {
             { "user-edit", PlDocumentRevisionProvenance::UserEdit },
             { "retranscribe", PlDocumentRevisionProvenance::Retranscribe },
             { "formatter", PlDocumentRevisionProvenance::Formatter },
             { "light-plus", PlDocumentRevisionProvenance::LightPlus },
             { "navigation", PlDocumentRevisionProvenance::Navigation }, { "user_edit", std::nullopt }, { "", std::nullopt } }) {
        auto revised = evidence_row();
        revised.document_revision_receipt->provenance = name;
        // The reference is bound to a data member of the returned temporary, which keeps the whole
        // temporary alive to the end of this iteration. Going through an accessor function here
        // would leave the reference dangling.
        auto const& receipt = lower_transcript_projection(revised).document_revision_receipt;
        // Once both sides agree on presence, the dereferences below are valid whenever a value is
        // wanted.
        ASSERT_EQ(receipt.has_value(), want.has_value()) << name;
        if (want) {
            EXPECT_EQ(receipt->provenance, *want) << name;
        }
    }
}

TEST(EventForwarder, InvalidJsonCostsOneCallAndAWarning)
{
    // The capture has to exist before the events are sent, since the warnings are counted from it
    // at the end.
    auto log = palavo::testing::log_capture("debug");
    auto listener = std::make_shared<RecordingTranscriptionListener>();
    TranscriptionListenerSlot slot;
    slot.set(listener);
    // This body is cut off before its closing brace, so it is not JSON at all.
    forward_ipc_event(ipc::IpcEvent::now(ipc::kinds::TranscriptProjectionJson { "{\"schema\": 1" }), slot);
    // This body and the next are well-formed JSON of the wrong shape, an array and an object
    // without fields, so parsing alone must not be enough to reach the listener.
    forward_ipc_event(ipc::IpcEvent::now(ipc::kinds::PresentationStatusJson { "[]" }), slot);
    forward_ipc_event(ipc::IpcEvent::now(ipc::kinds::CompactProjectionJson { "{}" }), slot);
    EXPECT_TRUE(listener->calls().empty());
    EXPECT_EQ(log->count("transcript projection transport rejected invalid Bus schema"), 1u);
    EXPECT_EQ(log->count("presentation status transport rejected invalid schema"), 1u);
    EXPECT_EQ(log->count("compact projection transport rejected invalid schema"), 1u);
}

TEST(EventForwarder, EngineEventsAndWarnings)
{
    auto listener = std::make_shared<RecordingTranscriptionListener>();
    TranscriptionListenerSlot slot;
    slot.set(listener);
    // The inner braces wrap the event in the engine wire type, the outer ones in the IPC kind.
    auto engine = [&](ipc::EngineEventWireVariant event) { forward_ipc_event(ipc::IpcEvent::now(ipc::kinds::Engine { { std::move(event) } }), slot); };
    engine(pipeline::events::SpeechStarted {});
    engine(pipeline::events::NoSpeech { "silence" });
    engine(pipeline::events::Warning { "stream_lagging", "behind" });
    engine(pipeline::events::SessionFinalised { "take-9", {} });
    engine(pipeline::events::SessionStats {});
    forward_ipc_event(ipc::IpcEvent::warning("capture_failed", "the microphone went away", std::chrono::system_clock::now()), slot);
    forward_ipc_event(ipc::IpcEvent::now(ipc::kinds::AudioLevel { 0.5f }), slot);

    // The expected error text is taken from user_terminal_error instead of being written out, so
    // the list stays right whether or not that function counts capture_failed as terminal.
    auto terminal = ipc::user_terminal_error(ipc::EngineEventWire { pipeline::events::Warning { "capture_failed", "the microphone went away" } });
    // Five engine events give three calls: the stream_lagging warning and the session statistics
    // add nothing.
    std::vector<std::string> expected { "vad:on", "no_speech:silence", "finalised:take-9" };
    if (terminal)
        expected.push_back("error:" + *terminal);
    // The audio level was sent last, so its entry also shows that the events before it did not
    // stop the forwarding.
    expected.push_back("level");
    EXPECT_EQ(listener->calls(), expected) << "a warning that is not user-terminal makes no call";
}

TEST(EventForwarder, LagReconcilesTheLifecycleFromTheControllersState)
{
    auto log = palavo::testing::log_capture("debug");
    Forwarding f;
    // No state change is among the events, so a "started" call can only come from this state.
    f.state = controller::State::REC_TOGGLE;
    std::vector<ipc::IpcEvent> events;
    // Of 300 events 44 are skipped, which leaves 256. That is the number of "level" calls expected
    // at the end, so a new ipc_event_capacity needs a new skipped count below, and a list that is
    // still longer than the capacity.
    for (int i = 0; i < 300; ++i)
        events.push_back(ipc::IpcEvent::now(ipc::kinds::AudioLevel { float(i) }));
    f.run(std::move(events));
    auto lines = log->lines_containing("hotkey event forwarder lagged; reconciling listener lifecycle");
    // The 44 lost events must be reported together in one line, not one line each.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("skipped=44"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("authoritative_state=rec_toggle"), std::string::npos) << lines[0];
    auto calls = f.listener->calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "started") << "the lifecycle is re-stated before the next event";
    EXPECT_EQ(f.listener->count("level"), std::size_t(ipc::ipc_event_capacity));
}

TEST(EventForwarder, ClosedBroadcastFreesTheGateAndStops)
{
    Forwarding f;
    CAPTURE_OWNER.store(true);
    // With no events at all, the freed gate and the "stopped" call can only come from the close.
    f.run({});
    EXPECT_FALSE(CAPTURE_OWNER.load());
    EXPECT_EQ(f.listener->calls(), (std::vector<std::string> { "stopped" }));
}

// The slot is looked up for each event, so a replacement takes effect at once. The second listener
// gets no "started" to catch up with the take already running, and the first hears nothing more.
TEST(EventForwarder, AReplacedListenerGetsTheNextEvent)
{
    auto first = std::make_shared<RecordingTranscriptionListener>();
    auto second = std::make_shared<RecordingTranscriptionListener>();
    TranscriptionListenerSlot slot;
    slot.set(first);
    forward_ipc_event(state_change("idle", "rec_toggle"), slot);
    slot.set(second);
    forward_ipc_event(ipc::IpcEvent::now(ipc::kinds::AudioLevel { 0.1f }), slot);
    EXPECT_EQ(first->calls(), (std::vector<std::string> { "started" }));
    EXPECT_EQ(second->calls(), (std::vector<std::string> { "level" }));
}

} // namespace
} // namespace palavo::bridge
