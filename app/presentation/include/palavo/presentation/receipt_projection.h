// The bus form of a published revision's receipts: the acoustic receipt of
// each document entry (from the ledger's serial and seal of its occurrence)
// and the receipts every evidence row of the revision repeats. The caller
// holds the ledger lock.
#pragma once

#include <optional>
#include <vector>

#include <palavo/presentation/projected_receipts.h>
#include <palavo/presentation/transcript_types.h>

namespace palavo::presentation {

// Nothing when the ledger holds no acoustic serial for the entry's occurrence
// (the bus then makes no evidence row for it); an unsealed occurrence has no
// word finality, an unshaped one no presentation receipt.
std::optional<ProjectedAcousticReceipt> project_acoustic_receipt(ledger::AcousticLedger const& ledger,
    TranscriptDocumentEntry const& entry);

struct RevisionReceipts {
    std::optional<ProjectedSealCoverageReceipt> seal_coverage;
    std::optional<ProjectedTranscriptComparisonReceipt> comparison;
    std::vector<ProjectedConsultationPresentation> consultation_presentations; // the revision's order

    static RevisionReceipts of(TranscriptRevision const& revision);
    bool operator==(RevisionReceipts const&) const = default;
};

} // namespace palavo::presentation
