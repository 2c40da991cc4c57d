/*
 * Fixes the JSON text of the ledger records and the wording of the errors their readers give.
 * Small tests compare `to_json` output with literals and feed `from_json` good and bad text. The
 * larger ones share `golden_records()`, which pairs a record's written text with a function that
 * reads a text back and compares it with the original. One test joins those texts and compares
 * them with a golden file, and another edits them and checks the exact refusal. A change to a key,
 * its position, a number format or an error message therefore shows up as a failed comparison.
 */
#include <palavo/acoustic_ledger/json.h>
#include <palavo/acoustic_ledger/json_value.h>
#include <palavo/acoustic_ledger/recovery_diagnostics_json.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include <palavo/testing/build_paths.h>
#include <palavo/testing/testing.h>

namespace palavo::ledger {
namespace {

// These constants feed the literals below, `golden_records()` and the golden file, so a new number
// here has to be carried into those texts as well. The range 100 to 200 also encloses the slot
// range 100 to 150 used further down.
OccurrenceIdentity const occurrence { "take-1", 2, 100, 200 };
ObservationIdentity const observation { ObservationProducer::CloudLive, 7, 1, occurrence };
// The written form of `occurrence`, spliced into longer expected strings. It is typed out by hand
// and not produced by `to_json`, which keeps the comparisons independent of the writer, so it must
// follow a change to that constant.
constexpr char occurrence_json[] = R"({"session":"take-1","capture_epoch":2,"sample_start":100,"sample_end":200})";

// Compares text and not parsed values, so key order, spacing and number format count as much as
// the content.
TEST(LedgerJson, WritesKeysInDeclaredOrder)
{
    EXPECT_EQ(to_json(occurrence), occurrence_json);
    EXPECT_EQ(to_json(observation),
        std::string(R"({"producer":"CloudLive","request":7,"generation":1,"occurrence":)") + occurrence_json + "}");

    // `WordSlot::of` takes the producer from the observation and leaves the slot unwitnessed,
    // without confidence and not rewritten. The beginning and the end are checked separately
    // because the nested observation, already covered above, lies between them.
    auto const slot = WordSlot::of(observation, 100, 150, "dzień");
    auto const slot_json = to_json(slot);
    EXPECT_TRUE(slot_json.starts_with(R"({"sample_start":100,"sample_end":150,"text":"dzień","producer":"CloudLive","observation":)"));
    EXPECT_TRUE(slot_json.ends_with(R"(,"witness":"Unwitnessed","confidence":null,"surface_rewritten":false})")) << slot_json;

    // A variant that carries data becomes an object with one key, the variant's name, whose value
    // holds the fields.
    EXPECT_EQ(to_json(SlotWitness { SlotWitness::Contested { "dzien", occurrence } }),
        std::string(R"({"Contested":{"witness_label":"dzien","range":)") + occurrence_json + "}}");
    // This refusal carries data, so it takes the object form. Its silence value is written in
    // snake case as `below_floor`, unlike the variant name around it, and the missing distance
    // stays as an explicit null.
    EXPECT_EQ(to_json(RefuseReason::no_speech_near_span(SilenceUnderSpan::BelowFloor, std::nullopt)),
        R"({"NoSpeechNearSpan":{"silence":"below_floor","distance_ms":null}})");
    // Without data the same type is a bare JSON string, so a reader of refusals has to accept both
    // shapes.
    EXPECT_EQ(to_json(RefuseReason(RefuseReasonCode::ClockLie)), R"("ClockLie")");
    EXPECT_EQ(to_json(MutationReceipt { MutationReceipt::Correct { occurrence, ObservationProducer::Apple, ObservationProducer::Whisper } }),
        std::string(R"({"Correct":{"occurrence":)") + occurrence_json + R"(,"from":"Apple","to":"Whisper"}})");
    EXPECT_EQ(to_json(MutationReceipt { MutationReceipt::KeepVisibleUnanchored { occurrence, "x", NoAuthorityReason::ZeroWidth } }),
        std::string(R"({"KeepVisibleUnanchored":{"occurrence":)") + occurrence_json + R"(,"label":"x","reason":"ZeroWidth"}})");

    AcousticEvidence evidence;
    evidence.occurrence = occurrence;
    // JSON has no number for infinity, so this value is expected as null in the text below.
    evidence.mean_rms_dbfs = -std::numeric_limits<double>::infinity();
    evidence.vad_open_sample = 100;
    evidence.evidence_calibration_version = "v3@16000hz";
    // Untouched doubles appear as 0.0, with the decimal kept, while the unset closing sample
    // appears as null. Null in this record therefore covers two cases: an absent option and a
    // value that is not finite.
    EXPECT_EQ(to_json(evidence),
        std::string(R"({"occurrence":)") + occurrence_json
            + R"(,"duration_ms":0.0,"energy_integral":0.0,"mean_rms_dbfs":null,"peak_dbfs":0.0,"vad_open_sample":100,"vad_close_sample":null,"evidence_calibration_version":"v3@16000hz"})");
    EXPECT_EQ(to_json(EnergyCalibration { "v3", 0.5, 160 }), R"({"version":"v3","min_energy_integral":0.5,"min_valley_samples":160})");
}

// Round trips check writer and reader together and do not depend on the layout of the text, which
// the test above fixes.
TEST(LedgerJson, ReadsWhatItWrites)
{
    WordSlot slot;
    slot.sample_start = 1;
    slot.sample_end = 2;
    slot.text = "ż";
    // Differs from the `CloudLive` producer inside the observation, so the comparison fails if the
    // reader fills one from the other.
    slot.producer = ObservationProducer::ManualHuman;
    slot.observation = observation;
    slot.witness = SlotWitness { SlotWitness::Absent { occurrence } };
    // The negative value shows that the sign of `milli_value` survives the trip.
    slot.confidence = WordConfidence { WordConfidenceSource::WhisperTokenLogprob, -734, 3 };
    slot.surface_rewritten = true;
    // The pretty style is used here so that the reader also meets white space between tokens.
    EXPECT_EQ(from_json<WordSlot>(to_json(slot, JsonStyle::pretty)), slot);

    // The two refusals cover both shapes of a reason: one with silence and distance, read from an
    // object, and one that is a code alone, read from a string.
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
    // A text without the two capture keys must give unset options and not an error.
    EXPECT_EQ(from_json<ManualDocumentRevisionReceipt>(revision_json), revision);
    // With both options set the keys are written again, so the second trip covers reading them.
    revision.capture_epoch = 3;
    revision.capture_receipt_id = "manual-capture-x";
    EXPECT_EQ(from_json<ManualDocumentRevisionReceipt>(to_json(revision)), revision);
}

// Two kinds of leniency are fixed here: a record may come as an array of its values in field
// order, and an object may hold keys the record does not know. The second does not hold for all
// records, as `RefusalTexts` expects `SlotTarget` to refuse an extra key.
TEST(LedgerJson, ReaderAcceptsArraysAndUnknownKeys)
{
    EXPECT_EQ(from_json<OccurrenceIdentity>(R"(["take-1",2,100,200])"), occurrence);
    // The forms may be mixed: the outer record is an object with an unknown key, while the
    // occurrence inside it is an array.
    EXPECT_EQ(from_json<ObservationIdentity>(R"({"extra":true,"producer":"CloudLive","request":7,"generation":1,"occurrence":["take-1",2,100,200]})"),
        observation);
    EXPECT_EQ(from_json<WordConfidence>(R"(["vendor_word_probability",900,1])"),
        (WordConfidence { WordConfidenceSource::VendorWordProbability, 900, 1 }));
}

TEST(LedgerJson, ReaderRefusesBadInput)
{
    // Pairs an expected message with a read that has already been made. `Result<void>` keeps just
    // success or error, so reads of different record types fit in one array.
    struct Case {
        std::string message;
        Result<void> read;
    };
    // Drops the value of a successful read and passes the error on unchanged, which turns the
    // different `Result` types into one.
    auto as_void = [](auto result) -> Result<void> {
        if (!result)
            return std::unexpected(result.error());
        return {};
    };
    // Strings are not converted to numbers, so `"1"` is refused for an integer field, while a
    // negative integer is refused by range and not by type. In the array form the number of
    // elements is checked against the fields: `["a",1,0]` has three where four are expected. The
    // last entry breaks off after a key, and that syntax error is reported as plain `invalid
    // JSON`.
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
        // The check has to end the test on a successful read, because the next line asks for an
        // error that such a result does not hold.
        ASSERT_FALSE(c.read) << c.message;
        // Compares the root cause, without the field names that `to_string()` puts in front of a
        // nested error in `RefusalTexts`.
        EXPECT_EQ(c.read.error().root_cause(), c.message);
    }
}


// ---- The written forms and the refusals, fixed ----

struct GoldenRecord {
    // Starts the record's line in the golden file and is the key by which `RefusalTexts` looks the
    // record up. Names may repeat; the lookup takes the first entry.
    std::string name;
    // The compact JSON text, written once when the entry is made. `RefusalTexts` edits it, so the
    // search strings there must match it exactly, without spaces between tokens.
    std::string text;
    // Reads a text back: the error, or "" when it reads back equal.
    std::function<std::string(std::string_view)> read;
};

// A record read back by `reader`: its `from_value` unless it has a reader of its own.
template<typename T>
GoldenRecord golden_record(std::string name, T const& record, Result<T> (*reader)(json::Json const&) = &json::from_value<T>)
{
    // The text is dumped at once, while the lambda keeps its own copies of the record and the
    // reader pointer, so the entry stays usable after the locals of `golden_records()` are gone.
    return { std::move(name), json::dump(json::to_value(record), JsonStyle::compact), [record, reader](std::string_view text) -> std::string {
                // Parsing and reading fail separately: a text that is not well formed returns
                // here, before the record's reader sees it.
                auto value = json::parse_strict(text);
                if (!value)
                    return value.error().to_string();
                auto read = reader(*value);
                if (!read)
                    return read.error().to_string();
                // A text can be readable and still hold other values. That outcome has its own
                // string, which `RefusalTexts` expects for edits that are accepted but change the
                // record.
                return *read == record ? "" : "read back different";
            } };
}

// Builds the records that both golden tests work from. Filled records are joined by default or
// sparse ones, which fix how absent options and empty lists look. The order of the returned list
// is part of the contract, as it is the line order of the golden file.
std::vector<GoldenRecord> golden_records()
{
    WordConfidence const confidence { WordConfidenceSource::AppleSegmentConfidence, -12, 2 };
    SlotTarget const target { observation, 100, 150 };
    // The text holds a letter outside ASCII and double quotes, so the writer has to escape the
    // quotes and the reader has to restore them.
    WordSlot slot { 100, 150, "dzie\u0144 \"x\"", ObservationProducer::Whisper, observation,
        SlotWitness { SlotWitness::Contested { "dzien", occurrence } }, confidence, true };
    // The two spellings differ, so an exchange of original text and surface would show. The window
    // at the end is written as the pair `[90,160]`.
    SourceWord pin { 3, 100, 150, "Dzien", "dzień", confidence, true, SampleWindow { 90, 160 } };
    // Sets the range and the surface alone and leaves the rest at its defaults, so that
    // `hypothesis.pins` holds a full and a sparse entry.
    SourceWord bare_pin;
    bare_pin.sample_start = 1;
    bare_pin.sample_end = 2;
    bare_pin.surface = "a";
    WordHypothesis hypothesis;
    // Written as a nested object with the keys `request_id` and `range`. An error inside the range
    // gathers both names, as in `producer_request: range: session:`.
    hypothesis.producer_request = TailRequestIdentity { 9, { "take-1", 2, 0, 400 } };
    hypothesis.observation = observation;
    hypothesis.pins = { pin, bare_pin };
    hypothesis.targets = { target };
    hypothesis.decode = SampleWindow { 0, 400 };
    hypothesis.original_text = "Dzien";
    hypothesis.surface = "dzień";
    hypothesis.backend = "whisper-small";
    hypothesis.finality = "final";
    hypothesis.complete = true;
    // The largest unsigned 32-bit value. `RefusalTexts` raises it by one to 4294967296 and expects
    // a range error.
    hypothesis.q = 4294967295u;
    // The first number is the largest unsigned 64-bit value. A path through double would round it
    // to 18446744073709551616, so the golden text shows that such integers are written exactly.
    WordTrial trial { 18446744073709551615ull, occurrence, { target }, { occurrence }, 7, true };
    WordTrialReceipt trial_receipt { trial, "no-fresh-decode" };
    WordChoiceReceipt choice;
    choice.observation = observation;
    choice.targets = { target };
    choice.source_ranges = { occurrence };
    choice.candidate = hypothesis;
    // The second hypothesis is a default one, so the list also holds an entry with nothing filled
    // in.
    choice.support = { hypothesis, WordHypothesis {} };
    choice.selected_label = "dzień";
    choice.reason = "support";
    choice.accepted = true;
    // Reuses the receipt built above as a nested record, which is why the refusal for its reason
    // starts with `trial: reason:`.
    WordFinality finality { { target }, hypothesis, true, trial_receipt };
    // The value given as `-2147483647 - 1` is the lowest signed 32-bit integer. The literal
    // 2147483648 does not fit a 32-bit int, so the value is formed from two operands that do.
    UncertainSpan span { occurrence, 100, 150, 3, 9, ObservationProducer::CloudLive, WordConfidenceSource::VendorWordProbability,
        -2147483647 - 1, true };
    ManualDocumentRevisionReceipt revision { "user-edit-s-1-2-0", "user-edit", "s", 1, 2, { occurrence }, { "seal-a", "seal-b" },
        "tekst", 3, "manual-capture-x" };
    // Same identity as the full revision, but with empty lists, empty text and both capture
    // options unset, so the two lines of the golden file show what the options add.
    ManualDocumentRevisionReceipt bare_revision { "user-edit-s-1-2-0", "user-edit", "s", 1, 2, {}, {}, "", {}, {} };
    // The quotes in the first reason need escapes in the text, which the array form in
    // `RefusalTexts` spells out by hand.
    RecoveryPinDiagnostic const recovery_pin { observation, 100, 150, true, false, DecodeWindow { 90, 160 }, { "a \"quoted\" reason", "b" } };
    RecoveryAlternativeDiagnostic const alternative { observation, "protected_source", DecodeWindow { 0, 400 }, 18446744073709551615ull,
        { recovery_pin, RecoveryPinDiagnostic {} } };
    RecoveryDiagnostic const recovery { occurrence, true, false, { recovery_pin }, { alternative, RecoveryAlternativeDiagnostic {} } };
    // The diagnostics nest four levels: coverage holds recoveries, a recovery holds pins and
    // alternatives, and an alternative holds pins again. An error inside gathers the field names
    // on the way, as in `sources: sample_end:`.
    CoverageDiagnostics const coverage { "take-1", 2, { occurrence, occurrence }, { recovery, RecoveryDiagnostic {} } };
    // For a repeated name the filled record has to come first, because the lookup in
    // `RefusalTexts` stops there and its edits search for the filled values.
    return {
        golden_record("OccurrenceIdentity", occurrence),
        golden_record("ObservationIdentity", observation),
        golden_record("WordConfidence", confidence),
        golden_record("SlotTarget", target),
        golden_record("WordSlot", slot),
        golden_record("SourceWord", pin),
        golden_record("SourceWord", bare_pin),
        golden_record("WordHypothesis", hypothesis),
        golden_record("WordHypothesis", WordHypothesis {}),
        golden_record("WordTrial", trial),
        golden_record("WordTrialReceipt", trial_receipt),
        golden_record("WordChoiceReceipt", choice),
        golden_record("WordFinality", finality),
        golden_record("WordFinality", WordFinality {}),
        golden_record("UncertainSpan", span),
        golden_record("ManualDocumentRevisionReceipt", revision),
        golden_record("ManualDocumentRevisionReceipt", bare_revision),
        golden_record("RecoveryPinDiagnostic", recovery_pin, json::recovery_pin_diagnostic_from),
        golden_record("RecoveryPinDiagnostic", RecoveryPinDiagnostic {}, json::recovery_pin_diagnostic_from),
        golden_record("RecoveryAlternativeDiagnostic", alternative, json::recovery_alternative_diagnostic_from),
        golden_record("RecoveryDiagnostic", recovery, json::recovery_diagnostic_from),
        golden_record("CoverageDiagnostics", coverage, json::coverage_diagnostics_from),
        golden_record("CoverageDiagnostics", CoverageDiagnostics {}, json::coverage_diagnostics_from),
    };
}

// Joins one line per record, made of name, space and compact text, and compares the whole with the
// file. A record that is added, moved or changed needs the same change in the golden file.
TEST(LedgerJson, TheWrittenFormsAreTheGoldenFile)
{
    std::string written;
    for (auto const& record : golden_records()) {
        written += record.name + " " + record.text + "\n";
        // The unedited text must read back equal, so the forms fixed by the file are also shown to
        // be readable.
        EXPECT_EQ(record.read(record.text), "") << record.name;
    }
    // Written here, read by the decision trail.
    AcousticEvidence evidence;
    evidence.occurrence = occurrence;
    evidence.duration_ms = 1000.5;
    // This infinity and the NaN below have no JSON number, so their lines fix what the writer puts
    // in their place. The tiny peak fixes how a double with a negative exponent is spelled.
    evidence.energy_integral = std::numeric_limits<double>::infinity();
    evidence.mean_rms_dbfs = -41.25;
    evidence.peak_dbfs = 1e-7;
    // Here the closing sample is set and the opening one is not, the reverse of the evidence in
    // the first test.
    evidence.vad_close_sample = 190;
    evidence.evidence_calibration_version = "v3@16000hz";
    written += "AcousticEvidence " + to_json(evidence) + "\n";
    written += "EnergyCalibration " + to_json(EnergyCalibration { "v3", std::nan(""), 160 }) + "\n";
    auto const golden = palavo::testing::read_file(std::filesystem::path(PALAVO_TEST_SOURCE_DIR) / "tests" / "golden" / "ledger_records.txt");
    // Stops on an empty text, so that a golden file without content is not reported as a
    // difference in the written forms.
    ASSERT_FALSE(golden.empty());
    // Compares one single string, so the line feed after the last record counts too.
    EXPECT_EQ(written, golden);
}

// What each kind of field refuses, word for word, the text edited from a written record.
TEST(LedgerJson, RefusalTexts)
{
    // Must stay alive and unchanged for the whole test, as `find` hands out iterators into it.
    auto const records = golden_records();
    auto find = [&](std::string_view name) { return std::ranges::find(records, name, &GoldenRecord::name); };
    // Makes a bad text by a small change to a valid one, so that the refusal can be traced to that
    // change. The name must be in the list, since the iterator is used directly, and `from` must
    // be spelled as the compact writer spells it.
    auto edited = [&](std::string_view name, std::string_view from, std::string_view to) {
        return palavo::testing::replaced(find(name)->text, from, to);
    };
    struct Case {
        std::string_view record;
        // Owns its characters, because the edited texts are temporaries. The other two members can
        // be views, as they point at string literals.
        std::string text;
        // The full error, with the names of enclosing fields in front. Empty means that the text
        // is accepted and equals the record; `read back different` means that it is accepted with
        // other values.
        std::string_view error;
    };
    // Edits such as `"pins":{},"x":[` replace a value and move the old array under an unknown key,
    // which keeps the text well formed. Records differ in strictness: `SlotTarget` refuses an
    // extra key, while `RecoveryPinDiagnostic` accepts one. A revision array of eight elements is
    // accepted, as the two trailing options may be missing, but seven are refused. For a bad
    // integer the ledger records name the field inside the message alone, whereas the recovery
    // readers also put it in front.
    Case const cases[] = {
        { "OccurrenceIdentity", R"({"session":1,"capture_epoch":2,"sample_start":100,"sample_end":200})",
            "session: invalid type: integer, expected a string" },
        { "OccurrenceIdentity", R"({"session":"a","capture_epoch":2.5,"sample_start":100,"sample_end":200})",
            "invalid type: floating point, expected u64 for `capture_epoch`" },
        { "OccurrenceIdentity", R"(["a",2,100])", "invalid length 3, expected struct OccurrenceIdentity with 4 elements" },
        { "ObservationIdentity", edited("ObservationIdentity", R"("producer":"CloudLive")", R"("producer":"Siri")"),
            "producer: unknown variant `Siri`, expected one of `Apple`, `CloudLive`, `AppleDictation`, `Whisper`, `Lexicon`, `Formatter`, `ManualHuman`" },
        { "ObservationIdentity", edited("ObservationIdentity", R"("sample_end":200)", R"("sample_end":"200")"),
            "occurrence: invalid type: string, expected u64 for `sample_end`" },
        { "ObservationIdentity", edited("ObservationIdentity", R"("occurrence":{)", R"("occurrence":7,"x":{)"),
            "occurrence: invalid type: integer, expected struct OccurrenceIdentity" },
        { "WordConfidence", R"({"source":"apple_segment_confidence","milli_value":2147483648,"token_count":2})",
            "invalid value: integer `2147483648` out of range for `milli_value`" },
        { "WordConfidence", R"({"source":"apple_segment_confidence","milli_value":1,"token_count":"2"})",
            "invalid type: string, expected u16 for `token_count`" },
        { "WordConfidence", R"({"source":"guess","milli_value":1,"token_count":2})",
            "source: unknown variant `guess`, expected one of `whisper_token_logprob`, `apple_segment_confidence`, `vendor_word_probability`" },
        { "SlotTarget", edited("SlotTarget", R"("sample_start":100,"sample_end":150})", R"("sample_start":100,"sample_end":150,"extra":1})"),
            "unknown field `extra`, expected one of `observation`, `sample_start`, `sample_end`" },
        { "WordSlot", edited("WordSlot", R"("surface_rewritten":true)", R"("surface_rewritten":1)"),
            "surface_rewritten: invalid type: integer, expected a boolean" },
        { "WordSlot", edited("WordSlot", R"("confidence":{)", R"("confidence":[1],"x":{)"),
            "confidence: invalid length 1, expected struct WordConfidence with 3 elements" },
        { "WordSlot", edited("WordSlot", R"("witness":{"Contested")", R"("witness":{"Doubted")"),
            "witness: unknown variant `Doubted`, expected one of `Unwitnessed`, `Confirmed`, `Contested`, `Absent`" },
        { "SourceWord", edited("SourceWord", R"("lexical_position":3)", R"("lexical_position":-3)"),
            "invalid value: integer `-3` out of range for `lexical_position`" },
        { "SourceWord", edited("SourceWord", R"("decode":[90,160])", R"("decode":[90])"),
            "decode: invalid type: sequence, expected a tuple of size 2" },
        { "SourceWord", edited("SourceWord", R"("decode":[90,160])", R"("decode":[90,"160"])"),
            "decode: invalid type: string, expected u64 for `decode`" },
        { "SourceWord", edited("SourceWord", R"("original_text":"Dzien")", R"("original_text":false)"),
            "original_text: invalid type: boolean, expected a string" },
        { "WordHypothesis", edited("WordHypothesis", R"("pins":[)", R"("pins":{},"x":[)"),
            "pins: invalid type: map, expected a sequence" },
        { "WordHypothesis", edited("WordHypothesis", R"("targets":[)", R"("targets":[7,)"),
            "targets: invalid type: integer, expected struct SlotTarget" },
        { "WordHypothesis", edited("WordHypothesis", R"("q":4294967295)", R"("q":4294967296)"),
            "invalid value: integer `4294967296` out of range for `q`" },
        { "WordHypothesis", edited("WordHypothesis", R"("request_id":9)", R"("request_id":"9")"),
            "producer_request: invalid type: string, expected u64 for `request_id`" },
        { "WordHypothesis", edited("WordHypothesis", R"("range":{"session":"take-1")", R"("range":{"session":7)"),
            "producer_request: range: session: invalid type: integer, expected a string" },
        { "WordHypothesis", edited("WordHypothesis", R"("backend":"whisper-small")", R"("backend":[])"),
            "backend: invalid type: sequence, expected a string" },
        { "WordTrial", edited("WordTrial", R"("source_ranges":[)", R"("source_ranges":{"a":1},"x":[)"),
            "source_ranges: invalid type: map, expected a sequence" },
        { "WordTrial", edited("WordTrial", R"("fresh_decode":true)", R"("fresh_decode":null)"),
            "fresh_decode: invalid type: null, expected a boolean" },
        { "WordTrialReceipt", edited("WordTrialReceipt", R"("reason":"no-fresh-decode")", R"("reason":1)"),
            "reason: invalid type: integer, expected a string" },
        { "WordTrialReceipt", edited("WordTrialReceipt", R"("q":7)", R"("q":-7)"),
            "trial: invalid value: integer `-7` out of range for `q`" },
        { "WordChoiceReceipt", edited("WordChoiceReceipt", R"("support":[)", R"("support":[[],)"),
            "support: invalid length 0, expected struct WordHypothesis with 13 elements" },
        { "WordChoiceReceipt", edited("WordChoiceReceipt", R"("lexical_resolved":false)", R"("lexical_resolved":"no")"),
            "lexical_resolved: invalid type: string, expected a boolean" },
        { "WordFinality", edited("WordFinality", R"("unresolved":true,"trial":{)", R"("unresolved":true,"trial":{"x":0,)"),
            "" },
        { "WordFinality", edited("WordFinality", R"("reason":"no-fresh-decode")", R"("reason":null)"),
            "trial: reason: invalid type: null, expected a string" },
        { "WordFinality", edited("WordFinality", R"("selected":{)", R"("selected":"x","y":{)"),
            "selected: invalid type: string, expected struct WordHypothesis" },
        { "UncertainSpan", edited("UncertainSpan", R"("utf16_end":9)", R"("utf16_end":-9)"),
            "invalid value: integer `-9` out of range for `utf16_end`" },
        { "UncertainSpan", edited("UncertainSpan", R"("source":"vendor_word_probability")", R"("source":1)"),
            "source: invalid type: integer, expected variant identifier" },
        { "ManualDocumentRevisionReceipt", R"(["r","p","s",1,2,[],[],"t"])", "read back different" },
        { "ManualDocumentRevisionReceipt", R"(["r","p","s",1,2,[],[]])",
            "invalid length 7, expected struct ManualDocumentRevisionReceipt with 10 elements" },
        { "ManualDocumentRevisionReceipt", edited("ManualDocumentRevisionReceipt", R"("capture_epoch":3)", R"("capture_epoch":"3")"),
            "invalid type: string, expected u64 for `capture_epoch`" },
        { "ManualDocumentRevisionReceipt", edited("ManualDocumentRevisionReceipt", R"("source_seal_receipts":["seal-a")", R"("source_seal_receipts":[1)"),
            "source_seal_receipts: invalid type: integer, expected a string" },
        { "ManualDocumentRevisionReceipt", edited("ManualDocumentRevisionReceipt", R"("rendered_text":"tekst",)", ""),
            "missing field `rendered_text`" },
        { "RecoveryPinDiagnostic", edited("RecoveryPinDiagnostic", R"("sample_start":100)", R"("sample_start":-1)"), "observation: occurrence: invalid value: integer `-1` out of range for `sample_start`" },
        { "RecoveryPinDiagnostic", edited("RecoveryPinDiagnostic", R"("sample_end":150)", R"("sample_end":"150")"), "sample_end: invalid type: string, expected integer for `sample_end`" },
        { "RecoveryPinDiagnostic", edited("RecoveryPinDiagnostic", R"("complete_word":true)", R"("complete_word":1)"), "complete_word: invalid type: integer, expected a boolean" },
        { "RecoveryPinDiagnostic", edited("RecoveryPinDiagnostic", R"("accepted_observation":false,)", ""), "missing field `accepted_observation`" },
        { "RecoveryPinDiagnostic", edited("RecoveryPinDiagnostic", R"("decode":[90,160])", R"("decode":[90])"), "decode: invalid type: sequence, expected a pair [start, end]" },
        { "RecoveryPinDiagnostic", edited("RecoveryPinDiagnostic", R"("decode":[90,160])", R"("decode":[90,"160"])"), "decode: invalid type: string, expected integer for `end`" },
        { "RecoveryPinDiagnostic", edited("RecoveryPinDiagnostic", R"("decode":[90,160])", R"("decode":["90",160])"), "decode: invalid type: string, expected integer for `start`" },
        { "RecoveryPinDiagnostic", edited("RecoveryPinDiagnostic", R"("decode":[90,160])", R"("decode":{"a":1})"), "decode: invalid type: map, expected a pair [start, end]" },
        { "RecoveryPinDiagnostic", edited("RecoveryPinDiagnostic", R"("refusal_reasons":[)", R"("refusal_reasons":[1,)"), "refusal_reasons: invalid type: integer, expected a string" },
        { "RecoveryPinDiagnostic", edited("RecoveryPinDiagnostic", R"("refusal_reasons":[)", R"("refusal_reasons":{},"x":[)"), "refusal_reasons: invalid type: map, expected a sequence" },
        { "RecoveryPinDiagnostic", edited("RecoveryPinDiagnostic", R"("producer":"CloudLive")", R"("producer":"Siri")"), "observation: producer: unknown variant `Siri`, expected one of `Apple`, `CloudLive`, `AppleDictation`, `Whisper`, `Lexicon`, `Formatter`, `ManualHuman`" },
        { "RecoveryPinDiagnostic", edited("RecoveryPinDiagnostic", R"("sample_end":150,)", R"("sample_end":150,"extra":1,)"), "" },
        { "RecoveryPinDiagnostic", R"([{"producer":"CloudLive","request":7,"generation":1,"occurrence":{"session":"take-1","capture_epoch":2,"sample_start":100,"sample_end":200}},100,150,true,false,[90,160],["a \"quoted\" reason","b"]])", "" },
        { "RecoveryPinDiagnostic", "7", "invalid type: integer, expected struct RecoveryPinDiagnostic" },
        { "RecoveryAlternativeDiagnostic", edited("RecoveryAlternativeDiagnostic", R"("reason":"protected_source")", R"("reason":null)"), "reason: invalid type: null, expected a string" },
        { "RecoveryAlternativeDiagnostic", edited("RecoveryAlternativeDiagnostic", R"("decision_ordinal":18446744073709551615)", R"("decision_ordinal":1.5)"), "decision_ordinal: invalid type: floating point, expected integer for `decision_ordinal`" },
        { "RecoveryAlternativeDiagnostic", edited("RecoveryAlternativeDiagnostic", R"("decision_ordinal":18446744073709551615)", R"("decision_ordinal":null)"), "read back different" },
        { "RecoveryAlternativeDiagnostic", edited("RecoveryAlternativeDiagnostic", R"("sources":[)", R"("sources":[7,)"), "sources: invalid type: integer, expected struct RecoveryPinDiagnostic" },
        { "RecoveryAlternativeDiagnostic", edited("RecoveryAlternativeDiagnostic", R"("sample_start":100,"sample_end":150)", R"("sample_start":100,"sample_end":true)"), "sources: sample_end: invalid type: boolean, expected integer for `sample_end`" },
        { "RecoveryDiagnostic", edited("RecoveryDiagnostic", R"("pending":false)", R"("pending":"no")"), "pending: invalid type: string, expected a boolean" },
        { "RecoveryDiagnostic", edited("RecoveryDiagnostic", R"("owner":{"session":"take-1")", R"("owner":{"session":1)"), "owner: session: invalid type: integer, expected a string" },
        { "RecoveryDiagnostic", edited("RecoveryDiagnostic", R"("rejected_pins":[)", R"("rejected_pins":[[],)"), "rejected_pins: invalid length 0, expected struct RecoveryPinDiagnostic with 7 elements" },
        { "RecoveryDiagnostic", edited("RecoveryDiagnostic", R"("retained_sources":[)", R"("retained_sources":[{"reason":"x"},)"), "retained_sources: missing field `observation`" },
        { "RecoveryDiagnostic", edited("RecoveryDiagnostic", R"("committed":true,)", ""), "missing field `committed`" },
        { "CoverageDiagnostics", edited("CoverageDiagnostics", R"("session_id":"take-1")", R"("session_id":[])"), "session_id: invalid type: sequence, expected a string" },
        { "CoverageDiagnostics", edited("CoverageDiagnostics", R"("capture_epoch":2)", R"("capture_epoch":-2)"), "capture_epoch: invalid value: integer `-2` out of range for `capture_epoch`" },
        { "CoverageDiagnostics", edited("CoverageDiagnostics", R"("missing_committed_speech":[)", R"("missing_committed_speech":[1,)"), "missing_committed_speech: invalid type: integer, expected struct OccurrenceIdentity" },
        { "CoverageDiagnostics", edited("CoverageDiagnostics", R"("text_recovery":[)", R"("text_recovery":[{"owner":7},)"), "text_recovery: owner: invalid type: integer, expected struct OccurrenceIdentity" },
        { "CoverageDiagnostics", edited("CoverageDiagnostics", R"("text_recovery":[)", R"("text_recovery":null,"x":[)"), "text_recovery: invalid type: null, expected a sequence" },
        { "CoverageDiagnostics", R"(["take-1",2,[],[],5])", "invalid length 5, expected struct CoverageDiagnostics with 4 elements" },
    };
    for (auto const& c : cases) {
        auto it = find(c.record);
        // Ends the test here if a case names no record, before the iterator is used to read.
        ASSERT_NE(it, records.end());
        // The reader compares with the record captured when the list was built, so an accepted
        // edit gives an empty string or `read back different` depending on whether it touched a
        // value.
        EXPECT_EQ(it->read(c.text), c.error) << c.text;
    }
}

} // namespace
} // namespace palavo::ledger

namespace palavo::ledger {
namespace {

// A reader that calls itself for each level could use up the stack on such input. A failed result
// is all that is required, with no particular message.
TEST(LedgerJson, DeepNestingIsAnErrorNotACrash)
{
    // Brackets are balanced, so the text is well formed and its depth of 200,000 is what sets it
    // apart.
    std::string const deep = std::string(200'000, '[') + std::string(200'000, ']');
    auto read = from_json<OccurrenceIdentity>(deep);
    ASSERT_FALSE(read);
    // Objects are tried as well as arrays, since a limit on depth has to hold for both. With three
    // levels in place of 100,000 the result would be `{"a":{"a":{"a":1}}}`.
    std::string const deep_objects = [] {
        std::string text;
        for (int i = 0; i < 100'000; ++i)
            text += R"({"a":)";
        // Gives the innermost key its value; without it the text would be refused for its syntax
        // and not for its depth.
        text += "1";
        text += std::string(100'000, '}');
        return text;
    }();
    EXPECT_FALSE(from_json<MutationReceipt>(deep_objects));
}

} // namespace
} // namespace palavo::ledger
