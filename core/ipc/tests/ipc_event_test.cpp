/*
 * Checks how engine events become broadcast messages, from the in-process event to the JSON text a
 * receiver would see. An event first passes through EngineEventWire::try_from, which yields
 * nothing for kinds that have no wire form; the result is wrapped in an IpcEvent with a timestamp
 * and turned into JSON or sent over the channel. Times come from one fixed instant, so whole
 * strings can be compared. The last two tests run the same path through a live broadcast, where
 * the receiver has to subscribe before anything is sent.
 */
#include <palavo/ipc/ipc_event.h>

#include <gtest/gtest.h>

namespace palavo::ipc {
namespace {

using namespace std::chrono_literals;
using pipeline::EngineEvent;

// The half second matters: a formatter that dropped the fraction would fail the exact timestamp
// comparisons below.
SystemTime half_past_noon() { return from_unix_ms(1'704'196'800'500); } // 2024-01-02T12:00:00.500Z

// Moving a kind between the two lists changes what broadcast receivers can see. For kinds that
// pass, the wire name must equal the engine's own name.
TEST(EngineEventWire, OnlyBroadcastableKindsHaveAWireForm)
{
    std::vector<EngineEvent> internal {
        events::IntegrityReport {}, events::DirectTranscript {}, events::DirectTranscriptEnd {}, events::LedgerMutation {},
        events::LedgerSeal {}, events::SealCoverage {}, events::OccurrenceLabel {}, events::ContextMarker {},
        events::UnadmittedWords {}, events::PhraseDisposition {},
    };
    for (auto const& event : internal)
        EXPECT_FALSE(EngineEventWire::try_from(event)) << event.kind_name();

    std::vector<EngineEvent> broadcastable {
        events::SpeechStarted { 1, 2 }, events::SpeechEnded {}, events::Sideband {}, events::NoSpeech { "r" },
        events::Preview {}, events::Correction {}, events::UtteranceFinal {}, events::ReplaceRange {}, events::Annotation {},
        events::SessionFinalised {}, events::Dropped {}, events::SessionStats {}, events::Warning {},
    };
    for (auto const& event : broadcastable) {
        auto wire = EngineEventWire::try_from(event);
        ASSERT_TRUE(wire) << event.kind_name();
        EXPECT_EQ(wire->kind_name(), event.kind_name());
    }
    // Checks the payload as well as the kind: of { 1, 2 }, the second value must come back as the
    // sample.
    EXPECT_EQ(EngineEventWire::try_from(events::SpeechStarted { 1, 2 })->get_if<events::SpeechStarted>()->sample, 2u);
}

// Dropped converts to a separate wire struct, so it is fetched as wire::Dropped, and the
// enumerator SemanticGate becomes the text "semantic_gate".
TEST(EngineEventWire, DroppedCarriesItsKindAsText)
{
    auto wire = EngineEventWire::try_from(events::Dropped { pipeline::DropKind::SemanticGate, "uh", "gate" });
    ASSERT_TRUE(wire);
    EXPECT_EQ(*wire->get_if<wire::Dropped>(), (wire::Dropped { "semantic_gate", "uh", "gate" }));
}

TEST(IpcEvent, TimestampHasMillisecondsAndZ)
{
    auto event = IpcEvent::stamped(kinds::AudioLevel { 0.25f }, half_past_noon());
    EXPECT_EQ(event.timestamp, "2024-01-02T12:00:00.500Z");
    // 0.25 is exact in binary floating point, so the printed number is stable. The whole-string
    // comparison also fixes the member order, kind before timestamp.
    EXPECT_EQ(to_json(event), R"({"kind":{"AudioLevel":{"rms":0.25}},"timestamp":"2024-01-02T12:00:00.500Z"})");
}

TEST(IpcEvent, WarningSerialises)
{
    auto event = IpcEvent::warning("transcription_failed", "The transcript has no current terminal seal. x", half_past_noon());
    EXPECT_EQ(to_json(event),
        R"({"kind":{"Engine":{"Warning":{"code":"transcription_failed","message":"The transcript has no current terminal seal. x"}}},)"
        R"("timestamp":"2024-01-02T12:00:00.500Z"})");
}

TEST(IpcEvent, NestedPayloadsSerialiseEvenWithInvalidUtf8)
{
    events::UtteranceFinal final_event;
    // The bytes 0xFF and 0xFE can never occur in valid UTF-8.
    final_event.text = "ok \xff";
    final_event.segments.push_back({ "bad \xfe", 0.5f, 1.0f, std::nullopt });
    final_event.confidence_flags.push_back(pipeline::TranscriptionConfidenceFlag::UnverifiedStream);
    auto json = to_json(IpcEvent::stamped(kinds::Engine { *EngineEventWire::try_from(final_event) }, half_past_noon()));
    // The bad byte must come out as U+FFFD, whose UTF-8 form is EF BF BD. Those bytes sit in an
    // ordinary literal between the raw ones, because raw literals don't process escapes.
    EXPECT_NE(json.find(R"("segments":[{"text":"bad )" "\xEF\xBF\xBD" R"(","start_ts":0.5,"end_ts":1.0,"confidence":null}])"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("confidence_flags":["unverified_stream"])"), std::string::npos) << json;

    auto dropped = to_json(IpcEvent::stamped(
        kinds::Engine { *EngineEventWire::try_from(events::Dropped { pipeline::DropKind::OverlapEmpty, "t", "r" }) }, half_past_noon()));
    EXPECT_NE(dropped.find(R"({"Dropped":{"kind":"overlap_empty","text":"t","reason":"r"}})"), std::string::npos) << dropped;
}

TEST(IpcEvent, SessionFinalisedCarriesTheCoveredSpanAndUnmeasuredFiguresAsNull)
{
    events::SessionFinalised finalised;
    finalised.session_id = "take";
    // A reference, so the assignments below change the event that is serialised.
    auto& c = finalised.summary.conservation;
    c.first_covered_sample = 16000;
    c.last_covered_sample = 48000;
    c.transcript_seal_timestamp_ms = 1700000000123;
    c.energy_lookups_without_voiced_hop = 3;
    auto json = to_json(IpcEvent::stamped(kinds::Engine { *EngineEventWire::try_from(finalised) }, half_past_noon()));
    // The delivery timestamp was never set and must appear as null rather than be left out or
    // written as 0.
    EXPECT_NE(json.find(R"("first_covered_sample":16000,"last_covered_sample":48000,"transcript_seal_timestamp_ms":1700000000123,)"
                        R"("delivery_timestamp_ms":null,"energy_lookups_without_voiced_hop":3})"),
        std::string::npos)
        << json;
}

TEST(IpcBroadcastSink, ForwardsOnlyBroadcastableEvents)
{
    auto broadcast = make_ipc_broadcast();
    auto receiver = broadcast.subscribe();
    IpcBroadcastSink sink(broadcast, [] { return half_past_noon(); });
    EXPECT_EQ(sink.consultation_destinations(), 0u);
    EXPECT_FALSE(sink.wait_presentation_published("take", 1).get());

    // An event without a wire form is discarded by the sink, so the receiver finds the channel
    // empty, not closed or lagged.
    sink.on_event(events::LedgerSeal {});
    EXPECT_EQ(receiver.try_recv().status, Received<IpcEvent>::Status::empty);

    sink.on_event(events::Warning { "capture_level_low", "quiet" });
    sink.on_event(events::Warning { "transcription_failed", "no seal" });
    auto low = receiver.try_recv();
    ASSERT_TRUE(low.has_value());
    EXPECT_EQ(low.value->timestamp, "2024-01-02T12:00:00.500Z");
    // Refers into the received value, so low must stay alive while it is used.
    auto const& low_wire = low.value->get_if<kinds::Engine>()->event;
    EXPECT_FALSE(user_terminal_error(low_wire)); // a receipt: logged, not shown
    auto failed = receiver.try_recv();
    ASSERT_TRUE(failed.has_value());
    // For a warning that is shown, the text is the code, a colon and a space, then the message.
    EXPECT_EQ(user_terminal_error(failed.value->get_if<kinds::Engine>()->event), "transcription_failed: no seal");
}

TEST(IpcBroadcast, ReceiverThreeHundredBehindMissesFortyFour)
{
    auto broadcast = make_ipc_broadcast();
    auto receiver = broadcast.subscribe();
    // The channel keeps the newest 256 events, so 300 sends push out 0 to 43, which makes 300 -
    // 256 = 44 missed.
    for (int i = 0; i < 300; ++i)
        broadcast.send(IpcEvent::stamped(kinds::StateChanged { "idle", std::to_string(i) }, half_past_noon()));
    auto lag = receiver.try_recv();
    ASSERT_EQ(lag.status, Received<IpcEvent>::Status::lagged);
    EXPECT_EQ(lag.missed, 44u);
    // The lag report takes no event with it, so this second read gets the oldest one still held,
    // number 44.
    EXPECT_EQ(receiver.try_recv().value->get_if<kinds::StateChanged>()->current, "44");
}

} // namespace
} // namespace palavo::ipc
