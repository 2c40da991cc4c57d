// Where the ledger explains itself: the decision trail and the per-seal slot
// receipts of its capture. One interface given to the ledger when it is built;
// the default records nothing.
//
// The ledger asks `is_enabled` before building any trail record, so a capture
// without a trail pays nothing. Every hook runs under the caller's ledger lock
// and must not block.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include <palavo/acoustic_ledger/adjudication.h>
#include <palavo/acoustic_ledger/identity.h>
#include <palavo/acoustic_ledger/receipts.h>
#include <palavo/acoustic_ledger/trail_admission.h>
#include <palavo/acoustic_ledger/words.h>

namespace palavo::energy {
struct AcousticSpeechEvidence;
}

namespace palavo::ledger {

class AcousticLedger;

// What the slot trace of an operation that changes word slots was opened with.
struct SlotTraceInput {
    std::string_view operation; // "merge", "rewrite", "words" or "split"
    std::vector<SlotTarget> targets;                                  // a merge's targets
    std::optional<DictionarySlotRule> rule;                           // a merge's rule
    std::vector<std::pair<SlotTarget, DictionarySlotRule>> rewrites;  // a rewrite's requested pairs, in order
    std::vector<WordPin> words;                                       // an admission's words; a split's children
    std::optional<SlotTarget> split_target;                           // a split's target
    std::optional<std::string> word_policy;                           // the word-level policy in force, when one is
};

class LedgerTrail {
public:
    virtual ~LedgerTrail() = default;

    // A decision trail is open for the occurrence's capture.
    virtual bool is_enabled(OccurrenceIdentity const&) const { return false; }

    // ---- Decision trail records (only called when enabled) ----
    virtual void qualification(AcousticEvidence const&, EnergyCalibration const&) { }
    // "schedule" with the scheduled producers, "observer" with the one added,
    // "return" with the returning producer.
    virtual void frontier(OccurrenceIdentity const&, std::string_view /*operation*/, std::vector<ObservationProducer> const&) { }
    // Right after the receipt was appended, with the admission input it took.
    virtual void decision(AcousticLedger const&, LayerDecisionReceipt const&, std::optional<TrailAdmission> /*input*/) { }
    virtual void occurrence_sealed(OccurrenceIdentity const&, std::string_view /*seal_id*/, std::vector<WordFinality> const&) { }
    virtual void coverage_recorded(AcousticLedger const&, SealCoverageReceipt const&) { }
    // The occurrence was first added to the pending text recoveries.
    virtual void recovery_required(AcousticLedger const&, OccurrenceIdentity const&) { }
    // An empty word-level decode over measured speech, with whether its scope was accounted.
    virtual void decode_work(AcousticLedger const&, ObservationIdentity const&, OccurrenceIdentity const& /*window*/,
        energy::AcousticSpeechEvidence const&, bool /*accounted*/)
    {
    }

    // Opens the slot trace of a merge or a dictionary rewrite, before it commits.
    virtual void slot_start(AcousticLedger const&, ObservationIdentity const&, SlotTraceInput const&) { }
    // Closes it after the operation, whatever its result.
    virtual void slot_end(AcousticLedger const&, ObservationIdentity const&) { }

    // ---- Word trials: "word_trial_opened" with the trial, "word_trial_closed" with its receipt ----
    virtual void word_trial_opened(AcousticLedger const&, WordTrial const&) { }
    virtual void word_trial_closed(AcousticLedger const&, WordTrialReceipt const&) { }

    // ---- Slot receipts (called for every new occurrence seal; the capture's
    // slot receipt file, when one is open, takes one line) ----
    virtual void slot_receipt(AcousticLedger const&, LedgerSealReceipt const&) { }
};

} // namespace palavo::ledger
