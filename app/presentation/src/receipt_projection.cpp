#include <palavo/presentation/receipt_projection.h>

#include <palavo/acoustic_ledger/acoustic_ledger.h>

namespace palavo::presentation {

std::optional<ProjectedAcousticReceipt> project_acoustic_receipt(ledger::AcousticLedger const& ledger,
    TranscriptDocumentEntry const& entry)
{
    auto const* serial = ledger.serial_of(entry.occurrence);
    if (!serial)
        return std::nullopt;
    return ProjectedAcousticReceipt::from(*serial, ledger.seal_of(entry.occurrence),
        AcousticReceiptCitations {
            .word_evidence_receipts = entry.word_evidence_receipts,
            .layer_decision_receipts = entry.layer_decision_receipts,
            .seal_receipt = entry.seal_receipt,
            .manual_edit_receipt = entry.manual_edit_receipt,
            .presentation_receipt = entry.presentation_receipt,
        });
}

RevisionReceipts RevisionReceipts::of(TranscriptRevision const& revision)
{
    return { ProjectedSealCoverageReceipt::from(revision.seal_coverage), ProjectedTranscriptComparisonReceipt::from(revision.comparison),
        ProjectedConsultationPresentation::from(revision.consultation_presentations) };
}

} // namespace palavo::presentation
