/*
 * Builds a capture whose first occurrence is sealed and shaped and whose second stays open, then
 * projects the receipts of both and compares them with the ledger. One helper builds the scripted
 * word finality, and another checks a projected receipt field by field and through a JSON round
 * trip. The same capture then takes a consultation and a coverage receipt, and the revision-level
 * projections are checked. The steps build on each other: the seal must exist before shaping, and
 * the consultation cites the first entry's label and seal.
 */
#include <palavo/presentation/receipt_projection.h>

#include "presentation_fixtures.h"

namespace palavo::presentation {
namespace {

using namespace testing;

// The word's own range serves twice, as its single slot target and as the range of the observation
// selected for it. A word of occ(0, 8000) therefore targets samples 0 to 8000 under that same
// observation.
ledger::WordFinality final_word(OccurrenceIdentity const& occurrence, std::string surface)
{
    ledger::WordFinality word;
    word.targets = { ledger::SlotTarget { observed(occurrence), occurrence.sample_start, occurrence.sample_end } };
    word.selected.observation = observed(occurrence);
    word.selected.surface = std::move(surface);
    return word;
}

// Every field of the receipt against the ledger's serial and seal and the entry's citations.
void expect_projection_of(ledger::AcousticLedger const& ledger, TranscriptDocumentEntry const& entry, ProjectedAcousticReceipt const& receipt)
{
    // An entry without a serial has nothing to compare, so the fatal assert stops the helper
    // before the pointer is read. ASSERT_NE returns from this helper only, and the calling test
    // carries on.
    auto const* serial = ledger.serial_of(entry.occurrence);
    ASSERT_NE(serial, nullptr);
    auto const* seal = ledger.seal_of(entry.occurrence);
    // An open occurrence has no seal, so the receipt must then carry an empty word list. The
    // ternary lets one helper serve both sealed and open entries.
    EXPECT_EQ(receipt.word_finality, seal ? seal->word_finality : std::vector<ledger::WordFinality> {});
    EXPECT_EQ(receipt.acoustic_serial_version, serial->version);
    EXPECT_EQ(receipt.acoustic_serial, serial->digest);
    EXPECT_EQ(receipt.session_id, entry.occurrence.session);
    EXPECT_EQ(receipt.capture_epoch, entry.occurrence.capture_epoch);
    EXPECT_EQ(receipt.sample_start, entry.occurrence.sample_start);
    EXPECT_EQ(receipt.sample_end, entry.occurrence.sample_end);
    EXPECT_EQ(receipt.duration_ms, std::uint64_t(serial->duration_ms));
    EXPECT_EQ(receipt.energy_integral, serial->energy_integral);
    EXPECT_EQ(receipt.mean_rms_dbfs, float(serial->mean_rms_dbfs));
    EXPECT_EQ(receipt.peak_dbfs, float(serial->peak_dbfs));
    // The voice activity bounds are optional in the serial and are dereferenced here without a
    // check, so this helper suits only occurrences whose serial has both bounds.
    EXPECT_EQ(receipt.vad_open_sample, *serial->vad_open_sample);
    EXPECT_EQ(receipt.vad_close_sample, *serial->vad_close_sample);
    EXPECT_EQ(receipt.evidence_calibration_version, serial->evidence_calibration_version);
    EXPECT_EQ(receipt.word_evidence_receipts, entry.word_evidence_receipts);
    EXPECT_EQ(receipt.layer_decision_receipts, entry.layer_decision_receipts);
    EXPECT_EQ(receipt.seal_receipt, entry.seal_receipt);
    EXPECT_EQ(receipt.manual_edit_receipt, entry.manual_edit_receipt);
    // The entry holds the reducer's own presentation receipt, which has to be converted to the
    // projected type before the two can be compared.
    if (entry.presentation_receipt)
        EXPECT_EQ(receipt.presentation_receipt, ProjectedPresentationReceipt::from(*entry.presentation_receipt));
    else
        EXPECT_EQ(receipt.presentation_receipt, std::nullopt);
    // Writing and reading back must give an equal receipt, so a field that to_json or from_json
    // drops shows up here even when the checks above pass.
    EXPECT_EQ(ProjectedAcousticReceipt::from_json(receipt.to_json()).value(), receipt);
}

TEST(ReceiptProjection, SealedShapedAndConsultedOccurrences)
{
    Capture capture;
    auto const sealed = occ(0, 16000);
    auto const open = occ(16000, 24000);
    // Scripted before the seal is made, and keyed by the whole occurrence. The three word ranges
    // cover 0 to 16000 without a gap: 0 to 8000, 8000 to 12000 and 12000 to 16000.
    capture.scripted.words->finality[sealed] = { final_word(occ(0, 8000), "myślę"), final_word(occ(8000, 12000), "że"),
        final_word(occ(12000, 16000), "działa") };
    capture.add(sealed, "myślę że działa");
    capture.seal(sealed);
    // Shaping runs after the seal, so the presentation receipt can name that seal as its source,
    // which is checked further down.
    auto shaped = capture.reducer.apply_incremental_shaping_with_pause(capture.ledger, sealed, 0.7f);
    ASSERT_TRUE(shaped) << int(shaped.error().kind);
    // The second add returns the revision used from here on. It lists both occurrences, the sealed
    // one first and the open one second.
    auto revision = capture.add(open, "dobrze");
    ASSERT_TRUE(revision);
    ASSERT_EQ(revision->entries.size(), 2u);

    auto const& first = revision->entries[0];
    // Both optionals are dereferenced later, the seal receipt for the consultation request, so the
    // test stops here if either is missing.
    ASSERT_TRUE(first.presentation_receipt && first.seal_receipt);
    auto projected = project_acoustic_receipt(capture.ledger, first);
    ASSERT_TRUE(projected);
    EXPECT_EQ(projected->word_finality.size(), 3u);
    EXPECT_EQ(projected->presentation_receipt->shaped_text, "Myślę, że działa");
    EXPECT_EQ(projected->presentation_receipt->source_seal_receipt, first.seal_receipt);
    expect_projection_of(capture.ledger, first, *projected);

    auto const& second = revision->entries[1];
    auto unsealed = project_acoustic_receipt(capture.ledger, second);
    ASSERT_TRUE(unsealed);
    EXPECT_EQ(unsealed->seal_receipt, std::nullopt);
    expect_projection_of(capture.ledger, second, *unsealed);
    auto const value = unsealed->to_json();
    // Absent parts are left out of the JSON altogether, not written as null or as an empty list,
    // so the key names must not occur in the text.
    EXPECT_EQ(value.find("word_finality"), std::string::npos);
    EXPECT_EQ(value.find("presentation_receipt"), std::string::npos);

    // An occurrence without a serial yields no receipt.
    auto stranger = second;
    // Only the occurrence of the copy changes. Its other citations still look valid, so the
    // missing serial alone decides the result.
    stranger.occurrence = occ(90000, 91000);
    EXPECT_EQ(project_acoustic_receipt(capture.ledger, stranger), std::nullopt);

    // A consulted group, then coverage with a comparison.
    ConsultationRequest request { "c-1", "t-1", { { sealed, first.label, *first.seal_receipt } }, "Myślę, że działa." };
    ASSERT_TRUE(capture.reducer.apply_consultation_presentation(capture.ledger, request));
    auto presentations = ProjectedConsultationPresentation::from(capture.ledger.consultation_presentations());
    ASSERT_EQ(presentations.size(), 1u);
    // A projected member flattens the occurrence into session, epoch, start and end, here take, 1,
    // 0 and 16000, followed by the label and seal it cites.
    EXPECT_EQ(presentations[0].members,
        (std::vector<ProjectedConsultationMember> { { take, 1, 0, 16000, first.label, *first.seal_receipt } }));
    EXPECT_EQ(presentations[0].rendered_text, "Myślę, że działa.");

    ledger::SealCoverageReceipt coverage;
    coverage.session_id = take;
    coverage.capture_epoch = 1;
    // 18000 covered samples out of 24000 give the ratio 0.75 expected below, and the uncovered
    // range 18000 to 24000 accounts for the other 6000.
    coverage.speech_samples = 24000;
    coverage.covered_samples = 18000;
    coverage.uncovered_speech_ranges = { occ(18000, 24000) };
    ledger::TranscriptComparisonReceipt comparison { "a", 6, "dobrze", "b", 7, "Dobrze." };
    auto covered = capture.reducer.apply_seal_coverage(coverage, comparison);
    // The group is copied in from the ledger by hand, so that RevisionReceipts::of has a
    // consultation to project from this revision.
    covered.consultation_presentations = capture.ledger.consultation_presentations();
    auto receipts = RevisionReceipts::of(covered);
    ASSERT_TRUE(receipts.seal_coverage && receipts.comparison);
    EXPECT_EQ(receipts.seal_coverage->coverage_ratio, 0.75);
    EXPECT_EQ(receipts.seal_coverage->uncovered_speech_ranges, (std::vector<ProjectedSealCoverageRange> { { 18000, 24000 } }));
    EXPECT_EQ(*receipts.comparison, ProjectedTranscriptComparisonReceipt::from(comparison));
    EXPECT_EQ(receipts.consultation_presentations, presentations);
    // This revision was minted before the consultation and the coverage, so its revision-level
    // receipts must equal an empty set, even though its entries carry receipts of their own.
    EXPECT_EQ(RevisionReceipts::of(*revision), RevisionReceipts {});
}

} // namespace
} // namespace palavo::presentation
