#include <palavo/acoustic_ledger/json.h>

#include <limits>

#include <gtest/gtest.h>

namespace palavo::ledger {
namespace {

OccurrenceIdentity const occurrence { "take-1", 2, 100, 200 };
ObservationIdentity const observation { ObservationProducer::CloudLive, 7, 1, occurrence };
constexpr char occurrence_json[] = R"({"session":"take-1","capture_epoch":2,"sample_start":100,"sample_end":200})";

TEST(LedgerJson, WritesKeysInDeclaredOrder)
{
    EXPECT_EQ(to_json(occurrence), occurrence_json);
    EXPECT_EQ(to_json(observation),
        std::string(R"({"producer":"CloudLive","request":7,"generation":1,"occurrence":)") + occurrence_json + "}");

    WordSlot slot;
    slot.sample_start = 100;
    slot.sample_end = 150;
    slot.text = "dzień";
    slot.producer = ObservationProducer::CloudLive;
    slot.observation = observation;
    auto const slot_json = to_json(slot);
    EXPECT_TRUE(slot_json.starts_with(R"({"sample_start":100,"sample_end":150,"text":"dzień","producer":"CloudLive","observation":)"));
    EXPECT_TRUE(slot_json.ends_with(R"(,"witness":"Unwitnessed","confidence":null,"surface_rewritten":false})")) << slot_json;

    EXPECT_EQ(to_json(SlotWitness { SlotWitness::Contested { "dzien", occurrence } }),
        std::string(R"({"Contested":{"witness_label":"dzien","range":)") + occurrence_json + "}}");
    EXPECT_EQ(to_json(RefuseReason::no_speech_near_span(SilenceUnderSpan::BelowFloor, std::nullopt)),
        R"({"NoSpeechNearSpan":{"silence":"below_floor","distance_ms":null}})");
    EXPECT_EQ(to_json(RefuseReason(RefuseReasonCode::ClockLie)), R"("ClockLie")");
    EXPECT_EQ(to_json(MutationReceipt { MutationReceipt::Correct { occurrence, ObservationProducer::Apple, ObservationProducer::Whisper } }),
        std::string(R"({"Correct":{"occurrence":)") + occurrence_json + R"(,"from":"Apple","to":"Whisper"}})");
    EXPECT_EQ(to_json(MutationReceipt { MutationReceipt::KeepVisibleUnanchored { occurrence, "x", NoAuthorityReason::ZeroWidth } }),
        std::string(R"({"KeepVisibleUnanchored":{"occurrence":)") + occurrence_json + R"(,"label":"x","reason":"ZeroWidth"}})");

    AcousticEvidence evidence;
    evidence.occurrence = occurrence;
    evidence.mean_rms_dbfs = -std::numeric_limits<double>::infinity();
    evidence.vad_open_sample = 100;
    evidence.evidence_calibration_version = "v3@16000hz";
    EXPECT_EQ(to_json(evidence),
        std::string(R"({"occurrence":)") + occurrence_json
            + R"(,"duration_ms":0.0,"energy_integral":0.0,"mean_rms_dbfs":null,"peak_dbfs":0.0,"vad_open_sample":100,"vad_close_sample":null,"evidence_calibration_version":"v3@16000hz"})");
    EXPECT_EQ(to_json(EnergyCalibration { "v3", 0.5, 160 }), R"({"version":"v3","min_energy_integral":0.5,"min_valley_samples":160})");
}

TEST(LedgerJson, ReadsWhatItWrites)
{
    WordSlot slot;
    slot.sample_start = 1;
    slot.sample_end = 2;
    slot.text = "ż";
    slot.producer = ObservationProducer::ManualHuman;
    slot.observation = observation;
    slot.witness = SlotWitness { SlotWitness::Absent { occurrence } };
    slot.confidence = WordConfidence { WordConfidenceSource::WhisperTokenLogprob, -734, 3 };
    slot.surface_rewritten = true;
    EXPECT_EQ(from_json<WordSlot>(to_json(slot, JsonStyle::pretty)), slot);

    MutationReceipt const receipts[] = {
        { MutationReceipt::Preserve { occurrence, ObservationProducer::Lexicon } },
        { MutationReceipt::Insert { occurrence } },
        { MutationReceipt::Refuse { occurrence, RefuseReason::no_speech_near_span(SilenceUnderSpan::DigitalZero, 40) } },
        { MutationReceipt::Refuse { occurrence, RefuseReasonCode::IdenticalRepeatWithoutOwnVoicedSegment } },
    };
    for (auto const& receipt : receipts)
        EXPECT_EQ(from_json<MutationReceipt>(to_json(receipt)), receipt) << to_json(receipt);

    ManualDocumentRevisionReceipt revision;
    revision.receipt_id = "user-edit-s-1-2-0";
    revision.provenance = "user-edit";
    revision.session_id = "s";
    revision.source_revision = 1;
    revision.revision = 2;
    revision.rendered_text = "tekst";
    auto const revision_json = to_json(revision);
    EXPECT_EQ(revision_json.find("capture_epoch"), std::string::npos); // absent options are left out
    EXPECT_EQ(from_json<ManualDocumentRevisionReceipt>(revision_json), revision);
    revision.capture_epoch = 3;
    revision.capture_receipt_id = "manual-capture-x";
    EXPECT_EQ(from_json<ManualDocumentRevisionReceipt>(to_json(revision)), revision);
}

TEST(LedgerJson, ReaderAcceptsArraysAndUnknownKeys)
{
    EXPECT_EQ(from_json<OccurrenceIdentity>(R"(["take-1",2,100,200])"), occurrence);
    EXPECT_EQ(from_json<ObservationIdentity>(R"({"extra":true,"producer":"CloudLive","request":7,"generation":1,"occurrence":["take-1",2,100,200]})"),
        observation);
    EXPECT_EQ(from_json<WordConfidence>(R"(["vendor_word_probability",900,1])"),
        (WordConfidence { WordConfidenceSource::VendorWordProbability, 900, 1 }));
}

TEST(LedgerJson, ReaderRefusesBadInput)
{
    struct Case {
        std::string message;
        Result<void> read;
    };
    auto as_void = [](auto result) -> Result<void> {
        if (!result)
            return std::unexpected(result.error());
        return {};
    };
    Case const cases[] = {
        { "duplicate field `session`",
            as_void(from_json<OccurrenceIdentity>(R"({"session":"a","session":"b","capture_epoch":1,"sample_start":0,"sample_end":1})")) },
        { "missing field `sample_end`", as_void(from_json<OccurrenceIdentity>(R"({"session":"a","capture_epoch":1,"sample_start":0})")) },
        { "invalid type: string, expected u64 for `capture_epoch`",
            as_void(from_json<OccurrenceIdentity>(R"({"session":"a","capture_epoch":"1","sample_start":0,"sample_end":1})")) },
        { "invalid length 3, expected struct OccurrenceIdentity with 4 elements", as_void(from_json<OccurrenceIdentity>(R"(["a",1,0])")) },
        { "invalid value: integer `-1` out of range for `sample_start`", as_void(from_json<OccurrenceIdentity>(R"(["a",1,-1,0])")) },
        { "unknown variant `Siri`, expected one of `Apple`, `CloudLive`, `AppleDictation`, `Whisper`, `Lexicon`, `Formatter`, `ManualHuman`",
            as_void(from_json<ObservationProducer>(R"("Siri")")) },
        { "invalid type: integer, expected struct WordSlot", as_void(from_json<WordSlot>("1")) },
        { "unknown variant `Maybe`, expected one of `Unwitnessed`, `Confirmed`, `Contested`, `Absent`",
            as_void(from_json<SlotWitness>(R"({"Maybe":{}})")) },
        { "invalid JSON", as_void(from_json<MutationReceipt>(R"({"Insert":)")) },
    };
    for (auto const& c : cases) {
        ASSERT_FALSE(c.read) << c.message;
        EXPECT_EQ(c.read.error().root_cause(), c.message);
    }
}

} // namespace
} // namespace palavo::ledger

namespace palavo::ledger {
namespace {

TEST(LedgerJson, DeepNestingIsAnErrorNotACrash)
{
    std::string const deep = std::string(200'000, '[') + std::string(200'000, ']');
    auto read = from_json<OccurrenceIdentity>(deep);
    ASSERT_FALSE(read);
    std::string const deep_objects = [] {
        std::string text;
        for (int i = 0; i < 100'000; ++i)
            text += R"({"a":)";
        text += "1";
        text += std::string(100'000, '}');
        return text;
    }();
    EXPECT_FALSE(from_json<MutationReceipt>(deep_objects));
}

} // namespace
} // namespace palavo::ledger
