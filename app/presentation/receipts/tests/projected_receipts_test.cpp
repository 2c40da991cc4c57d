/*
 * Fixes the JSON contract of the projected receipts from both sides: the exact text written and
 * the exact words of a refusal. Ledger receipts, hand-made here or taken from the shared fixtures,
 * go through `from`, then `to_json` or `to_value`, and most come back through `from_json` to be
 * compared with the projected value. The first tests take one record type at a time. The later
 * ones run over a list of RecordCase values, which hide the record type behind a name, its written
 * forms and a reader function. The same list feeds the golden file comparison and the table of
 * refusal texts, so changing one sample value there can touch several tests.
 */
#include <palavo/presentation/projected_receipts.h>
#include <palavo/presentation/projected_receipts_json.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include <palavo/testing/build_paths.h>
#include <palavo/testing/testing.h>

#include "json_checks.h"
#include "receipt_fixtures.h"

namespace palavo::presentation {
namespace {

using namespace palavo::presentation::testing;
using receipt_json::Json;

// Builds a ledger receipt with its optional fields unset and no uncovered ranges; tests add those
// themselves. The session and epoch are filled in although the expected JSON has neither, so a
// projection that started to write them would break the text comparisons.
ledger::SealCoverageReceipt coverage(ledger::SealCoverageStatus status, std::uint64_t speech, std::uint64_t covered)
{
    ledger::SealCoverageReceipt receipt;
    receipt.session_id = "take-1";
    receipt.capture_epoch = 2;
    receipt.status = status;
    receipt.speech_samples = speech;
    receipt.covered_samples = covered;
    // Unsigned subtraction: `covered` must not exceed `speech`, or the result wraps to a huge
    // count. With 400 and 300 it gives the 100 seen in the expected texts.
    receipt.max_uncovered_samples = speech - covered;
    receipt.incomplete_threshold_samples = 4800;
    receipt.speech_producer = "silero";
    receipt.availability = "observed";
    return receipt;
}

using Kind = ledger::SealCoverageStatus::Kind;
using Gap = ledger::AcousticEvidenceGap;

// ---- Seal coverage ----

TEST(ProjectedSealCoverage, StatusReasonAndRatio)
{
    struct Case {
        ledger::SealCoverageStatus status;
        std::uint64_t speech, covered;
        std::string_view json;
    };
    // The ratio is covered over speech: 300 / 400 = 0.75. With no speech there is nothing to
    // divide by and 1.0 is written, even when the status is incomplete. An unavailable coverage
    // writes its reason right after the status and has no ratio key at all, although 400 and 300
    // would allow one to be computed.
    Case const cases[] = {
        { { Kind::Complete, {} }, 400, 300,
            R"({"status":"complete","speech_samples":400,"covered_samples":300,"uncovered_speech_ranges":[],"max_uncovered_samples":100,"incomplete_threshold_samples":4800,"speech_producer":"silero","availability":"observed","coverage_ratio":0.75})" },
        { { Kind::Complete, {} }, 0, 0,
            R"({"status":"complete","speech_samples":0,"covered_samples":0,"uncovered_speech_ranges":[],"max_uncovered_samples":0,"incomplete_threshold_samples":4800,"speech_producer":"silero","availability":"observed","coverage_ratio":1.0})" },
        { { Kind::Incomplete, {} }, 0, 0,
            R"({"status":"incomplete","speech_samples":0,"covered_samples":0,"uncovered_speech_ranges":[],"max_uncovered_samples":0,"incomplete_threshold_samples":4800,"speech_producer":"silero","availability":"observed","coverage_ratio":1.0})" },
        { { Kind::Unavailable, Gap::IdentityMismatch }, 400, 300,
            R"({"status":"unavailable","unavailable_reason":"identity_mismatch","speech_samples":400,"covered_samples":300,"uncovered_speech_ranges":[],"max_uncovered_samples":100,"incomplete_threshold_samples":4800,"speech_producer":"silero","availability":"observed"})" },
        { { Kind::Unavailable, Gap::PartialObservation }, 0, 0,
            R"({"status":"unavailable","unavailable_reason":"partial_observation","speech_samples":0,"covered_samples":0,"uncovered_speech_ranges":[],"max_uncovered_samples":0,"incomplete_threshold_samples":4800,"speech_producer":"silero","availability":"observed"})" },
    };
    for (auto const& c : cases) {
        // The written text is checked before the round trip, so a writer and a reader that were
        // wrong in the same way would still be caught. The ASSERT leaves the test before `*back`
        // is read from a failed result.
        auto projected = ProjectedSealCoverageReceipt::from(coverage(c.status, c.speech, c.covered));
        EXPECT_EQ(projected.to_json(), c.json);
        auto back = ProjectedSealCoverageReceipt::from_json(projected.to_json());
        ASSERT_TRUE(back.has_value()) << back.error().to_string();
        EXPECT_EQ(*back, projected);
    }
}

TEST(ProjectedSealCoverage, RangesDropSessionAndEpochAndOptionalsAreWrittenWhenPresent)
{
    auto receipt = coverage({ Kind::Incomplete, {} }, 16000, 8000);
    // The first range names another session and epoch 9, the second the receipt's own session and
    // epoch. Both are kept and reduced to their start and end, so the projection neither filters
    // ranges by session nor rejects a foreign one.
    receipt.uncovered_speech_ranges = { { "other-session", 9, 100, 900 }, { "take-1", 2, 1000, 8200 } };
    receipt.sample_rate_hz = 16000;
    receipt.observed_samples = 48000;
    auto projected = ProjectedSealCoverageReceipt::from(receipt);
    EXPECT_EQ(projected.uncovered_speech_ranges, (std::vector<ProjectedSealCoverageRange> { { 100, 900 }, { 1000, 8200 } }));
    EXPECT_EQ(projected.uncovered_speech_ranges[0].to_json(), R"({"sample_start":100,"sample_end":900})");
    // Optional keys have fixed places: the sample rate follows the status, and the observed
    // samples come just before the ratio. `unavailable_reason` stays out because this coverage is
    // incomplete, not unavailable.
    EXPECT_EQ(keys_of(receipt_json::to_value(projected)),
        (std::vector<std::string> { "status", "sample_rate_hz", "speech_samples", "covered_samples", "uncovered_speech_ranges",
            "max_uncovered_samples", "incomplete_threshold_samples", "speech_producer", "availability", "observed_samples",
            "coverage_ratio" }));
    EXPECT_EQ(ProjectedSealCoverageReceipt::from_json(projected.to_json()).value(), projected);
    // The overload for an optional receipt passes emptiness through and does not invent a default
    // record.
    EXPECT_EQ(ProjectedSealCoverageReceipt::from(std::optional<ledger::SealCoverageReceipt> {}), std::nullopt);
}

TEST(ProjectedSealCoverage, ReaderDefaultsAndRefusals)
{
    // The keys stand in the reverse of the written order and the range carries an extra `session`
    // key, so this reader goes by name and skips keys it does not know. The six keys given are
    // enough; the rest take defaults.
    auto minimal = ProjectedSealCoverageReceipt::from_json(
        R"({"incomplete_threshold_samples":1,"max_uncovered_samples":0,"uncovered_speech_ranges":[{"sample_end":9,"sample_start":1,"session":"x"}],"covered_samples":0,"speech_samples":0,"status":"whatever"})");
    ASSERT_TRUE(minimal.has_value()) << minimal.error().to_string();
    EXPECT_EQ(minimal->status, "whatever"); // free text, not checked against the tokens
    EXPECT_EQ(minimal->speech_producer, "");
    EXPECT_EQ(minimal->availability, "");
    EXPECT_EQ(minimal->sample_rate_hz, std::nullopt);
    // The reader does not work out a missing ratio. Projecting a complete coverage with zero
    // speech samples writes 1.0, but a row without the key reads back with no ratio.
    EXPECT_EQ(minimal->coverage_ratio, std::nullopt);
    EXPECT_EQ(minimal->uncovered_speech_ranges, (std::vector<ProjectedSealCoverageRange> { { 1, 9 } }));

    auto const base = Json::parse(ProjectedSealCoverageReceipt::from(coverage({ Kind::Complete, {} }, 400, 300)).to_json());
    // Each case damages a fresh copy of `base`, so the cases do not build on each other.
    // 4294967296 is 2^32, one more than the 32-bit sample rate can hold. A null `speech_producer`
    // is refused although leaving the key out is accepted above. An error inside a range is
    // prefixed with the list name and index, then with the range's own type.
    Damage<Json> const cases[] = {
        { [](Json& j) { j.erase("uncovered_speech_ranges"); },
            "struct ProjectedSealCoverageReceipt: missing field `uncovered_speech_ranges`" },
        { [](Json& j) { j["sample_rate_hz"] = 4294967296ull; },
            "struct ProjectedSealCoverageReceipt: invalid value: integer `4294967296` out of range for `sample_rate_hz`" },
        { [](Json& j) { j["speech_samples"] = -1; },
            "struct ProjectedSealCoverageReceipt: invalid value: integer `-1` out of range for `speech_samples`" },
        { [](Json& j) { j["speech_producer"] = nullptr; },
            "struct ProjectedSealCoverageReceipt: invalid type: null, expected a string for `speech_producer`" },
        { [](Json& j) { j["uncovered_speech_ranges"] = Json::parse(R"([{"sample_start":1}])"); },
            "struct ProjectedSealCoverageReceipt: uncovered_speech_ranges[0]: struct ProjectedSealCoverageRange: missing field `sample_end`" },
        { [](Json& j) { j["uncovered_speech_ranges"] = Json::parse(R"([[1,2]])"); },
            "struct ProjectedSealCoverageReceipt: uncovered_speech_ranges[0]: invalid type: sequence, expected struct ProjectedSealCoverageRange" },
    };
    expect_damage_refusals(base, cases, &ProjectedSealCoverageReceipt::from_json);
}

// ---- Presentation and comparison ----

TEST(ProjectedPresentation, FlattensTheOccurrence)
{
    auto receipt = shaping(occurrence(160, 240, 3));
    // Two different session names show which one wins: the projected `session_id` is the shaping
    // receipt's own, while the epoch and sample range (3, 160, 240) come from the occurrence.
    receipt.session_id = "shaping-session";
    receipt.occurrence.session = "occurrence-session";
    auto projected = ProjectedPresentationReceipt::from(receipt);
    EXPECT_EQ(projected.to_json(),
        R"({"receipt_id":"light-plus-incremental-take-1-160-240-4-5-0","provenance":"light-plus","session_id":"shaping-session","source_revision":4,"revision":5,"capture_epoch":3,"sample_start":160,"sample_end":240,"source_seal_receipt":"seal-occurrence-take-1-3-160-240","sentence_break_before":true,"source_label":"hello palavo","left_context":"Earlier text.","left_context_sha256":")"
            + std::string(64, 'c') + R"(","shaped_text":"Hello Palavo"})");

    // A missing seal drops its key, but a false `sentence_break_before` is still written. That
    // leaves 13 of the 14 keys, and the size check would also notice a key added by accident.
    receipt.source_seal_receipt.reset();
    receipt.sentence_break_before = false;
    auto unsealed = receipt_json::to_value(ProjectedPresentationReceipt::from(receipt));
    EXPECT_FALSE(unsealed.contains("source_seal_receipt"));
    EXPECT_EQ(unsealed.at("sentence_break_before"), false);
    EXPECT_EQ(unsealed.size(), 13u);
}

// Unlike the coverage and comparison readers, this one refuses unknown keys. The message lists the
// accepted names in their declared order, so adding, renaming or moving a field changes this text
// and also the nested one in the acoustic refusals.
TEST(ProjectedPresentation, StrictReader)
{
    auto const projected = ProjectedPresentationReceipt::from(shaping(occurrence(160, 240, 3)));
    auto value = receipt_json::to_value(projected);
    value["added"] = 1;
    EXPECT_EQ(error_of(ProjectedPresentationReceipt::from_json(value.dump())),
        "struct ProjectedPresentationReceipt: unknown field `added`, expected one of `receipt_id`, `provenance`, `session_id`, "
        "`source_revision`, `revision`, `capture_epoch`, `sample_start`, `sample_end`, `source_seal_receipt`, "
        "`sentence_break_before`, `source_label`, `left_context`, `left_context_sha256`, `shaped_text`");

    // Two keys may be absent even for the strict reader: the sentence break then reads as false
    // and the seal as empty. This matches the writer, which leaves out the key of an empty seal.
    auto without_break = receipt_json::to_value(projected);
    without_break.erase("sentence_break_before");
    without_break.erase("source_seal_receipt");
    auto read = ProjectedPresentationReceipt::from_json(without_break.dump());
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_FALSE(read->sentence_break_before);
    EXPECT_EQ(read->source_seal_receipt, std::nullopt);

    auto without_label = receipt_json::to_value(projected);
    without_label.erase("shaped_text");
    EXPECT_EQ(error_of(ProjectedPresentationReceipt::from_json(without_label.dump())),
        "struct ProjectedPresentationReceipt: missing field `shaped_text`");
    // A fraction is refused, not rounded or cut to 5, so a damaged revision cannot turn silently
    // into a valid one.
    auto fractional = receipt_json::to_value(projected);
    fractional["revision"] = 5.5;
    EXPECT_EQ(error_of(ProjectedPresentationReceipt::from_json(fractional.dump())),
        "struct ProjectedPresentationReceipt: invalid type: floating point, expected u64 for `revision`");
}

TEST(ProjectedComparison, CopiesEveryFieldAndSkipsUnknownKeys)
{
    // The six values all differ, so swapping two fields of the same type in the projection, such
    // as the two hashes or the two counts, would show in the text.
    ledger::TranscriptComparisonReceipt receipt { "a1", 5, "hello", "f2", 6, "hello." };
    auto projected = ProjectedTranscriptComparisonReceipt::from(receipt);
    EXPECT_EQ(projected.to_json(),
        R"({"apple_sha256":"a1","apple_char_count":5,"apple_rendered_text":"hello","final_pass_sha256":"f2","final_pass_char_count":6,"final_pass_rendered_text":"hello."})");
    EXPECT_EQ(ProjectedTranscriptComparisonReceipt::from(std::optional<ledger::TranscriptComparisonReceipt> {}), std::nullopt);

    auto value = receipt_json::to_value(projected);
    // The unknown value is itself an object holding a list, so the reader has to skip a whole
    // nested value and not just one token. Tolerance ends there: a missing known key is still
    // refused below.
    value["extra"] = Json::parse(R"({"nested":[1,2]})");
    EXPECT_EQ(ProjectedTranscriptComparisonReceipt::from_json(value.dump()).value(), projected);
    value.erase("apple_char_count");
    EXPECT_EQ(error_of(ProjectedTranscriptComparisonReceipt::from_json(value.dump())),
        "struct ProjectedTranscriptComparisonReceipt: missing field `apple_char_count`");
}

// ---- Consultation ----

TEST(ProjectedConsultation, MembersKeepTheirOrder)
{
    ledger::ConsultationPresentationReceipt receipt;
    receipt.receipt_id = "max-group-take-1-1-0";
    receipt.consultation_id = "consult-1";
    receipt.turn_id = "turn-1";
    receipt.source_revision = 7;
    receipt.revision = 8;
    // The third member has epoch 2 while the others use the fixture's default of 1, which shows
    // that the epoch is taken from each member's occurrence and not once for the group.
    receipt.members = { { occurrence(0, 100), "one", "seal-a" }, { occurrence(100, 200), "two", "seal-b" },
        { occurrence(200, 300, 2), "three", "seal-c" } };
    receipt.rendered_text = "One, two, three.";
    auto projected = ProjectedConsultationPresentation::from(receipt);
    ASSERT_EQ(projected.members.size(), 3u);
    EXPECT_EQ(projected.members[2], (ProjectedConsultationMember { "take-1", 2, 200, 300, "three", "seal-c" }));
    EXPECT_EQ(projected.to_json(),
        R"({"receipt_id":"max-group-take-1-1-0","consultation_id":"consult-1","turn_id":"turn-1","source_revision":7,"revision":8,"members":[)"
        R"({"session_id":"take-1","capture_epoch":1,"sample_start":0,"sample_end":100,"source_label":"one","seal_receipt":"seal-a"},)"
        R"({"session_id":"take-1","capture_epoch":1,"sample_start":100,"sample_end":200,"source_label":"two","seal_receipt":"seal-b"},)"
        R"({"session_id":"take-1","capture_epoch":2,"sample_start":200,"sample_end":300,"source_label":"three","seal_receipt":"seal-c"}],)"
        R"("rendered_text":"One, two, three."})");
    // The vector overload projects one entry per receipt; two equal receipts stay two and are not
    // merged.
    EXPECT_EQ(ProjectedConsultationPresentation::from(std::vector { receipt, receipt }).size(), 2u);

    // An empty member list is written as `[]`, not left out. The key has to be there because the
    // reader refuses a record without it, as the next check shows.
    receipt.members.clear();
    EXPECT_EQ(receipt_json::to_value(ProjectedConsultationPresentation::from(receipt)).at("members").dump(), "[]");

    auto without_members = receipt_json::to_value(projected);
    without_members.erase("members");
    EXPECT_EQ(error_of(ProjectedConsultationPresentation::from_json(without_members.dump())),
        "struct ProjectedConsultationPresentation: missing field `members`");
    auto unsealed_member = receipt_json::to_value(projected);
    // Damages the second member, so the message must say `members[1]`: indexes in error paths
    // count from zero.
    unsealed_member["members"][1].erase("seal_receipt");
    EXPECT_EQ(error_of(ProjectedConsultationPresentation::from_json(unsealed_member.dump())),
        "struct ProjectedConsultationPresentation: members[1]: struct ProjectedConsultationMember: missing field `seal_receipt`");
}

// ---- Acoustic receipt ----

TEST(ProjectedAcoustic, ProjectsSerialSealAndCitations)
{
    auto const receipt = full_acoustic_receipt();
    EXPECT_EQ(receipt.word_finality.size(), 3u);
    EXPECT_EQ(receipt.session_id, "take-1");
    EXPECT_EQ(receipt.sample_start, 16000u);
    EXPECT_EQ(receipt.sample_end, 32000u);
    EXPECT_EQ(receipt.duration_ms, 1000u);
    // The literal must be a float. The projected level is held in single precision, and -41.2 as a
    // double is a slightly different number that would not compare equal.
    EXPECT_EQ(receipt.mean_rms_dbfs, -41.2f);
    EXPECT_EQ(receipt.vad_open_sample, 16008u);
    EXPECT_EQ(receipt.vad_close_sample, 31992u);
    ASSERT_TRUE(receipt.presentation_receipt.has_value());
    EXPECT_EQ(receipt.presentation_receipt->shaped_text, "Hello Palavo");

    auto const value = receipt_json::to_value(receipt);
    // With the seal, the shaping and the word finality all present, this is the full key list in
    // its written order. `word_finality` leads and `presentation_receipt` ends it; both are left
    // out when there is nothing to write, as the bare receipt in the next test shows.
    EXPECT_EQ(keys_of(value),
        (std::vector<std::string> { "word_finality", "acoustic_serial_version", "acoustic_serial", "session_id", "capture_epoch",
            "sample_start", "sample_end", "duration_ms", "energy_integral", "mean_rms_dbfs", "peak_dbfs", "vad_open_sample",
            "vad_close_sample", "evidence_calibration_version", "word_evidence_receipts", "layer_decision_receipts", "seal_receipt",
            "manual_edit_receipt", "presentation_receipt" }));
    // The levels are written as their float's shortest text, not the double's expansion.
    EXPECT_NE(receipt.to_json().find(R"("mean_rms_dbfs":-41.2,"peak_dbfs":-6.1,)"), std::string::npos);
    auto back = ProjectedAcousticReceipt::from_json(receipt.to_json());
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, receipt);
}

TEST(ProjectedAcoustic, UnsealedUnshapedOccurrence)
{
    // Without its own voice activity samples the receipt falls back to the bounds of the
    // occurrence, here 100 and 900. The null pointer stands for no seal.
    auto bare = serial(occurrence(100, 900));
    bare.vad_open_sample.reset();
    bare.vad_close_sample.reset();
    auto receipt = ProjectedAcousticReceipt::from(bare, nullptr, {});
    EXPECT_EQ(receipt.vad_open_sample, 100u);
    EXPECT_EQ(receipt.vad_close_sample, 900u);
    // Absence is written in two ways: `seal_receipt` and `manual_edit_receipt` stay as null, while
    // `word_finality` and `presentation_receipt` lose their keys. The 800 samples here and the
    // 16000 of the full receipt both give a `duration_ms` of 1000, so the duration is not worked
    // out from the sample range.
    EXPECT_EQ(receipt.to_json(),
        R"({"acoustic_serial_version":1,"acoustic_serial":")" + std::string(64, 'a')
            + R"(","session_id":"take-1","capture_epoch":1,"sample_start":100,"sample_end":900,"duration_ms":1000,"energy_integral":2.5,"mean_rms_dbfs":-41.2,"peak_dbfs":-6.1,"vad_open_sample":100,"vad_close_sample":900,"evidence_calibration_version":"v3@16000hz","word_evidence_receipts":[],"layer_decision_receipts":[],"seal_receipt":null,"manual_edit_receipt":null})");
    // A seal without finality entries is written as unsealed.
    ledger::LedgerSealReceipt empty_seal;
    EXPECT_FALSE(receipt_json::to_value(ProjectedAcousticReceipt::from(bare, &empty_seal, {})).contains("word_finality"));
}

TEST(ProjectedAcoustic, DurationAndLevels)
{
    struct Case {
        double duration;
        std::uint64_t whole;
    };
    // The fraction is cut off, so 12.9 gives 12 and 0.999 gives 0. Negative values and NaN give 0,
    // and values too large for 64 bits give the maximum. These need handling before the cast,
    // since converting an out-of-range double to an integer is undefined in C++. The last case is
    // 2^64 - 2048, the largest double below 2^64, which must convert exactly and not be capped.
    Case const cases[] = { { 12.9, 12 }, { -3.5, 0 }, { std::nan(""), 0 }, { -0.0, 0 }, { 0.999, 0 },
        { std::numeric_limits<double>::infinity(), std::numeric_limits<std::uint64_t>::max() }, { 1e30, std::numeric_limits<std::uint64_t>::max() },
        { 18446744073709549568.0, 18446744073709549568ull } };
    for (auto const& c : cases)
        EXPECT_EQ(whole_milliseconds(c.duration), c.whole) << c.duration;

    // JSON has no notation for infinity or NaN, so both levels are written as null. Reading cannot
    // tell them apart again: the peak started as NaN and comes back as negative infinity.
    auto quiet = serial(occurrence(0, 160));
    quiet.mean_rms_dbfs = -std::numeric_limits<double>::infinity();
    quiet.peak_dbfs = std::nan("");
    auto receipt = ProjectedAcousticReceipt::from(quiet, nullptr, {});
    auto value = receipt_json::to_value(receipt);
    EXPECT_TRUE(value.at("mean_rms_dbfs").is_null());
    EXPECT_TRUE(value.at("peak_dbfs").is_null());
    // Written as null, read back as silence: the bus never writes a row its readers refuse.
    auto back = ProjectedAcousticReceipt::from_json(value.dump());
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(back->mean_rms_dbfs, -std::numeric_limits<float>::infinity());
    EXPECT_EQ(back->peak_dbfs, -std::numeric_limits<float>::infinity());
}

TEST(ProjectedAcoustic, ReaderDefaultsAndRefusals)
{
    auto const base = receipt_json::to_value(full_acoustic_receipt());
    auto minimal = base;
    // These four keys may be missing. The null `manual_edit_receipt` of the full record is removed
    // too, so an absent key is accepted as well as a null one.
    for (auto key : { "word_finality", "seal_receipt", "manual_edit_receipt", "presentation_receipt" })
        minimal.erase(key);
    minimal["unknown"] = Json::parse(R"({"a":[1,{"b":null}]})");
    auto read = ProjectedAcousticReceipt::from_json(minimal.dump());
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_TRUE(read->word_finality.empty());
    EXPECT_EQ(read->seal_receipt, std::nullopt);
    EXPECT_EQ(read->presentation_receipt, std::nullopt);

    // The numbers sit just outside what the fields hold: 65536 is one past the 16-bit maximum, and
    // 1e39 lies beyond the largest float, about 3.4e38. The reader refuses a duration of 12.9
    // although the projection cuts such a value to 12: rounding belongs to the writing side. The
    // nested presentation receipt keeps its strictness about unknown keys even though the acoustic
    // record around it skips them.
    Damage<Json> const cases[] = {
        { [](Json& j) { j.erase("session_id"); }, "struct ProjectedAcousticReceipt: missing field `session_id`" },
        { [](Json& j) { j["acoustic_serial_version"] = 65536; },
            "struct ProjectedAcousticReceipt: invalid value: integer `65536` out of range for `acoustic_serial_version`" },
        { [](Json& j) { j["acoustic_serial_version"] = 1.5; },
            "struct ProjectedAcousticReceipt: invalid type: floating point, expected u16 for `acoustic_serial_version`" },
        { [](Json& j) { j["acoustic_serial_version"] = -1; },
            "struct ProjectedAcousticReceipt: invalid value: integer `-1` out of range for `acoustic_serial_version`" },
        { [](Json& j) { j["duration_ms"] = 12.9; },
            "struct ProjectedAcousticReceipt: invalid type: floating point, expected u64 for `duration_ms`" },
        { [](Json& j) { j["mean_rms_dbfs"] = 1e39; },
            "struct ProjectedAcousticReceipt: invalid value: floating point `1e+39` out of range for f32 `mean_rms_dbfs`" },
        { [](Json& j) { j["word_evidence_receipts"] = Json::parse("[1]"); },
            "struct ProjectedAcousticReceipt: invalid type: integer, expected a string for `word_evidence_receipts`" },
        { [](Json& j) { j["seal_receipt"] = false; },
            "struct ProjectedAcousticReceipt: invalid type: boolean, expected a string for `seal_receipt`" },
        { [](Json& j) { j["word_finality"] = Json::object(); },
            "struct ProjectedAcousticReceipt: invalid type: map, expected a sequence for `word_finality`" },
        { [](Json& j) { j["presentation_receipt"]["receipt"] = "x"; },
            "struct ProjectedAcousticReceipt: presentation_receipt: struct ProjectedPresentationReceipt: unknown field `receipt`, "
            "expected one of `receipt_id`, `provenance`, `session_id`, `source_revision`, `revision`, `capture_epoch`, "
            "`sample_start`, `sample_end`, `source_seal_receipt`, `sentence_break_before`, `source_label`, `left_context`, "
            "`left_context_sha256`, `shaped_text`" },
    };
    expect_damage_refusals(base, cases, &ProjectedAcousticReceipt::from_json);
    // The row has no other key, yet the complaint is about the list entry: a bad value that is
    // present is reported before the missing required fields. Just the prefix is fixed here,
    // leaving the words of the WordFinality error open.
    EXPECT_TRUE(error_of(ProjectedAcousticReceipt::from_json(R"({"word_finality":[{"targets":7}]})")).starts_with(
        "struct ProjectedAcousticReceipt: word_finality[0]: "));
}

TEST(ProjectedAcoustic, CollectsTheReceiptsOfARunOfRows)
{
    struct Row {
        std::vector<ProjectedAcousticReceipt> acoustic_receipts;
    };
    auto a = full_acoustic_receipt();
    auto b = a;
    b.sample_start = 1;
    auto c = a;
    c.sample_start = 2;
    // Three rows holding two, zero and one receipts. The empty row must add nothing and must not
    // end the run; the changed start samples tell the copies apart, so the order is checked too.
    std::vector<Row> rows { { { a, b } }, { {} }, { { c } } };
    // The explicit `auto const&` return type hands out a reference to the row's own list. A plain
    // lambda would return a copy of the vector for each row.
    auto collected = collect_acoustic_receipts(rows, [](Row const& row) -> auto const& { return row.acoustic_receipts; });
    EXPECT_EQ(collected, (std::vector { a, b, c }));
}

// ---- Every record ----

struct RecordCase {
    // Must be the exact type name of the record: it is matched against the `struct ...` part of
    // error texts, starts each golden line and is the key for lookups in the refusal table.
    std::string name;
    std::string text; // to_json
    // Keeps the keys in the order the writer declares them, in contrast to `sorted`.
    Json declared;
    receipt_json::SortedJson sorted;
    // Reads a text back and tells whether it equals the written record.
    std::function<Result<bool>(std::string_view)> reads_back;
};

// Erases the record type so that different records fit in one vector. The reader captures `record`
// by value because callers pass temporaries that are gone once the case is built. A refused read
// is passed on as its error; a successful one yields whether the values are equal.
template<typename T>
RecordCase record_case(std::string name, T const& record)
{
    return { std::move(name), record.to_json(), receipt_json::to_value(record), receipt_json::to_sorted_value(record),
        [record](std::string_view text) -> Result<bool> { return TRY(T::from_json(text)) == record; } };
}

// One case per record type, each name once, which the lookup by name in the refusal table relies
// on. That table also edits these texts by literal fragments, so a changed value here needs the
// same change there.
std::vector<RecordCase> every_record()
{
    auto acoustic = full_acoustic_receipt();
    // 100 of 400 covered gives a ratio of 0.25 and 300 uncovered samples, which agrees with the
    // single range from 100 to 400 set below.
    auto coverage_receipt = coverage({ Kind::Incomplete, {} }, 400, 100);
    coverage_receipt.uncovered_speech_ranges = { occurrence(100, 400) };
    coverage_receipt.sample_rate_hz = 16000;
    ledger::ConsultationPresentationReceipt consultation { "max-group-take-1-1-0", "c", "t", 1, 2,
        { { occurrence(0, 100), "one", "seal-a" } }, "One." };
    return {
        record_case("ProjectedAcousticReceipt", acoustic),
        record_case("ProjectedSealCoverageReceipt", ProjectedSealCoverageReceipt::from(coverage_receipt)),
        record_case("ProjectedSealCoverageRange", ProjectedSealCoverageRange { 100, 400 }),
        record_case("ProjectedPresentationReceipt", *acoustic.presentation_receipt),
        record_case("ProjectedTranscriptComparisonReceipt",
            ProjectedTranscriptComparisonReceipt::from(ledger::TranscriptComparisonReceipt { "a", 1, "b", "c", 2, "d" })),
        record_case("ProjectedConsultationPresentation", ProjectedConsultationPresentation::from(consultation)),
        record_case("ProjectedConsultationMember", ProjectedConsultationMember::from(consultation.members[0])),
    };
}

TEST(ProjectedRecords, BothKeyOrdersReadBackEqual)
{
    for (auto const& c : every_record()) {
        SCOPED_TRACE(c.name);
        auto sorted_text = c.sorted.dump();
        auto keys = keys_of(Json::parse(sorted_text));
        // Checks the top level keys alone; the order inside nested objects is fixed by the sorted
        // golden file. For the coverage range, the declared order `sample_start`, `sample_end`
        // becomes `sample_end`, `sample_start`.
        EXPECT_TRUE(std::ranges::is_sorted(keys));
        EXPECT_NE(sorted_text, c.declared.dump()); // the orders differ for every record
        for (auto const& text : { c.declared.dump(), sorted_text }) {
            auto equal = c.reads_back(text);
            ASSERT_TRUE(equal.has_value()) << equal.error().to_string();
            EXPECT_TRUE(*equal);
        }
    }
}

TEST(ProjectedRecords, RepeatedKeysAndWrongTypesAreRefused)
{
    for (auto const& c : every_record()) {
        SCOPED_TRACE(c.name);
        // The last key written twice, by text (a JSON value cannot hold it twice).
        auto text = c.declared.dump();
        // Copied into a string of its own, since the key list is a temporary that ends with this
        // statement.
        auto last = keys_of(c.declared).back();
        // Cuts off the closing brace and adds the last pair again. The range becomes
        // {"sample_start":100,"sample_end":400,"sample_end":400}. The repeated value is the same,
        // so the refusal is about the repetition and not about a conflict.
        auto repeated = text.substr(0, text.size() - 1) + ",\"" + last + "\":" + c.declared.at(last).dump() + "}";
        EXPECT_EQ(error_of(c.reads_back(repeated)), fmt::format("duplicate field `{}`", last));
        // At the top level, errors about the shape of the whole value carry no `struct ...: `
        // prefix, unlike errors about a field. The duplicate message above lacks it too.
        EXPECT_EQ(error_of(c.reads_back("[]")), fmt::format("invalid type: sequence, expected struct {}", c.name));
        EXPECT_EQ(error_of(c.reads_back("\"text\"")), fmt::format("invalid type: string, expected struct {}", c.name));
        // Half of an object's text can never be complete JSON. Only the failure is checked, as the
        // cut falls at a different place in each record.
        EXPECT_FALSE(c.reads_back(text.substr(0, text.size() / 2)).has_value()); // a truncated row
    }
}

// ---- The written forms and the refusals, fixed ----

std::filesystem::path golden(char const* name)
{
    return std::filesystem::path(PALAVO_TEST_SOURCE_DIR) / "tests" / "golden" / name;
}

// Every record, and the forms the bus meets besides: levels and energy that
// could not be measured, an unavailable coverage, an unsealed presentation.
std::vector<RecordCase> golden_records()
{
    // The extra cases go after the shared ones and reuse their type names, so a lookup by name in
    // this longer list would find the plain record first. Their position matters, because the
    // golden files are compared as one text in this order.
    auto records = every_record();
    auto quiet = serial(occurrence(0, 160));
    quiet.mean_rms_dbfs = -std::numeric_limits<double>::infinity();
    quiet.peak_dbfs = std::nan("");
    quiet.energy_integral = std::numeric_limits<double>::infinity();
    records.push_back(record_case("ProjectedAcousticReceipt", ProjectedAcousticReceipt::from(quiet, nullptr, {})));
    auto unavailable = coverage({ Kind::Unavailable, Gap::IdentityMismatch }, 400, 300);
    unavailable.observed_samples = 48000;
    records.push_back(record_case("ProjectedSealCoverageReceipt", ProjectedSealCoverageReceipt::from(unavailable)));
    auto unsealed = shaping(occurrence(160, 240, 3));
    unsealed.source_seal_receipt.reset();
    unsealed.sentence_break_before = false;
    // Covers the escaping of a tab and of quotes, and a character beyond ASCII given as its two
    // UTF-8 bytes.
    unsealed.shaped_text = "Tab\tand \"quotes\" \xC3\xA9";
    records.push_back(record_case("ProjectedPresentationReceipt", ProjectedPresentationReceipt::from(unsealed)));
    return records;
}

// A new field, a changed fixture value or a reordered case shows up here as a difference in both
// golden files, which then have to be updated together.
TEST(ProjectedRecords, TheWrittenFormsAreTheGoldenFiles)
{
    std::string declared;
    std::string sorted;
    for (auto const& c : golden_records()) {
        // `to_json` and the dump of `to_value` must give the same bytes, so callers may use either
        // path to write a row.
        EXPECT_EQ(c.text, c.declared.dump()) << c.name;
        declared += c.name + " " + c.text + "\n";
        sorted += c.name + " " + c.sorted.dump() + "\n";
    }
    auto const declared_golden = palavo::testing::read_file(golden("projected_receipts.txt"));
    // Stops at an empty golden text before the long comparison below, giving a short failure in
    // place of a full dump.
    ASSERT_FALSE(declared_golden.empty());
    EXPECT_EQ(declared, declared_golden);
    EXPECT_EQ(sorted, palavo::testing::read_file(golden("projected_receipts.sorted.txt")));
}

// What each kind of field refuses, word for word, the text edited from a written record.
TEST(ProjectedRecords, RefusalTexts)
{
    auto const records = every_record();
    // An unknown name gives an empty text here; the ASSERT in the loop at the end then reports the
    // name itself, provided the case uses the same one.
    auto text_of = [&](std::string_view name) {
        auto it = std::ranges::find(records, name, &RecordCase::name);
        return it == records.end() ? std::string() : it->text;
    };
    // `from` has to match the written text character for character, including number forms such as
    // 0.25 and -6.1.
    auto edited = [&](std::string_view name, std::string_view from, std::string_view to) {
        return palavo::testing::replaced(text_of(name), from, to);
    };
    struct Case {
        std::string_view record;
        // Owned, because `edited` returns a new string; the other two members view literals that
        // live as long as the program.
        std::string text;
        std::string_view error;
    };
    // The edits keep the text valid JSON, so the refusal comes from the field and not from the
    // parser. Where a list is replaced, its old content is parked under an unknown key `x` that
    // the reader skips. Putting "x" or 7 at the front of a list makes the bad entry index 0.
    // `unavailable_reason` takes the place of the sample rate because this record does not write
    // it. A null ratio is accepted, so that case fails on the observed samples of -2. A count of
    // 2.0 is refused even though it is whole.
    Case const cases[] = {
        { "ProjectedSealCoverageRange", R"({"sample_start":"1","sample_end":2})",
            "struct ProjectedSealCoverageRange: invalid type: string, expected u64 for `sample_start`" },
        { "ProjectedSealCoverageReceipt", edited("ProjectedSealCoverageReceipt", R"("status":"incomplete")", R"("status":7)"),
            "struct ProjectedSealCoverageReceipt: invalid type: integer, expected a string for `status`" },
        { "ProjectedSealCoverageReceipt", edited("ProjectedSealCoverageReceipt", R"("sample_rate_hz":16000)", R"("sample_rate_hz":"x")"),
            "struct ProjectedSealCoverageReceipt: invalid type: string, expected u32 for `sample_rate_hz`" },
        { "ProjectedSealCoverageReceipt", edited("ProjectedSealCoverageReceipt", R"("sample_rate_hz":16000)", R"("unavailable_reason":[])"),
            "struct ProjectedSealCoverageReceipt: invalid type: sequence, expected a string for `unavailable_reason`" },
        { "ProjectedSealCoverageReceipt", edited("ProjectedSealCoverageReceipt", R"("uncovered_speech_ranges":[{"sample_start":100,"sample_end":400}])", R"("uncovered_speech_ranges":{})"),
            "struct ProjectedSealCoverageReceipt: invalid type: map, expected a sequence for `uncovered_speech_ranges`" },
        { "ProjectedSealCoverageReceipt", edited("ProjectedSealCoverageReceipt", R"("availability":"observed")", R"("availability":true)"),
            "struct ProjectedSealCoverageReceipt: invalid type: boolean, expected a string for `availability`" },
        { "ProjectedSealCoverageReceipt", edited("ProjectedSealCoverageReceipt", R"("coverage_ratio":0.25)", R"("coverage_ratio":"0.25")"),
            "struct ProjectedSealCoverageReceipt: invalid type: string, expected f64 for `coverage_ratio`" },
        { "ProjectedSealCoverageReceipt", edited("ProjectedSealCoverageReceipt", R"("coverage_ratio":0.25)", R"("coverage_ratio":null,"observed_samples":-2)"),
            "struct ProjectedSealCoverageReceipt: invalid value: integer `-2` out of range for `observed_samples`" },
        { "ProjectedPresentationReceipt", edited("ProjectedPresentationReceipt", R"("sentence_break_before":true)", R"("sentence_break_before":1)"),
            "struct ProjectedPresentationReceipt: invalid type: integer, expected a boolean for `sentence_break_before`" },
        { "ProjectedPresentationReceipt", edited("ProjectedPresentationReceipt", R"("source_seal_receipt":"seal-occurrence-take-1-3-160-240")", R"("source_seal_receipt":1)"),
            "struct ProjectedPresentationReceipt: invalid type: integer, expected a string for `source_seal_receipt`" },
        { "ProjectedPresentationReceipt", edited("ProjectedPresentationReceipt", R"("receipt_id":"light-plus-incremental-take-1-160-240-4-5-0")", R"("receipt_id":null)"),
            "struct ProjectedPresentationReceipt: invalid type: null, expected a string for `receipt_id`" },
        { "ProjectedTranscriptComparisonReceipt", edited("ProjectedTranscriptComparisonReceipt", R"("final_pass_char_count":2)", R"("final_pass_char_count":2.0)"),
            "struct ProjectedTranscriptComparisonReceipt: invalid type: floating point, expected u64 for `final_pass_char_count`" },
        { "ProjectedConsultationMember", edited("ProjectedConsultationMember", R"("seal_receipt":"seal-a")", R"("seal_receipt":null)"),
            "struct ProjectedConsultationMember: invalid type: null, expected a string for `seal_receipt`" },
        { "ProjectedConsultationPresentation", edited("ProjectedConsultationPresentation", R"("members":[)", R"("members":["x",)"),
            "struct ProjectedConsultationPresentation: members[0]: invalid type: string, expected struct ProjectedConsultationMember" },
        { "ProjectedConsultationPresentation", edited("ProjectedConsultationPresentation", R"("rendered_text":"One.")", R"("rendered_text":{})"),
            "struct ProjectedConsultationPresentation: invalid type: map, expected a string for `rendered_text`" },
        { "ProjectedAcousticReceipt", edited("ProjectedAcousticReceipt", R"("energy_integral":2.5)", R"("energy_integral":"2.5")"),
            "struct ProjectedAcousticReceipt: invalid type: string, expected f64 for `energy_integral`" },
        { "ProjectedAcousticReceipt", edited("ProjectedAcousticReceipt", R"("energy_integral":2.5,)", ""),
            "struct ProjectedAcousticReceipt: missing field `energy_integral`" },
        { "ProjectedAcousticReceipt", edited("ProjectedAcousticReceipt", R"("peak_dbfs":-6.1)", R"("peak_dbfs":"loud")"),
            "struct ProjectedAcousticReceipt: invalid type: string, expected f32 for `peak_dbfs`" },
        { "ProjectedAcousticReceipt", edited("ProjectedAcousticReceipt", R"("mean_rms_dbfs":-41.2,)", ""),
            "struct ProjectedAcousticReceipt: missing field `mean_rms_dbfs`" },
        { "ProjectedAcousticReceipt", edited("ProjectedAcousticReceipt", R"("layer_decision_receipts":[)", R"("layer_decision_receipts":{"a":1},"x":[)"),
            "struct ProjectedAcousticReceipt: invalid type: map, expected a sequence for `layer_decision_receipts`" },
        { "ProjectedAcousticReceipt", edited("ProjectedAcousticReceipt", R"("manual_edit_receipt":null)", R"("manual_edit_receipt":2)"),
            "struct ProjectedAcousticReceipt: invalid type: integer, expected a string for `manual_edit_receipt`" },
        { "ProjectedAcousticReceipt", edited("ProjectedAcousticReceipt", R"("presentation_receipt":{)", R"("presentation_receipt":7,"x":{)"),
            "struct ProjectedAcousticReceipt: presentation_receipt: invalid type: integer, expected struct ProjectedPresentationReceipt" },
        { "ProjectedAcousticReceipt", edited("ProjectedAcousticReceipt", R"("word_finality":[)", R"("word_finality":[7,)"),
            "struct ProjectedAcousticReceipt: word_finality[0]: invalid type: integer, expected struct WordFinality" },
    };
    for (auto const& c : cases) {
        auto it = std::ranges::find(records, c.record, &RecordCase::name);
        // Must come before `it` is used: a misspelt record name would otherwise dereference the
        // end of the list.
        ASSERT_NE(it, records.end());
        EXPECT_EQ(error_of(it->reads_back(c.text)), c.error) << c.text;
    }
}

} // namespace
} // namespace palavo::presentation
