/*
 * Checks the ledger's record types by building small values and comparing what their methods
 * derive from them. The acoustic serial is tested through its canonical text, which must equal a
 * fixture file byte for byte, and the digest of that evidence. Other tests cover the rebuilding of
 * labels from slots, the splitting and counting of words, the closing of a frontier, the refusals
 * of a citation and the coverage ratio. The last ones fix the names of the enumerations, value by
 * value.
 */
#include <palavo/acoustic_ledger/document_receipts.h>
#include <palavo/acoustic_ledger/label_text.h>
#include <palavo/acoustic_ledger/receipts.h>
#include <palavo/acoustic_ledger/words.h>
#include <palavo/testing/build_paths.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace palavo::ledger {
namespace {

// Must agree with the fixture file and with the digest constant in the next test; a change to one
// field here calls for both to be renewed.
AcousticEvidence fixture_evidence()
{
    AcousticEvidence evidence;
    evidence.occurrence = { "take-0001", 1, 16000, 32000 };
    evidence.duration_ms = 1000.0;
    evidence.energy_integral = 0.5;
    // Minus infinity has to appear in the canonical text in a fixed spelling, which the fixture
    // comparison settles.
    evidence.mean_rms_dbfs = -std::numeric_limits<double>::infinity();
    evidence.peak_dbfs = -12.25;
    evidence.vad_open_sample = 16000;
    evidence.evidence_calibration_version = "v3@48000hz";
    return evidence;
}

TEST(AcousticSerial, CanonicalTextMatchesTheCommittedFixture)
{
    // Opened in binary mode so that line feeds arrive untranslated, since the comparison is by
    // bytes.
    std::ifstream file(std::string(PALAVO_TEST_SOURCE_DIR) + "/tests/fixtures/serial-take-0001.txt", std::ios::binary);
    ASSERT_TRUE(file);
    std::stringstream fixture;
    fixture << file.rdbuf();

    auto const evidence = fixture_evidence();
    auto const text = AcousticSerial::canonical_input(evidence);
    EXPECT_EQ(text, fixture.str());
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 12); // 13 lines, no final line feed
    // The fixed digest catches a change in the hashing itself, which the comparison of the texts
    // would miss.
    EXPECT_EQ(AcousticSerial::digest_of(evidence), "dadb200edca939a6f8afe9a205d98de60cef15c47092caeef4e18acad808adad");

    auto serial = AcousticSerial::mint(evidence);
    EXPECT_EQ(serial.digest, AcousticSerial::digest_of(evidence));
    EXPECT_EQ(serial.version, 1);
    EXPECT_FALSE(serial.vad_close_sample);

    // Only the evidence decides the digest: the version string changes it.
    auto other = evidence;
    other.evidence_calibration_version = "v3@44100hz";
    EXPECT_NE(AcousticSerial::digest_of(other), serial.digest);
    other = evidence;
    // Setting the closing sample fills its line between the opening sample and the version, so the
    // text ends in 16000, 32000 and the version.
    other.vad_close_sample = 32000;
    EXPECT_TRUE(AcousticSerial::canonical_input(other).ends_with("\n16000\n32000\nv3@48000hz"));
}

TEST(CommittedObservation, FromLabelAndRecompose)
{
    ObservationIdentity observation { ObservationProducer::Whisper, 3, 2, { "s", 1, 100, 900 } };
    // The label has three words but becomes a single slot over the whole range 100 to 900, as a
    // label alone says nothing about where its words lie.
    auto committed = CommittedObservation::from_label(observation, "trzy słowa tutaj");
    ASSERT_EQ(committed.slots.size(), 1u);
    EXPECT_EQ(committed.label, "trzy słowa tutaj");
    EXPECT_EQ(committed.slots[0].sample_start, 100u);
    EXPECT_EQ(committed.slots[0].sample_end, 900u);
    EXPECT_EQ(committed.generation, 2u);
    EXPECT_EQ(committed.producer, ObservationProducer::Whisper);

    auto slot = [&](std::uint64_t start, std::uint64_t end, std::string text) {
        WordSlot s;
        s.sample_start = start;
        s.sample_end = end;
        s.text = std::move(text);
        return s;
    };
    // Given out of order on purpose. Sorted by start they run a, b, the empty text at 200, then c,
    // and joining them with single spaces leaves two spaces before the c.
    committed.slots = { slot(300, 400, "c"), slot(100, 200, "a"), slot(100, 200, "b"), slot(200, 300, "") };
    committed.recompose();
    // Equal ranges keep their insertion order; an empty text keeps its separator.
    EXPECT_EQ(committed.label, "a b  c");
}

TEST(LabelText, UnicodeWhiteSpaceAndCodePoints)
{
    EXPECT_TRUE(is_blank_label("   "));
    EXPECT_TRUE(is_blank_label("\u00a0\u3000\t"));
    EXPECT_FALSE(is_blank_label(" ż "));
    // The no-break space separates words as a plain space does, and the double space and the outer
    // spaces add no empty words, which leaves three.
    auto words = label_words(" Dzień\u00a0dobry  państwu ");
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[0], "Dzień");
    EXPECT_EQ(words[2], "państwu");
    // Counts code points and not bytes: the word takes seven bytes in UTF-8, as three of its four
    // letters need two each.
    EXPECT_EQ(count_chars("żółw"), 4u);
    EXPECT_EQ(count_chars("\xff\xfe"), 2u); // malformed bytes count one each
}

TEST(LabelText, AsciiWhiteSpaceIsTheUnicodePropertysAndCountingAgreesWithSplitting)
{
    // In ASCII, Unicode white space is tab to carriage return and the space; the file separators
    // (0x1c to 0x1f) are not white space.
    for (int c = 1; c < 0x80; ++c) {
        std::string const label = std::string("a") + char(c) + "b";
        bool const space = c == 0x20 || (c >= 0x09 && c <= 0x0d);
        EXPECT_EQ(label_words(label).size(), space ? 2u : 1u) << "character " << c;
        EXPECT_EQ(is_blank_label(std::string(1, char(c))), space) << "character " << c;
    }
    // Counting and splitting must agree also on empty labels, runs of spaces, wide spaces and
    // malformed bytes.
    for (std::string_view label : { "", " ", "a", " a ", "a b", "a  b\tc\n", "Dzień\u00a0dobry  państwu", "\u3000x\u3000", "\xff \xfe", "a\x1c b" })
        EXPECT_EQ(count_label_words(label), label_words(label).size()) << label;
}

TEST(ObservationFrontier, ClosesWhenEveryScheduledProducerReturned)
{
    // The producers are returned in another order than scheduled, and the frontier stays open
    // until the second one has reported.
    auto frontier = ObservationFrontier::scheduled_for({ "s", 1, 0, 10 }, { ObservationProducer::Whisper, ObservationProducer::Apple });
    EXPECT_FALSE(frontier.is_closed());
    frontier.record_return(ObservationProducer::CloudLive); // not scheduled: ignored
    EXPECT_TRUE(frontier.returned.empty());
    frontier.record_return(ObservationProducer::Apple);
    EXPECT_EQ(frontier.open_producers(), std::vector { ObservationProducer::Whisper });
    frontier.record_return(ObservationProducer::Whisper);
    EXPECT_TRUE(frontier.is_closed());
    // With nothing scheduled there is nothing to wait for, so an empty frontier is closed from the
    // start.
    EXPECT_TRUE(ObservationFrontier::scheduled_for({}, {}).is_closed());
}

TEST(WordEvidenceReceipt, CiteRefusals)
{
    AcousticSerial serial;
    serial.occurrence = { "s", 1, 100, 200 };
    serial.digest = "d";
    ObservationIdentity observation { ObservationProducer::Apple, 1, 4, serial.occurrence };
    EXPECT_EQ(WordEvidenceReceipt::cite(" ", 0, observation, { serial }, std::nullopt).error(), CompositionRefusal::BlankWord);
    EXPECT_EQ(WordEvidenceReceipt::cite("a", 0, observation, {}, std::nullopt).error(), CompositionRefusal::NoSerial);
    // The serial covers 100 to 200, so a pin that ends at 201 is refused for one sample too many.
    EXPECT_EQ(WordEvidenceReceipt::cite("a", 0, observation, { serial }, OccurrenceIdentity { "s", 1, 150, 201 }).error(),
        CompositionRefusal::PinOutsideSerial);
    // This pin lies inside the serial but is empty, and an empty pin is refused for the same
    // reason.
    EXPECT_EQ(WordEvidenceReceipt::cite("a", 0, observation, { serial }, OccurrenceIdentity { "s", 1, 150, 150 }).error(),
        CompositionRefusal::PinOutsideSerial);
    // A pin equal to the serial's range is still inside it, so both limits are allowed. The
    // generation 4 comes from the observation.
    auto pinned = WordEvidenceReceipt::cite("a", 2, observation, { serial }, OccurrenceIdentity { "s", 1, 100, 200 });
    ASSERT_TRUE(pinned);
    EXPECT_FALSE(pinned->coarse);
    EXPECT_EQ(pinned->generation, 4u);
    EXPECT_EQ(pinned->cited_digests(), std::vector<std::string> { "d" });
    // A citation without a pin is accepted but marked coarse.
    EXPECT_TRUE(WordEvidenceReceipt::cite("a", 0, observation, { serial }, std::nullopt)->coarse);
}

TEST(SealCoverageReceipt, CoverageRatio)
{
    SealCoverageReceipt receipt;
    // A fresh receipt has no speech to cover and counts as fully covered, which also avoids a
    // division by zero.
    EXPECT_EQ(receipt.coverage_ratio(), 1.0);
    receipt.speech_samples = 200;
    receipt.covered_samples = 150;
    EXPECT_EQ(receipt.coverage_ratio(), 0.75);
    // An unavailable status withholds the ratio even though the counts 150 and 200 are still
    // there.
    receipt.status = { SealCoverageStatus::Kind::Unavailable, AcousticEvidenceGap::InvalidMeasurement };
    EXPECT_FALSE(receipt.coverage_ratio());
}

TEST(SealCoverageStatus, KindNames)
{
    using Kind = SealCoverageStatus::Kind;
    EXPECT_EQ(as_str(Kind::Complete), "complete");
    EXPECT_EQ(as_str(Kind::Incomplete), "incomplete");
    EXPECT_EQ(as_str(Kind::Unavailable), "unavailable");
    EXPECT_EQ(as_str(Kind(3)), "");
}

// Every name each enumeration writes, in the order of its values, and what a
// value past the list gives.
template<typename E>
void expect_names_in_order(std::string_view (*name_of)(E), std::vector<std::string_view> const& names,
    std::string_view past_the_end)
{
    // Relies on enumerators that run from 0 without gaps, because the index is cast straight to
    // the enumeration.
    for (std::size_t index = 0; index < names.size(); ++index)
        EXPECT_EQ(name_of(E(index)), names[index]) << index;
    // Checks the first value past the list, so an enumerator appended with a name of its own fails
    // here until the list is extended.
    EXPECT_EQ(name_of(E(names.size())), past_the_end);
}

TEST(ReceiptNames, EveryValueHasItsNameAndAValuePastTheListHasNone)
{
    expect_names_in_order<QualificationRefusal>(
        as_str, { "EmptyRange", "BelowEnergyFloor", "SpeechNotOpen", "CalibrationMismatch" }, "");
    expect_names_in_order<SealRefusal>(as_str,
        { "NotQualified", "SpeechStillOpen", "WordsUnsettled", "NoFrontier", "NoCommittedText", "TextRecoveryPending",
            "DecisionsIncomplete", "SealMissing", "CoverageIncomplete" },
        "");
    expect_names_in_order<TerminalFinalityRefusalReason>(
        as_str, { "coverage_refused", "text_recovery_pending", "terminal_receipt_missing" }, "");
    // The same enumeration has two spellings, snake case from `as_str` and capitalised from
    // `debug_name`, and both are fixed.
    expect_names_in_order<TerminalFinalityRefusalReason>(
        debug_name, { "CoverageRefused", "TextRecoveryPending", "TerminalReceiptMissing" }, "");
    expect_names_in_order<DocumentRevisionProvenance>(
        as_str, { "user-edit", "retranscribe", "formatter", "light-plus", "navigation" }, "");
    expect_names_in_order<WordConfidenceSource>(
        as_str, { "whisper_token_logprob", "apple_segment_confidence", "vendor_word_probability" }, "");
    expect_names_in_order<AcousticEvidenceGap>(
        as_str, { "not_observed", "identity_mismatch", "invalid_measurement", "partial_observation" }, "");
    expect_names_in_order<SilenceUnderSpan>(
        as_str, { "digital_zero", "below_floor", "sound_without_speech", "energy_unmeasured" }, "");
    expect_names_in_order<NoAuthorityReason>(as_str,
        { "zero_width", "no_range", "overlap_without_word_pins", "exclusive_tail_awaiting_whole_span",
            "late_whisper_word_sealed_owner", "late_cloud_live_word_sealed_owner", "late_apple_word_sealed_owner",
            "late_apple_word_not_current", "no_measured_speech" },
        "");
    // Producers differ from the other enumerations here: a value past the list falls back to the
    // first name and not to an empty one.
    expect_names_in_order<ObservationProducer>(producer_name,
        { "Apple", "CloudLive", "AppleDictation", "Whisper", "Lexicon", "Formatter", "ManualHuman" }, "Apple");
    expect_names_in_order<ObservationProducer>(as_str,
        { "apple", "cloud_live", "apple_dictation", "whisper", "lexicon", "formatter", "manual_human" }, "apple");

    // The order must be that of the `RefuseReasonCode` values. The loop goes through
    // `RefuseReason`, so the shared helper does not fit.
    std::vector<std::string_view> const refusals { "sealed_replay", "slot_admission_rejected", "authority_conflict",
        "batch_duplicate", "empty_label", "replayed_range_identity", "intersecting_pin_not_exclusive",
        "replaced_by_whisper", "replaced_by_cloud_live", "clock_lie", "unrecovered_speech", "no_voiced_hop_in_pin",
        "span_without_own_speech", "span_exceeds_syllable_ceiling", "identical_repeat_without_own_voiced_segment",
        "confirmed_no_speech", "no_speech_near_span" };
    // Runs one step past the end, where the name must be empty.
    for (std::size_t index = 0; index <= refusals.size(); ++index)
        EXPECT_EQ(as_str(RefuseReason(RefuseReasonCode(index))), index < refusals.size() ? refusals[index] : "") << index;

    // Parsing must undo `as_str` for the three sources.
    for (std::size_t index = 0; index < 3; ++index) {
        auto const source = WordConfidenceSource(index);
        EXPECT_EQ(parse_word_confidence_source(as_str(source)), source);
    }
    // Matching is exact: a capital letter, a trailing space or a name from another enumeration
    // gives no value.
    for (auto text : { "", "Whisper_token_logprob", "whisper_token_logprob ", "apple" })
        EXPECT_EQ(parse_word_confidence_source(text), std::nullopt) << text;
}

} // namespace
} // namespace palavo::ledger
