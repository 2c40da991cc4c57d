/*
 * Pins how a transcript revision is written out, digested and checked against the ledger. The
 * capture fixture supplies a ledger and a reducer: words committed to the ledger yield a receipt,
 * and the reducer turns that receipt into a revision. The tests then tamper with copies of a
 * revision, compare debug text with golden fixtures, or read the UTF-16 positions of uncertain
 * words. A renamed key or a reordered field in the debug form fails a comparison here.
 */
#include "presentation_fixtures.h"

#include <fstream>
#include <sstream>
#include <palavo/testing/build_paths.h>

#include "../src/debug_form.h"

namespace palavo::presentation {
namespace {

using namespace testing;

TEST(TranscriptRevision, AnyChangeFailsAuthentication)
{
    Capture capture;
    auto revision = capture.add(occ(0, 16000), "dzień dobry");
    ASSERT_TRUE(revision);
    // The untouched revision has to pass first; otherwise the refusals below could hold for a
    // reason unrelated to the edits.
    ASSERT_TRUE(revision->authenticates_publication(capture.ledger, take));

    // The digest is left as it was, so this copy disagrees with its own text. The first letter is
    // plain ASCII, so replacing one byte keeps the string valid UTF-8.
    auto edited = *revision;
    edited.rendered_text[0] = 'D';
    EXPECT_FALSE(edited.authenticates_publication(capture.ledger, take));
    // Re-digesting does not help: the label no longer matches the ledger.
    edited = *revision;
    edited.entries[0].label = "dzień dobry!";
    edited.digest = edited.compute_digest();
    EXPECT_FALSE(edited.authenticates_publication(capture.ledger, take));
    // Starting again from the original drops the label edit, which leaves the seal receipt as the
    // one difference. With the digest recomputed, a stale digest cannot be what refuses it.
    edited = *revision;
    edited.entries[0].seal_receipt = "seal-occurrence-take-1-1-0-16000";
    edited.digest = edited.compute_digest();
    EXPECT_FALSE(edited.authenticates_publication(capture.ledger, take));

    // Equal contents under another number digest differently.
    auto renumbered = *revision;
    renumbered.revision = 2;
    // The copied `digest` member still holds the old value, so the comparison needs a fresh
    // `compute_digest()`.
    EXPECT_NE(renumbered.compute_digest(), revision->digest);
}

// The canonical text of a small revision: a change to any writer of the debug form shows here.
TEST(TranscriptRevision, CanonicalTextGolden)
{
    TranscriptRevision revision;
    revision.revision = 3;
    TranscriptDocumentEntry entry;
    entry.occurrence = occ(0, 1600);
    // A quote, a tab, a newline and a control byte each put the string escaping to work. `\x01`
    // stands last because a hex escape would take in any hex digit that followed it.
    entry.label = "Ala \"ma\"\tkota\n\x01";
    entry.observation_receipt = "whisper:2:1:correct";
    entry.word_evidence_receipts = { "0:Ala:ab" };
    entry.seal_receipt = "seal-1";
    entry.word_confidence = { { "Ala", 0, 800, ObservationProducer::Whisper, { ledger::WordConfidenceSource::WhisperTokenLogprob, -1500, 2 }, false } };
    revision.action = action::RecordContextMarker { 4, "[x]", 0 };
    revision.entries = { entry };
    // The text matches neither the label nor the marker, and need not: no ledger or reducer takes
    // part, and the fields are written as they stand.
    revision.rendered_text = "Ala";
    ledger::SealCoverageReceipt coverage;
    coverage.session_id = take;
    coverage.capture_epoch = 1;
    coverage.sample_rate_hz = 16000;
    coverage.status = { ledger::SealCoverageStatus::Kind::Unavailable, ledger::AcousticEvidenceGap::PartialObservation };
    coverage.availability = "observed";
    revision.seal_coverage = coverage;
    UncertainSpan span;
    span.occurrence = occ(0, 1600);
    // Three units is the length of "Ala"; the start keeps its default.
    span.utf16_end = 3;
    span.producer = ObservationProducer::Whisper;
    span.milli_value = -1500;
    revision.uncertain_spans = { span };

    // A fixture that cannot be opened leaves `expected` empty, so the test fails at the
    // comparison.
    std::ifstream file(std::string(PALAVO_TEST_SOURCE_DIR) + "/tests/fixtures/revision_canonical.txt");
    std::stringstream golden;
    golden << file.rdbuf();
    auto expected = golden.str();
    // One final newline belongs to the file, not to the text. The emptiness check comes first
    // because `back()` on an empty string is undefined.
    if (!expected.empty() && expected.back() == '\n')
        expected.pop_back();
    EXPECT_EQ(revision.canonical_text(), expected);
}

// An occurrence and a tail's range write the same four fields under their own names.
TEST(TranscriptRevision, TheDigestFormOfASampleSpan)
{
    std::string occurrence;
    debug_form::put(occurrence, ledger::OccurrenceIdentity { "take-\"1", 1, 16000, 32000 });
    EXPECT_EQ(occurrence, R"(OccurrenceIdentity { session_id: "take-\"1", capture_epoch: 1, sample_start: 16000, sample_end: 32000 })");
    std::string tail;
    debug_form::put(tail, ledger::TailRequestIdentity { 7, { "take-2", 3, 0, 480 } });
    EXPECT_EQ(tail,
        R"(TailRequestIdentity { request_id: 7, range: TailSampleRange { session_id: "take-2", capture_epoch: 3, sample_start: 0, )"
        R"(sample_end: 480 } })");
}

// The comma fold runs left to right, adding an empty string and then writing one value into it, so
// result i belongs to argument i. A pack lets one call mix unrelated record and enumeration types.
template<typename... T>
std::vector<std::string> digest_forms(T const&... values)
{
    std::vector<std::string> forms;
    ((forms.emplace_back(), debug_form::put(forms.back(), values)), ...);
    return forms;
}

// Every record's digest form with its fields at their defaults: each key and its place, one line a record.
TEST(TranscriptRevision, TheDigestFormOfEveryRecord)
{
    using namespace action;
    // The argument order is the fixture's line order, so a new record goes into both at the same
    // place. `members` and `observations` get one default element each, because an empty list
    // would not show the keys of the records inside it.
    auto const lines = digest_forms(ledger::ObservationIdentity {}, ledger::TailRequestIdentity {}, ledger::WordConfidence {},
        ledger::SourceWord {}, ledger::SlotTarget {}, ledger::WordHypothesis {}, ledger::WordTrial {}, ledger::WordTrialReceipt {},
        ledger::WordFinality {}, ledger::SealCoverageReceipt {}, ledger::TranscriptComparisonReceipt {},
        ledger::ConsultationPresentationMember {}, ledger::ConsultationPresentationReceipt { .members = { {} } },
        ledger::ManualDocumentRevisionReceipt {}, ledger::IncrementalShapingReceipt {}, ledger::UncertainSpan {},
        WordConfidenceEvidence {}, TranscriptDocumentEntry {}, DirectObservation {},
        DirectPublicationCapability { .observations = { {} } }, ReducerAction { ApplyLedgerDecision {} },
        ReducerAction { RecordLedgerSeal {} }, ReducerAction { RecordSealCoverage {} }, ReducerAction { ApplyManualEdit {} },
        ReducerAction { ApplyUserRevision {} }, ReducerAction { ApplyConsultationPresentation {} },
        ReducerAction { ApplyIncrementalShaping {} }, ReducerAction { RecordContextMarker {} },
        ReducerAction { ApplyDirectTranscript {} });

    std::ifstream file(std::string(PALAVO_TEST_SOURCE_DIR) + "/tests/fixtures/debug_form_records.txt");
    std::vector<std::string> expected;
    for (std::string text; std::getline(file, text);)
        expected.push_back(text);
    // Stopping on a size mismatch keeps the loop from indexing past the shorter list. It also
    // catches a missing fixture, which reads as zero lines.
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i], expected[i]) << "record " << i;
}

// Every value of the enumerations the digest form names.
TEST(TranscriptRevision, TheDigestFormOfEveryName)
{
    using P = ledger::DocumentRevisionProvenance;
    using S = ledger::WordConfidenceSource;
    using G = ledger::AcousticEvidenceGap;
    std::vector<std::string> const expected { "UserEdit", "Retranscribe", "Formatter", "LightPlus", "Navigation",
        "WhisperTokenLogprob", "AppleSegmentConfidence", "VendorWordProbability", "NotObserved", "IdentityMismatch",
        "InvalidMeasurement", "PartialObservation" };
    EXPECT_EQ(digest_forms(P::UserEdit, P::Retranscribe, P::Formatter, P::LightPlus, P::Navigation, S::WhisperTokenLogprob,
                  S::AppleSegmentConfidence, S::VendorWordProbability, G::NotObserved, G::IdentityMismatch,
                  G::InvalidMeasurement, G::PartialObservation),
        expected);
}

TEST(TranscriptRevision, UncertainSpansInUtf16)
{
    Capture capture;
    auto const occurrence = occ(0, 16000);
    ASSERT_TRUE(capture.ledger.qualify(ledger::testing::evidence_for(occurrence), { "v3@16000hz", 0.5, 160 }).is_qualified());
    auto const observation = observed(occurrence, ObservationProducer::Whisper, 4);
    ledger::WordConfidence const doubtful { ledger::WordConfidenceSource::WhisperTokenLogprob, -3000, 1 };
    // The text becomes "😀ala ma kota". The emoji takes two UTF-16 units, so the first word covers
    // 0 to 5, "ma" 6 to 8 and "kota" 9 to 13. "ma" carries no confidence and yields no span.
    // Counting UTF-8 bytes would end the first word at 7.
    auto const committed = committed_words(observation, { { 0, 5000, "😀ala", doubtful }, { 5000, 9000, "ma" }, { 9000, 16000, "kota", doubtful } });
    auto receipt = ScriptedWordAdmission::commit(capture.ledger, observation, committed);
    auto revision = capture.reducer.apply_ledger_mutation(capture.ledger, observation, receipt);
    ASSERT_TRUE(revision);
    ASSERT_EQ(revision->uncertain_spans.size(), 2u);
    EXPECT_EQ(revision->uncertain_spans[0].utf16_start, 0u);
    EXPECT_EQ(revision->uncertain_spans[0].utf16_end, 5u); // the emoji counts two units
    EXPECT_EQ(revision->uncertain_spans[1].utf16_start, 9u);
    EXPECT_EQ(revision->uncertain_spans[1].utf16_end, 13u);

    // A marker before the words moves both spans by its length.
    auto marked = capture.reducer.record_context_marker(0, "[A]");
    ASSERT_TRUE(marked);
    EXPECT_EQ(marked->rendered_text, "[A] 😀ala ma kota");
    // "[A]" and the space after it make four units: 0 becomes 4, 9 becomes 13 and 13 becomes 17.
    EXPECT_EQ(marked->uncertain_spans[0].utf16_start, 4u);
    EXPECT_EQ(marked->uncertain_spans[1].utf16_start, 13u);
    EXPECT_EQ(marked->uncertain_spans[1].utf16_end, 17u);
}

TEST(TranscriptRevision, MissingTokenHidesNothing)
{
    Capture capture;
    auto const occurrence = occ(0, 16000);
    ASSERT_TRUE(capture.ledger.qualify(ledger::testing::evidence_for(occurrence), { "v3@16000hz", 0.5, 160 }).is_qualified());
    auto const observation = observed(occurrence, ObservationProducer::CloudLive, 2);
    ledger::WordConfidence const vendor { ledger::WordConfidenceSource::VendorWordProbability, 100, 1 };
    auto committed = committed_words(observation, { { 0, 5000, "ala", vendor }, { 5000, 9000, "xyz", vendor }, { 9000, 16000, "kota", vendor } });
    committed.label = "ala kota"; // the middle word's token is not in the label
    auto receipt = ScriptedWordAdmission::commit(capture.ledger, observation, committed);
    auto revision = capture.reducer.apply_ledger_mutation(capture.ledger, observation, receipt);
    ASSERT_TRUE(revision);
    // All three words carry the same confidence, but "xyz" cannot be found in "ala kota" and gets
    // no span. The search still goes on to "kota" at 4 to 8, so one missing token does not hide
    // the words after it.
    ASSERT_EQ(revision->uncertain_spans.size(), 2u);
    EXPECT_EQ(revision->uncertain_spans[0].utf16_end, 3u);
    EXPECT_EQ(revision->uncertain_spans[1].utf16_start, 4u);
    EXPECT_EQ(revision->uncertain_spans[1].utf16_end, 8u);
}

TEST(TranscriptRevision, RefusalTexts)
{
    using Kind = UserRevisionRefusal::Kind;
    EXPECT_EQ(UserRevisionRefusal::of(Kind::Unchanged).message(), "user revision is unchanged");
    EXPECT_EQ(UserRevisionRefusal::of(Kind::EmptyText).message(), "user revision text is empty");
    // The current revision is passed first and the edit's source second; the message names them in
    // the opposite order, while the debug form keeps the argument order.
    EXPECT_EQ(UserRevisionRefusal::stale(5, 3).message(), "stale user revision: source 3, current 5");
    EXPECT_EQ(UserRevisionRefusal::stale(5, 3).debug(), "StaleRevision { expected: 5, actual: 3 }");
    EXPECT_EQ(UserRevisionRefusal::ledger("x").message(), "ledger refused user revision: x");
    EXPECT_EQ(UserRevisionRefusal::of(Kind::FormatterNoop).debug(), "FormatterNoop");
}

} // namespace
} // namespace palavo::presentation
