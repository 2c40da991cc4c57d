// What the ledger's own operations need of the word admission: noting an
// answer, refusing a label, and the word trials' say in sealing and
// composition. One narrow interface, so the ledger can be built and tested
// before the admission stages exist; the admission later implements it in
// full.
//
// Every call runs under the caller's ledger lock, on the ledger it is given.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/acoustic_ledger/adjudication.h>
#include <palavo/acoustic_ledger/identity.h>
#include <palavo/acoustic_ledger/receipts.h>
#include <palavo/acoustic_ledger/words.h>

namespace palavo::ledger {

class AcousticLedger;
struct LedgerState;

// A committed word deleted as speechless: its occurrence, the deleted range and the slots it removed.
struct WordDeletion {
    OccurrenceIdentity occurrence;
    OccurrenceIdentity range;
    std::vector<WordSlot> slots;

    bool operator==(WordDeletion const&) const = default;
};

// A word trial whose decode was confirmed ("trial_confirmed"): the observation
// that answered it, the targets and source ranges it covered, and the words it
// left in the committed text.
struct ConfirmedWordTrial {
    ObservationIdentity source;
    std::vector<SlotTarget> targets;
    std::vector<OccurrenceIdentity> source_ranges;
    std::vector<std::string> output_words;

    bool operator==(ConfirmedWordTrial const&) const = default;
};

class WordAdmission {
public:
    virtual ~WordAdmission() = default;

    // Adds the observation to the answered set and counts it in the
    // occurrence's owner history.
    virtual void note_answered(AcousticLedger& ledger, ObservationIdentity const& observation) = 0;
    // Answers a label without changing the committed text; records one layer
    // decision and returns its verdict.
    virtual MutationReceipt refuse_replacement(AcousticLedger& ledger, ObservationIdentity const& observation,
        std::string_view label, RefuseReason reason)
        = 0;
    // An open word adjudication or a deferred anchor word of the occurrence.
    virtual bool words_unsettled(AcousticLedger const& ledger, OccurrenceIdentity const& occurrence) const = 0;
    // The final state of the occurrence's word components, or the code that
    // refuses its seal. Reads only: a refusal leaves the ledger unchanged.
    virtual std::expected<std::vector<WordFinality>, SealRefusal> word_finality(AcousticLedger const& ledger,
        OccurrenceIdentity const& occurrence) const
        = 0;
    // After the seal is stored: drops the occurrence's word adjudications and word choices.
    virtual void close_word_components(AcousticLedger& ledger, OccurrenceIdentity const& occurrence) = 0;
    // A word-deletion receipt of this occurrence exists (its words were speechless).
    virtual bool has_word_deletion(AcousticLedger const& ledger, OccurrenceIdentity const& occurrence) const = 0;
    // After a slot operation of the observation: its adjudications follow the words it moved,
    // those of words it removed are dropped, and its new words become hypotheses of their producers.
    virtual void remember_word_outputs(AcousticLedger& ledger, ObservationIdentity const& observation) = 0;

    // ---- What the decode scope accounting reads ----
    // Every word deletion of the ledger, in the order made.
    virtual std::vector<WordDeletion> word_deletions(AcousticLedger const& ledger) const = 0;
    // The occurrence's confirmed word trials.
    virtual std::vector<ConfirmedWordTrial> confirmed_word_trials(AcousticLedger const& ledger,
        OccurrenceIdentity const& occurrence) const
        = 0;

    // ---- What word adjudication asks of the word trials and decode bounds ----
    // The targets of each unresolved or trial-bound multi-word component of the occurrence.
    virtual std::vector<std::vector<SlotTarget>> unresolved_word_target_groups(AcousticLedger const& ledger,
        OccurrenceIdentity const& occurrence) const
        = 0;
    // The decode that produced the observation covers every source range of the slots.
    virtual bool asr_source_scope_complete(AcousticLedger const& ledger, ObservationIdentity const& observation,
        std::vector<WordSlot> const& slots) const
        = 0;
    // The observation is a fresh provisional Apple revision of the slots.
    virtual bool provisional_apple_revision(AcousticLedger const& ledger, ObservationIdentity const& observation,
        std::vector<WordSlot> const& slots) const
        = 0;
    // Admits a label with word pins through the word-slot pipeline.
    virtual MutationReceipt admit_word_slots(AcousticLedger& ledger, ObservationIdentity const& observation,
        std::string_view label, std::vector<WordPin> const& pins)
        = 0;
    // Settles the deferred edge words whose decode window the observation closed.
    virtual void settle_closed_edge_words(AcousticLedger& ledger, ObservationIdentity const& observation) = 0;

protected:
    // Implementations keep their bookkeeping in the ledger's own state.
    static LedgerState& state_of(AcousticLedger& ledger);
};

// The admission over the ledger's own operations: answers are noted in the
// owner history, refusals are recorded as layer decisions, and settling,
// finality, remembering, the word trial questions and the word-slot pipeline
// are the ledger's own.
class PlainWordAdmission : public WordAdmission {
public:
    void note_answered(AcousticLedger& ledger, ObservationIdentity const& observation) override;
    MutationReceipt refuse_replacement(AcousticLedger& ledger, ObservationIdentity const& observation,
        std::string_view label, RefuseReason reason) override;
    bool words_unsettled(AcousticLedger const& ledger, OccurrenceIdentity const& occurrence) const override;
    // The ledger's own components and deferred words.
    std::expected<std::vector<WordFinality>, SealRefusal> word_finality(AcousticLedger const& ledger,
        OccurrenceIdentity const& occurrence) const override;
    void close_word_components(AcousticLedger& ledger, OccurrenceIdentity const& occurrence) override;
    bool has_word_deletion(AcousticLedger const& ledger, OccurrenceIdentity const& occurrence) const override;
    void remember_word_outputs(AcousticLedger& ledger, ObservationIdentity const& observation) override;
    // The ledger's speechless-word deletions.
    std::vector<WordDeletion> word_deletions(AcousticLedger const& ledger) const override;
    std::vector<ConfirmedWordTrial> confirmed_word_trials(AcousticLedger const& ledger,
        OccurrenceIdentity const& occurrence) const override;
    // The ledger's own answers: its unresolved components, the decode scope of the observation's
    // window, its staged Apple revisions, the word-slot pipeline and the settling of deferred words.
    std::vector<std::vector<SlotTarget>> unresolved_word_target_groups(AcousticLedger const& ledger,
        OccurrenceIdentity const& occurrence) const override;
    bool asr_source_scope_complete(AcousticLedger const& ledger, ObservationIdentity const& observation,
        std::vector<WordSlot> const& slots) const override;
    bool provisional_apple_revision(AcousticLedger const& ledger, ObservationIdentity const& observation,
        std::vector<WordSlot> const& slots) const override;
    // The label's pins; the label is their words joined.
    MutationReceipt admit_word_slots(AcousticLedger& ledger, ObservationIdentity const& observation, std::string_view label,
        std::vector<WordPin> const& pins) override;
    void settle_closed_edge_words(AcousticLedger& ledger, ObservationIdentity const& observation) override;
};

} // namespace palavo::ledger
