// Everything one capture's acoustic ledger holds. The ledger is never
// serialised as a whole: its facts leave it as receipts, trail records and
// projections. Ordered containers iterate in occurrence order; the receipt
// lists only grow.
//
// Each section names the operations that own its fields. Operations added in
// their own source files add their fields to their own section here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <palavo/acoustic_ledger/adjudication.h>
#include <palavo/acoustic_ledger/anchor_words.h>
#include <palavo/acoustic_ledger/conservation.h>
#include <palavo/acoustic_ledger/decode_fences.h>
#include <palavo/acoustic_ledger/document_receipts.h>
#include <palavo/acoustic_ledger/identity.h>
#include <palavo/acoustic_ledger/receipts.h>
#include <palavo/acoustic_ledger/speech_coverage.h>
#include <palavo/acoustic_ledger/trail_admission.h>
#include <palavo/acoustic_ledger/word_trials.h>
#include <palavo/acoustic_ledger/word_verdict.h>
#include <palavo/acoustic_ledger/words.h>
#include <palavo/energy/capture_energy.h>
#include <palavo/energy/speech_islands.h>

namespace palavo::ledger {

// A Whisper word cut at a live edge, held until the audio around it settles.
struct DeferredAnchorWord {
    WordHypothesis hypothesis;
    OccurrenceIdentity occurrence;
    OccurrenceIdentity target_range; // on the decode window's capture
    SlotTarget slot_target;

    bool operator==(DeferredAnchorWord const&) const = default;
};

// Word adjudication (ledger_word_*.cpp): components, word choices, speechless-word deletions, deferred edge words.
struct WordAdjudicationState {
    // Appended at the end, removed by index; at most `max_components`.
    std::vector<WordAdjudication> components;
    // In arrival order; an occurrence's receipts go when its components close.
    std::vector<WordChoiceReceipt> word_choices;
    // Committed words removed as speechless, in the order made; never pruned.
    std::vector<WordDeletionReceipt> word_deletions;
    // Labels answered through the admission paths (those kept visible without a
    // position are counted in `kept_visible_unanchored`).
    std::uint64_t observations_admitted { 0 };
    // Whisper words cut at a live edge, in creation order (ledger_word_settling.cpp).
    std::vector<DeferredAnchorWord> deferred_anchor_words;

    static constexpr std::size_t max_components = 4096;

    bool operator==(WordAdjudicationState const&) const = default;
};

// The label counters are its base: the conservation receipt takes them in one piece.
struct LedgerState : LedgerCounters {
    // ---- Committed text, qualification and sealing (qualify, seal, coverage) ----
    std::map<OccurrenceIdentity, CommittedObservation> committed;
    // An occurrence is qualified exactly when it has a serial.
    std::map<OccurrenceIdentity, AcousticSerial> serials;
    // Qualified occurrences by end sample, for overlap queries; only grows.
    std::map<std::uint64_t, std::set<OccurrenceIdentity>> qualified_by_end;
    // Qualified but not sealed when qualified; sealing removes them.
    std::set<OccurrenceIdentity> unsealed;
    std::map<OccurrenceIdentity, ObservationFrontier> frontiers;
    std::map<OccurrenceIdentity, LedgerSealReceipt> seals;
    // In the order made, never two equal ones.
    std::vector<LedgerSealReceipt> terminal_seals;
    std::set<OccurrenceIdentity> pending_text_recoveries;
    std::optional<SealCoverageReceipt> latest_seal_coverage;
    // Unix milliseconds of the first terminal seal; absent when the clock read failed.
    std::optional<std::uint64_t> terminal_sealed_at_ms;
    std::optional<energy::SpeechIslandEvidence> speech_islands;
    // Set by the live session when it binds; readers assume 16000 Hz without it.
    std::optional<std::uint32_t> sample_rate;

    // ---- Producer history and layer decisions (record_layer_decision, word admission) ----
    std::map<OccurrenceIdentity, OwnerHistory> owner_histories;
    std::unordered_set<ObservationIdentity> answered;
    // A decision's index is its ordinal.
    std::vector<LayerDecisionReceipt> layer_decisions;
    // Staged by the admission, taken by the next layer decision.
    std::optional<TrailAdmission> pending_admission;
    // Committed occurrences whose label runs faster than 30 characters a second.
    std::set<OccurrenceIdentity> clock_lie_occurrences;
    std::vector<SlotAlternative> slot_alternatives;

    // ---- Slot operations (ledger_slot_operations.cpp) ----
    // An operation's index is its number.
    std::vector<SlotOperationReceipt> slot_operations;
    // Per occurrence that received an output slot, its operation numbers ascending.
    std::map<OccurrenceIdentity, std::vector<std::size_t>> slot_operation_index;
    // Observations that own word-level output (committed through a slot operation or an admission).
    std::unordered_set<ObservationIdentity> slotted_observations;
    // The word ranges (start, end) a word-level decode returned, written by the admission.
    std::unordered_map<ObservationIdentity, std::vector<std::pair<std::uint64_t, std::uint64_t>>> word_decode_ranges;
    std::vector<ManualEditReceipt> manual_edits;

    // ---- Measured speech against word pins (ledger_speech_coverage.cpp) ----
    // The capture's speech evidence, replaced whole.
    std::optional<energy::AcousticSpeechEvidence> speech_evidence;

    // ---- Speech anchors (ledger_speech_anchors.cpp, ledger_anchor_normalization.cpp) ----
    // Every word normalised onto anchors, oldest first; never pruned.
    std::vector<AnchorWordRecord> anchor_words;
    // The capture's speech anchors, replaced whole.
    std::optional<energy::SpeechAnchorEvidence> anchor_evidence;
    // The linear RMS floor the anchors are measured at; bound once.
    std::optional<float> anchor_floor;
    // Quiet fences that came with the anchor evidence.
    std::optional<std::vector<OccurrenceIdentity>> anchor_quiet_fences;
    // The capture's range [0, reach) once its active speech was measured to the energy record's reach.
    std::optional<OccurrenceIdentity> measured_capture_extent;

    // ---- Document-level receipts ----
    std::optional<ManualDocumentCaptureReceipt> manual_capture;
    std::vector<ManualDocumentRevisionReceipt> manual_revisions;
    std::vector<IncrementalShapingReceipt> incremental_shapings;
    // The newest shaping of each occurrence, as an index into `incremental_shapings`.
    std::map<OccurrenceIdentity, std::size_t> shaping_index;
    std::vector<ConsultationPresentationReceipt> consultation_presentations;

    // ---- Decode evidence (decode fences and complete decodes) ----
    // Per session and epoch, sorted disjoint spans [start, end) covered by complete decodes.
    std::map<std::string, std::map<std::uint64_t, std::vector<std::pair<std::uint64_t, std::uint64_t>>>> complete_decode_spans;

    // ---- Decode fences, returned-word debt and decode scope (ledger_decode_fences.cpp) ----
    // Written by the live session after each decode-window measurement.
    std::optional<DecodeFenceEnergy> decode_fence_energy;
    // The window (start, end) each word-level decode covered; written by the admission and by empty decodes.
    std::unordered_map<ObservationIdentity, std::pair<std::uint64_t, std::uint64_t>> decode_windows;
    // Decodes that returned no words over measured speech.
    std::unordered_set<ObservationIdentity> empty_decodes;
    // Words a producer returned for the occurrence that were not admitted (filled by the admission).
    std::map<OccurrenceIdentity, std::vector<WordSlot>> returned_word_debt;
    std::optional<AssignedWordPinBatch> assigned_word_pins;
    // One per group slot of a regrouping proven by speech-pin coverage.
    std::vector<GroupSpeechCoverageReceipt> group_speech_coverage_receipts;

    // ---- Word trials and staged word evidence (ledger_word_trials.cpp, ledger_decode_bounds.cpp,
    // ledger_word_trial_selection.cpp) ----
    WordTrialState word_trials;
    // ---- Word adjudication (ledger_word_*.cpp) ----
    WordAdjudicationState word_adjudication;

    // ---- Session conservation (copied by the conservation receipt) ----
    // Written by their owners elsewhere; the ledger starts them absent.
    std::optional<std::uint64_t> first_covered_sample;
    std::optional<std::uint64_t> last_covered_sample;

    bool operator==(LedgerState const&) const = default;
};

} // namespace palavo::ledger
