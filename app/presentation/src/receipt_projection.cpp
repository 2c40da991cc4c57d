/*
 * Turns ledger and transcript data into the receipt records used for presentation, without
 * changing either source. An entry yields a receipt only when the ledger has a serial for its
 * occurrence, while a revision's receipts are built from the revision alone.
 */
#include <palavo/presentation/receipt_projection.h>

#include <palavo/acoustic_ledger/acoustic_ledger.h>

namespace palavo::presentation {

std::optional<ProjectedAcousticReceipt> project_acoustic_receipt(ledger::AcousticLedger const& ledger,
    TranscriptDocumentEntry const& entry)
{
    auto const* serial = ledger.serial_of(entry.occurrence);
    if (!serial)
        return std::nullopt;
    AcousticReceiptCitations const& citations = entry;
    // The seal lookup is passed on as it comes, so only a missing serial suppresses the receipt.
    return ProjectedAcousticReceipt::from(*serial, ledger.seal_of(entry.occurrence), citations);
}

RevisionReceipts RevisionReceipts::of(TranscriptRevision const& revision)
{
    return { ProjectedSealCoverageReceipt::from(revision.seal_coverage), ProjectedTranscriptComparisonReceipt::from(revision.comparison),
        ProjectedConsultationPresentation::from(revision.consultation_presentations) };
}

} // namespace palavo::presentation
