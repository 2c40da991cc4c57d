// The acoustic ledger of one capture: every producer's word observations on
// the capture's sample clock, their qualification by measured audio, the
// layer decision made on every label, occurrence and terminal seals, seal
// coverage and terminal finality, and the document-level receipts.
//
//   SharedLedger shared;
//   shared.with_lock([&](AcousticLedger& ledger) {
//       ledger.qualify(evidence, calibration);
//       ledger.schedule_frontier(occurrence, { ObservationProducer::Apple });
//       ...
//       return ledger.terminal_finality("take-1", 1);
//   });
//
// Refusals are values, never errors, and a refused call changes nothing
// (except `seal_terminal`, which keeps the seals it made before refusing).
// The ledger has no lock of its own: every holder shares one `SharedLedger`
// and calls it under that lock. Operations never block.
//
// The word admission adds its own operations to this class in its own
// source files; until then the ledger reaches it through `WordAdmission`.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <palavo/acoustic_ledger/conservation.h>
#include <palavo/acoustic_ledger/decode_fences.h>
#include <palavo/acoustic_ledger/ledger_state.h>
#include <palavo/acoustic_ledger/ledger_trail.h>
#include <palavo/acoustic_ledger/resegmentation.h>
#include <palavo/acoustic_ledger/speech_anchors.h>
#include <palavo/acoustic_ledger/speech_coverage.h>
#include <palavo/acoustic_ledger/word_admission.h>
#include <palavo/acoustic_ledger/word_trials.h>
#include <palavo/base/error.h>
#include <palavo/acoustic_ledger/word_evidence_view.h>
#include <palavo/acoustic_ledger/recovery_diagnostics.h>
#include <palavo/acoustic_ledger/word_verdict.h>

namespace palavo::energy {
struct AcousticSpeechEvidence;
}

namespace palavo::ledger {

// Light+ shaping of one live span given the text to its left; empty for a blank span.
using LiveSpanShaper = std::function<std::string(std::string_view left_context, std::string_view span, bool sentence_break_before)>;

// What a ledger is built with. Every member has a working default.
struct LedgerDeps {
    // Default: `PlainWordAdmission`.
    std::shared_ptr<WordAdmission> words;
    // Default: records nothing.
    std::shared_ptr<LedgerTrail> trail;
    // Default: none, so no incremental shaping can be reproduced (each is refused).
    LiveSpanShaper apply_live_span;
    // Milliseconds since the Unix epoch; negative when the clock is before it. Default: the system clock.
    std::function<std::int64_t()> now_unix_ms;
    // Default: committed word pin ranges from the slotted observations, no word choices, no staged evidence.
    std::shared_ptr<WordEvidenceView> word_evidence;
};

// The samples a slot's anchored-word relations can reach on its capture: its own range, the
// anchors of its identity, the word it was paired with and its source ranges. Two slots whose
// reaches do not meet neither target nor stand on the same anchored word.
struct WordReach {
    std::uint64_t low { 0 };
    std::uint64_t high { 0 };
    bool anywhere { false }; // something lies on another capture

    bool meets(WordReach const& other) const { return anywhere || other.anywhere || (low <= other.high && other.low <= high); }
};

class WordNeighbourhood;

// Who owns a word pin that overlaps several candidate occurrences.
struct OverlapPinClass {
    enum class Kind : unsigned char { Member, Committed, Unrouted };
    enum class Unrouted : unsigned char { EmptyPin, NoCandidate, Ambiguous };
    Kind kind { Kind::Unrouted };
    std::size_t index { 0 };                  // Member only
    Unrouted reason { Unrouted::Ambiguous }; // Unrouted only

    static OverlapPinClass member(std::size_t index) { return { Kind::Member, index, Unrouted::Ambiguous }; }
    static OverlapPinClass committed() { return { Kind::Committed, 0, Unrouted::Ambiguous }; }
    static OverlapPinClass unrouted(Unrouted reason) { return { Kind::Unrouted, 0, reason }; }
    bool operator==(OverlapPinClass const&) const = default;
};

// A document-level refusal: a static snake_case token.
template<typename T>
using DocumentResult = std::expected<T, std::string_view>;

class AcousticLedger {
public:
    explicit AcousticLedger(LedgerDeps deps = {});
    AcousticLedger(AcousticLedger const&) = delete;
    AcousticLedger& operator=(AcousticLedger const&) = delete;

    // The whole state, for projections (truth card, trail) and tests.
    LedgerState const& state() const { return m_state; }

    // ---- Clones for work that must leave no record (the Light+ tick) ----
    // A copy of the state whose trail and slot-receipt hooks record nothing.
    std::unique_ptr<AcousticLedger> tick_clone() const;
    // Swaps states with `clone` (adopting its work); each ledger keeps its own deps,
    // so the live ledger keeps its trail. Swapping again undoes it.
    void adopt_state(AcousticLedger& clone);

    // ---- Qualification (ledger_qualification.cpp) ----
    AdmissionReceipt qualify(AcousticEvidence const& evidence, EnergyCalibration const& calibration);
    bool is_qualified(OccurrenceIdentity const& occurrence) const { return m_state.serials.contains(occurrence); }
    std::vector<OccurrenceIdentity> qualified_occurrences() const;
    // Qualified occurrences of the range's capture sharing a sample with it, in order.
    std::vector<OccurrenceIdentity> qualified_occurrences_overlapping(OccurrenceIdentity const& range) const;
    void set_sample_rate(std::optional<std::uint32_t> rate) { m_state.sample_rate = rate; }

    // ---- Frontiers (ledger_qualification.cpp) ----
    void schedule_frontier(OccurrenceIdentity const& occurrence, std::set<ObservationProducer> producers);
    bool schedule_observer(OccurrenceIdentity const& occurrence, ObservationProducer producer);
    // True only when this return closed a frontier that was open.
    bool note_frontier_return(OccurrenceIdentity const& occurrence, ObservationProducer producer);
    // An Apple label after a Whisper-closed frontier may reopen it for Apple and Lexicon.
    bool schedule_late_apple_label(ObservationIdentity const& observation, std::string_view label);

    // ---- Queries (ledger_queries.cpp) ----
    std::vector<OccurrenceIdentity> occurrences() const;
    std::vector<LayerDecisionReceipt> const& layer_trail() const { return m_state.layer_decisions; }
    std::vector<LayerDecisionReceipt> layer_trail_for(OccurrenceIdentity const& occurrence) const;
    std::vector<SlotAlternative> const& slot_alternatives() const { return m_state.slot_alternatives; }
    LedgerConservation conservation() const;
    bool has_no_capture_facts() const;
    // Refused (false) when committed occurrences exist and none is of the evidence's capture.
    bool record_speech_islands(energy::SpeechIslandEvidence evidence);

    // ---- Committed text, serials and seals (ledger_sealing.cpp) ----
    std::optional<std::string> text_of(OccurrenceIdentity const& occurrence) const;
    std::vector<WordSlot> slots_of(OccurrenceIdentity const& occurrence) const;
    AcousticSerial const* serial_of(OccurrenceIdentity const& occurrence) const;
    LedgerSealReceipt const* seal_of(OccurrenceIdentity const& occurrence) const;
    bool is_sealed(OccurrenceIdentity const& occurrence) const { return m_state.seals.contains(occurrence); }
    LedgerSealReceipt const* seal_receipt(std::string_view seal_id) const;
    bool authenticates_seal(LedgerSealReceipt const& receipt) const;
    bool authenticates_seal_reference(OccurrenceIdentity const& occurrence, std::string_view seal_id) const;
    std::expected<LedgerSealReceipt, SealRefusal> seal(OccurrenceIdentity const& occurrence);
    std::expected<LedgerSealReceipt, SealRefusal> seal_terminal(std::string_view session, std::uint64_t capture_epoch);

    // ---- Composition (ledger_composition.cpp) ----
    std::expected<OccurrenceComposition, CompositionRefusal> compose(OccurrenceIdentity const& span) const;

    // ---- Slot operations and their provenance (ledger_slot_operations.cpp) ----
    // The committed slots the targets name, in target order. `authority_required`:
    // the operating observation must outrank every target slot.
    std::expected<std::vector<WordSlot>, SlotOperationRefusal> resolve_slot_targets(ObservationIdentity const& observation,
        std::vector<SlotTarget> const& targets, bool authority_required) const;
    // Applies an operation whose targets were just resolved under the same lock.
    // False (logged, nothing changed) when its occurrence or sources have vanished.
    bool commit_slot_operation(SlotOperationReceipt receipt);
    // Appends the operation without changing committed text.
    void record_slot_operation(SlotOperationReceipt receipt);
    std::vector<SlotOperationReceipt> const& slot_operations() const { return m_state.slot_operations; }
    static OccurrenceIdentity slot_own_range(WordSlot const& slot);
    // The ranges of the source words a committed slot stands on; never empty. Fills a lookup cache: one thread at a time.
    std::vector<OccurrenceIdentity> slot_source_ranges(WordSlot const& slot) const;
    bool slot_descends_from(WordSlot const& slot, WordSlot const& ancestor) const;
    // The first slot of the lineage that is not a dictionary rewrite of the same geometry.
    std::optional<WordSlot> geometry_preserving_word_source(WordSlot const& slot) const;
    std::optional<WordSlot> complete_word_source(WordSlot const& slot) const;
    bool complete_word_slot(WordSlot const& slot) const { return complete_word_source(slot).has_value(); }
    bool coarse_word_source(WordSlot const& slot) const;
    // The committed label has fewer than 4 letters or digits a second over at least 1.5 s.
    bool sparse_label_owner(OccurrenceIdentity const& occurrence) const;

    // ---- Measured speech against word pins (ledger_speech_coverage.cpp) ----
    void record_speech_evidence(energy::AcousticSpeechEvidence evidence);
    // The stored evidence when it is measured, of the range's capture and reaches its end; else null.
    energy::AcousticSpeechEvidence const* measured_speech_for(OccurrenceIdentity const& range) const;
    // Every measured speech stretch inside the range under one of the slots' ranges; none when some
    // speech is uncovered, no evidence applies, or the range holds no speech at all.
    std::optional<SpeechCoverage> speech_pin_coverage(ObservationIdentity const& observation, OccurrenceIdentity const& range,
        std::vector<WordSlot> const& slots) const;
    std::optional<SpeechCoverage> group_speech_coverage(ObservationIdentity const& observation, WordSlot const& group,
        std::vector<WordSlot> const& slots) const;
    // Retiring `retiring` for `replacements` (with `batch` retired alongside) leaves no
    // unaccounted stretch of its range.
    bool slot_retirement_has_acoustic_coverage(ObservationIdentity const& observation, WordSlot const& retiring,
        std::vector<WordSlot> const& replacements, std::vector<WordSlot> const& batch) const;

    // ---- Speech anchors and anchored word identity (ledger_speech_anchors.cpp) ----
    // The live session's measurement of the capture's anchors, with the quiet fences that came with it.
    void record_speech_anchor_evidence(energy::SpeechAnchorEvidence evidence,
        std::optional<std::vector<OccurrenceIdentity>> quiet_fences = std::nullopt);
    void record_measured_capture_extent(OccurrenceIdentity extent) { m_state.measured_capture_extent = std::move(extent); }
    // Binds the first finite floor in (0, 1]; true when the ledger now uses exactly this floor.
    bool bind_speech_anchor_floor(float floor);
    // The anchors on the range's capture that overlap it, clipped to it; none without applicable
    // evidence. Re-measures the evidence when the decode-fence energy is held.
    std::optional<std::vector<energy::SpeechAnchor>> measured_word_anchors(OccurrenceIdentity const& range);
    std::vector<OccurrenceIdentity> authenticated_anchor_quiet_fences() const;
    // The identity of the newest anchor word of the slot's geometry-preserving source; null when
    // none. Points into the ledger's state: valid until the next word is normalised.
    WordAnchorIdentity const* word_anchor_identity(WordSlot const& slot) const;
    // The newest anchor word record of exactly this slot, or null (same validity).
    AnchorWordRecord const* word_anchor_source(WordSlot const& slot) const;
    // The range the producer declared for the slot's geometry-preserving source.
    std::optional<OccurrenceIdentity> original_anchor_word_range(WordSlot const& slot) const;
    // Neither slot has an anchored identity.
    bool unmeasured_pair(WordSlot const& x, WordSlot const& y) const;
    bool same_anchored_word(WordSlot const& x, WordSlot const& y) const;
    WordReach word_reach(WordSlot const& slot) const;
    // Anchored words of the committed neighbours of the range (within one second of it) whose
    // declared pins lie inside one of `windows`; empty without a known sample rate.
    std::vector<WordSlot> adjacent_boundary_words(OccurrenceIdentity const& range,
        std::vector<std::pair<std::uint64_t, std::uint64_t>> const& windows) const;
    // The floor measured anchors use without a bound one: the noise floor clamped to
    // [1e-8, 0.01], raised by 8 dB.
    static float anchor_floor_from_noise(float noise_floor_rms);

    // ---- Anchor normalisation and declared sequences (ledger_anchor_normalization.cpp) ----
    // Ties every word of a new label to the anchors under it and pairs words with anchored
    // committed words; appends one anchor word record per normalised slot. A failure changes nothing.
    std::expected<AnchorNormalization, AnchorNormalizationFailure> normalize_anchor_words(
        ObservationIdentity const& observation, std::vector<WordPin> const& pins, std::vector<WordSlot> const& committed);
    // The committed geometry under one-word pins that match the committed slots one to one.
    std::optional<std::vector<WordSlot>> declared_sequence_geometry(ObservationIdentity const& observation,
        std::vector<WordPin> const& pins, std::vector<WordSlot> const& committed) const;
    // The pins mapped onto committed slots (and `neighbours`, anchored slots of neighbouring
    // occurrences) by an order-preserving alignment; none when it cannot run or is too large.
    std::optional<DeclaredSequenceAlignment> declared_sequence_alignment(ObservationIdentity const& observation,
        std::vector<WordPin> const& pins, std::vector<WordSlot> const& committed,
        std::vector<WordSlot> const& neighbours = {}) const;
    // Records the correspondence when the candidates have the committed slots' geometry and words.
    bool record_sequence_binding(ObservationIdentity const& observation, std::optional<std::vector<WordSlot>> const& candidates,
        std::vector<WordPin> const& pins);
    // After the observation's slots were committed: records each slot moved off its declared range.
    void record_anchor_normalizations(ObservationIdentity const& observation);

    // ---- Slot targets on anchored words (ledger_slot_targets.cpp) ----
    // The slot stands on the source word.
    bool pin_targets_source(WordSlot const& slot, WordSlot const& source) const;
    // The one-word slot, moved onto the pin range, still stands on itself.
    bool word_slot_targets_pin(WordSlot const& slot, OccurrenceIdentity const& pin) const;
    // (found, index into `committed`): the one committed word the label slot's one new word replaces.
    std::pair<bool, std::size_t> ordinary_word_target(std::vector<WordSlot> const& committed,
        std::vector<WordSlot> const& new_slots, WordSlot const& label_slot) const;
    // A repeated word among the new slots could stand on more than one committed slot (or the reverse).
    bool repetition_target_ambiguous(std::vector<WordSlot> const& committed, std::vector<WordSlot> const& new_slots) const;

    // ---- Layer decisions (ledger_decisions.cpp) ----
    void record_layer_decision(ObservationIdentity const& observation, std::string_view label, MutationReceipt verdict,
        std::optional<OccurrenceIdentity> clock_lie_blocker = std::nullopt);

    // ---- Word admission (ledger_word_admission.cpp) ----
    void note_answered(ObservationIdentity const& observation);
    MutationReceipt refuse_replacement(ObservationIdentity const& observation, std::string_view label, RefuseReason reason);
    // Stages the admission input of the next layer decision when the trail is on and none is staged.
    void record_non_mutating_input(ObservationIdentity const& observation, TrailNonMutatingInput input);

    // ---- Label admission entry points (ledger_word_entry.cpp) ----
    // A whole label without word geometry.
    MutationReceipt admit(ObservationIdentity const& observation, std::string_view label);
    MutationReceipt admit_with_slots(ObservationIdentity const& observation, std::string_view label,
        std::optional<std::vector<WordSlot>> offered, bool slot_revision);
    // An Apple label with its word pins: through the word-slot pipeline when the pins spell the label.
    MutationReceipt admit_pinned_label(ObservationIdentity const& observation, std::string_view label,
        std::vector<WordPin> const& pins);
    // The next identity for the producer's answer on the occurrence; none (logged) when its
    // generation counter is exhausted.
    std::optional<ObservationIdentity> next_word_observation(ObservationProducer producer, std::uint64_t request,
        OccurrenceIdentity const& occurrence) const;
    void note_covered_span(OccurrenceIdentity const& occurrence);
    // The first clock-lie occurrence over `occurrence` that one of the slots was observed outside of.
    std::optional<OccurrenceIdentity> replace_neighbour(OccurrenceIdentity const& occurrence, std::vector<WordSlot> const& slots) const;

    // ---- Slot batch admission (ledger_slot_batch.cpp) ----
    // The one place an answer changes committed text; every outcome is one receipt.
    MutationReceipt admit_slot_batch(ObservationIdentity const& observation, std::string_view label,
        std::optional<std::vector<WordSlot>> offered, bool slot_revision, std::vector<SlotOperationReceipt> operations);

    // ---- Refusals and non-mutating answers (ledger_word_refusals.cpp) ----
    MutationReceipt refuse_replayed_range(ObservationIdentity const& observation, std::string_view label);
    std::optional<MutationReceipt> refuse_superseded_stub(ObservationIdentity const& observation, std::string_view label,
        OccurrenceIdentity const& stub);
    MutationReceipt keep_visible_unanchored(ObservationIdentity const& observation, std::string_view label, NoAuthorityReason reason);
    // Kept unless an equal alternative is held.
    void retain_slot_alternative(ObservationIdentity const& observation, std::string_view label, std::vector<WordSlot> slots,
        std::string_view reason);
    void refuse_word_slot(ObservationIdentity const& observation, WordSlot const& slot, std::vector<WordSlot> alternatives,
        std::string_view reason);
    void record_word_slot_refusal(ObservationIdentity const& observation, WordSlot const& slot, bool retain);
    void retain_rejected_word_pin(ObservationIdentity const& observation, WordSlot const& slot);
    void retain_rejected_decode_word(ObservationIdentity const& observation, WordPin const& pin);

    // ---- Word pin and label questions (ledger_word_pins.cpp) ----
    std::optional<std::size_t> word_owner_index(OccurrenceIdentity const& pin, std::vector<OccurrenceIdentity> const& candidates) const;
    OverlapPinClass classify_overlap_pin(OccurrenceIdentity const& pin, std::uint64_t window_start, std::uint64_t window_end,
        std::vector<OccurrenceIdentity> const& candidates, bool midpoint_mode) const;
    bool matching_word_slot(OccurrenceIdentity const& occurrence, OccurrenceIdentity const& pin, std::string_view word,
        bool whisper_only) const;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> committed_word_pin_ranges(OccurrenceIdentity const& occurrence) const;
    std::vector<std::pair<OccurrenceIdentity, OccurrenceIdentity>> assigned_word_pin_ranges(ObservationIdentity const& observation) const;
    bool edge_token_duplicate(WordSlot const& a, WordSlot const& b, std::string_view token) const;

    // ---- Speechless words (ledger_word_verdicts.cpp) ----
    std::expected<WordDeletionReceipt, SlotOperationRefusal> remove_word_with_verdict(ObservationIdentity const& observation,
        SlotTarget const& target, WordVerdictReceipt const& verdict);
    std::vector<WordDeletionReceipt> const& word_deletions() const { return m_state.word_adjudication.word_deletions; }

    // ---- Word components and hypotheses (ledger_word_components.cpp) ----
    // The hypothesis `sources`, as labelled by the observation, give for `targets`.
    WordHypothesis hypothesis(ObservationIdentity const& observation, std::vector<WordSlot> const& targets,
        std::vector<WordSlot> const& sources) const;
    // The hypothesis narrowed to word k of `slots`; an empty hypothesis (logged) when k is out of range.
    WordHypothesis project_word_hypothesis(WordHypothesis const& hypothesis, std::vector<WordSlot> const& slots, std::size_t k) const;
    // A new component for the slots' targets that absorbs the occurrence's components inside them; not inserted.
    WordAdjudication component_for_sources(OccurrenceIdentity const& occurrence, std::vector<WordSlot> const& slots) const;
    // Makes sure a component with exactly the slots' targets exists; its index.
    std::size_t group_word_trial_component(std::size_t index, std::vector<WordSlot> const& slots);
    // A word choice taken outside the full adjudication.
    void record_word_choice(ObservationIdentity const& observation, std::vector<WordSlot> const& current,
        std::vector<WordSlot> const& candidate, std::string_view reason, bool accepted);
    // The final state of the occurrence's components, then its deferred words (unresolved).
    std::vector<WordFinality> word_finality(OccurrenceIdentity const& occurrence) const;
    // Drops the occurrence's components and its word choice receipts.
    void close_word_components(OccurrenceIdentity const& occurrence);
    // A component of the occurrence with an open word trial, or a deferred anchor word of it:
    // its words are still being decided, so it cannot be sealed yet.
    bool words_unsettled(OccurrenceIdentity const& occurrence) const;
    // The word trials of the occurrence that a word choice confirmed ("trial_confirmed"), in
    // the order chosen: the answering observation, the targets and source ranges it covered,
    // and the words it left.
    std::vector<ConfirmedWordTrial> confirmed_word_trials(OccurrenceIdentity const& occurrence) const;
    // In order: the oldest first, a component moved to the end last.
    std::vector<WordAdjudication> const& word_components() const;
    std::vector<WordChoiceReceipt> const& word_choices() const { return m_state.word_adjudication.word_choices; }

    // ---- Source adjudication (ledger_word_sources.cpp) ----
    // 0 keeps the current words, 1 accepts the candidate, 2 is not a case for word adjudication.
    std::uint8_t adjudicate_word_sources(ObservationIdentity const& observation, std::vector<WordSlot> const& current,
        std::vector<WordSlot> const& candidate);

    // ---- Coverage, text recovery and terminal finality (ledger_coverage.cpp) ----
    SealCoverageReceipt assess_seal_coverage(std::string_view session, std::uint64_t capture_epoch,
        energy::AcousticSpeechEvidence const& evidence, std::uint64_t incomplete_threshold_samples) const;
    bool record_seal_coverage(SealCoverageReceipt receipt);
    std::optional<SealCoverageReceipt> const& latest_seal_coverage() const { return m_state.latest_seal_coverage; }
    bool require_text_recovery(OccurrenceIdentity const& occurrence);
    bool text_recovery_pending(OccurrenceIdentity const& occurrence) const;
    std::vector<OccurrenceIdentity> pending_text_recoveries(std::string_view session, std::uint64_t capture_epoch) const;
    MutationReceipt note_unrecovered_speech(OccurrenceIdentity const& occurrence);
    TerminalFinality terminal_finality(std::string_view session, std::uint64_t capture_epoch) const;

    // ---- Complete decodes (ledger_coverage.cpp) ----
    void record_complete_decode_span(std::string_view session, std::uint64_t capture_epoch, std::uint64_t start, std::uint64_t end);
    bool complete_decode_covers(OccurrenceIdentity const& occurrence) const;

    // ---- Decode fences, returned-word debt and decode scope (ledger_decode_fences.cpp) ----
    // Replaces the held fence energy (the live session, after each decode-window measurement).
    void record_decode_fence_energy(DecodeFenceEnergy energy) { m_state.decode_fence_energy = std::move(energy); }
    // `capture` names the capture (session and epoch); its range is not read.
    bool decode_fence_is_quiet(OccurrenceIdentity const& capture, std::uint64_t fence_start, std::uint64_t fence_end) const;
    // The onset of a word starting at `word_start` in the window [start, end) is proven.
    bool decode_word_onset_complete(OccurrenceIdentity const& capture, std::uint64_t window_start, std::uint64_t window_end,
        std::uint64_t word_start) const;
    // The end of the word [word_start, word_end) in the window [start, end) is not proven.
    bool decode_word_fence_incomplete(OccurrenceIdentity const& capture, std::uint64_t window_start, std::uint64_t window_end,
        std::uint64_t word_start, std::uint64_t word_end) const;
    // For each new word of the admission; false without a decode window.
    bool new_word_decode_fence_incomplete(OccurrenceIdentity const& occurrence, std::uint64_t word_start, std::uint64_t word_end,
        std::optional<std::pair<std::uint64_t, std::uint64_t>> window) const;
    // The smaller margin of the observation's decode window around the declared range, when it contains it.
    std::optional<std::uint64_t> retokenizing_decode_hears_wider(ObservationIdentity const& observation,
        OccurrenceIdentity const& declared) const;
    // An empty Whisper decode over measured speech; answers whether its scope is accounted.
    bool record_empty_decode_work(ObservationIdentity const& observation, OccurrenceIdentity const& window);
    bool empty_decode_scope_accounted(ObservationIdentity const& observation, std::uint64_t window_start, std::uint64_t window_end) const;
    bool decoded_source_scope_accounted(ObservationIdentity const& observation, OccurrenceIdentity const& range) const;
    bool returned_word_scope_accounted(ObservationIdentity const& observation) const;
    // Drops the debt that is settled and ends the occurrence's text recovery when nothing is left.
    void reconcile_returned_word_debt(OccurrenceIdentity const& occurrence);
    // `slot` is one of the alternative's source slots.
    bool recovery_source_is_pending(SlotAlternative const& alternative, WordSlot const& slot) const;
    bool retained_recovery_source(OccurrenceIdentity const& occurrence) const;
    void record_assigned_word_pins(ObservationIdentity const& observation,
        std::vector<std::pair<OccurrenceIdentity, OccurrenceIdentity>> pins);

    // ---- Merges and dictionary rewrites of committed slots (ledger_slot_merge.cpp, ledger_dictionary_rewrites.cpp) ----
    // Adjacent committed words joined into the rule's one-word canonical term by a Lexicon observation.
    std::expected<SlotOperationReceipt, SlotOperationRefusal> merge_word_slots(ObservationIdentity const& observation,
        std::vector<SlotTarget> const& targets, DictionarySlotRule const& rule);
    // Committed words respelled word for word, admitted as the Lexicon observation's label.
    std::expected<MutationReceipt, SlotOperationRefusal> rewrite_dictionary_slots(ObservationIdentity const& observation,
        std::vector<std::pair<SlotTarget, DictionarySlotRule>> const& rewrites);

    // ---- Resegmentation of committed words (ledger_resegmentation.cpp) ----
    // The slot's declared range shares a word with the source's.
    bool declared_pin_targets_source(WordSlot const& slot, WordSlot const& source) const;
    // One word of a word-level observation, or one of its observation's decoded word ranges.
    bool word_level_slot(WordSlot const& slot) const;
    // Partitions started by a coarse committed slot that a new word of another committed slot crosses;
    // `ordinary[j]` is the committed slot new slot j ordinarily targets.
    std::vector<SlotPartition> crossed_source_partitions(std::vector<WordSlot> const& committed, std::vector<WordSlot> const& fresh,
        std::vector<std::optional<std::size_t>> const& ordinary) const;
    // The committed and new slots grouped under the linking rules; `declared_groups` are the
    // staged evidence's unresolved word target groups.
    std::vector<SlotPartition> resegment_word_slots(std::vector<WordSlot> const& committed, std::vector<WordSlot> const& fresh,
        std::vector<std::vector<SlotTarget>> const& declared_groups) const;
    // The producer's decode heard the partition's words wider than the decodes that committed them.
    bool retokenizing_regrouping(ObservationIdentity const& observation, SlotPartition const& partition) const;
    // One receipt per group slot (operation not yet set), or none when some group slot is not covered.
    std::optional<std::vector<GroupSpeechCoverageReceipt>> group_coverage_proof(ObservationIdentity const& observation,
        SlotPartition const& partition) const;
    static bool new_pins_cover(WordSlot const& committed_slot, std::vector<WordSlot> const& fresh);
    std::string_view resegmentation_policy_for(SlotPartition const& partition, RegroupingProof const& proof) const;
    static SlotOperationKind regrouping_kind(SlotPartition const& partition);
    SlotOperationReceipt regrouping_operation(ObservationIdentity const& observation, SlotPartition const& partition,
        std::string_view policy) const;
    void record_group_speech_coverage(std::vector<GroupSpeechCoverageReceipt> receipts, SlotOperationReceipt const& operation);

    // ---- Staged word evidence and word trials (ledger_word_trials.cpp) ----
    // Replaces the binding of the tail provider whose payload is being admitted.
    void bind_word_provider(WordProviderBinding binding) { m_state.word_trials.word_provider = std::move(binding); }
    // Replaces the staged evidence with the observation's pins.
    void stage_word_evidence(ObservationIdentity const& observation, std::vector<WordPin> const& pins);
    // Stages when nothing of this observation is staged, then refreshes the staged surfaces from the pins.
    void prepare_word_evidence(ObservationIdentity const& observation, std::vector<WordPin> const& pins);
    // The staged evidence when it belongs to the observation; else null (valid until the next staging).
    WordEvidenceInput const* word_evidence_input(ObservationIdentity const& observation) const;
    // Writes the trial the staged evidence answers; an error when nothing of the observation is staged.
    Result<void> stage_word_trial(ObservationIdentity const& observation, WordTrial trial);
    // The distinct source ranges of the slots, sorted.
    std::vector<OccurrenceIdentity> word_source_ranges(std::vector<WordSlot> const& slots) const;
    // The decode's pins that land on the trial's target words, in input order.
    std::vector<WordPin> admit_word_trial(WordTrial const& trial, std::vector<WordSlot> const& slots,
        std::vector<WordPin> const& pins) const;

    // ---- Decode bounds and source scope (ledger_decode_bounds.cpp) ----
    // The decode's completely decoded words, its shared window and its trusted interior.
    void record_word_decode_bounds(ObservationIdentity const& observation, std::vector<WordPin> const& pins);

    // ---- Word trials (ledger_word_trial_selection.cpp) ----
    // Opens at most one trial for an unresolved adjudication a decode can cover cleanly: with a
    // completed decode's range (`request`), or at the admission horizon with a window to decode again.
    std::optional<WordTrial> select_word_trial(std::optional<OccurrenceIdentity> const& request,
        std::optional<TrialDecodeWindow> const& window, std::uint64_t horizon, bool fresh_decode);
    // Opens a trial for the adjudication at `index`; none when its targets are no longer all committed.
    std::optional<WordTrial> open_word_trial(std::size_t index, bool fresh_decode);
    // A trial closes once; later closings do nothing.
    void close_word_trial(WordTrial const& trial, std::string_view reason);
    // The committed slots a trial of the adjudication at `index` would cover.
    std::optional<std::vector<WordSlot>> word_trial_sources(std::size_t index, bool fresh_decode) const;
    // No adjudication of the occurrence is unresolved.
    bool word_labels_settled(OccurrenceIdentity const& occurrence) const;
    std::set<OccurrenceIdentity> owners_with_unattempted_conflicts() const;
    // "stale_target" or "trial_target_mismatch" when the staged trial's decode may not speak for its targets.
    std::optional<std::string_view> word_trial_input_refusal(ObservationIdentity const& observation,
        std::vector<WordPin> const& pins) const;
    // The observation's decode window holds every source range of the words it would change.
    bool asr_source_scope_complete(ObservationIdentity const& observation, std::vector<WordSlot> const& slots) const;
    // An Apple revision of its own staged words that no Whisper decode has spoken for yet.
    bool provisional_apple_revision(ObservationIdentity const& observation, std::vector<WordSlot> const& slots) const;
    // The targets of each multi-word adjudication of the occurrence still contested or on trial.
    std::vector<std::vector<SlotTarget>> unresolved_word_target_groups(OccurrenceIdentity const& occurrence) const;

    // ---- Pin screens (ledger_word_screens.cpp) ----
    // 60 ms at the capture's rate (960 samples without one).
    std::uint64_t edge_tolerance_samples() const;
    // The anchors on the occurrence's capture merged into voiced windows.
    std::vector<LiveEdgeWindow> live_edge_windows(OccurrenceIdentity const& occurrence,
        std::vector<energy::SpeechAnchor> const& anchors) const;
    // The pins the windows cut, in pin order, each with the window that decided it.
    std::vector<LiveEdgeCut> live_edge_cuts(ObservationIdentity const& observation, std::vector<WordPin> const& pins,
        std::vector<LiveEdgeWindow> const& windows) const;
    // A pin whose range does not lie inside its own decode window.
    static bool contradictory_decode_bounds(WordPin const& pin);

    // ---- Word-slot admission pipeline (ledger_word_slots.cpp) ----
    // A label that arrives with word pins, admitted word by word: screened, tied to measured
    // anchors or committed geometry, regrouped and settled against its target words, then
    // committed through the slot batch. Never fails: every outcome is one receipt.
    MutationReceipt admit_word_slots(ObservationIdentity const& observation, std::vector<WordPin> const& pins);

    // ---- Remembering and settling words (ledger_word_settling.cpp) ----
    // Carries adjudications across the observation's slot operations, drops those whose words
    // left, and opens one for each new Apple or Whisper word of the observation.
    void remember_word_outputs(ObservationIdentity const& observation);
    // Settles the occurrence's deferred edge words that a deletion or other complete words cover.
    void settle_closed_edge_words(OccurrenceIdentity const& occurrence);
    // Confirms or contests `stamped` when a slot of the other producer family is among `witnesses`.
    void stamp_word_witness(ObservationIdentity const& observation, std::vector<WordSlot> const& witnesses,
        std::vector<WordSlot>& stamped) const;
    // Decode windows (with their words, joined across targets) that heard every target.
    std::map<SampleWindow, std::string> dictionary_witnesses(OccurrenceIdentity const& occurrence,
        std::vector<SlotTarget> const& targets) const;
    bool whisper_has_correction_context(ObservationIdentity const& observation, std::uint64_t start, std::uint64_t end) const;
    // The decode window the slot's word came from.
    std::optional<SampleWindow> acoustic_replay_source(WordSlot const& slot) const;

    // ---- Document-level receipts (ledger_documents.cpp) ----
    DocumentResult<IncrementalShapingReceipt> record_incremental_shaping(std::string_view session,
        OccurrenceIdentity const& occurrence, std::string_view source_label, std::string_view left_context,
        std::string_view shaped_text, std::uint64_t source_revision, std::uint64_t revision, bool sentence_break_before);
    bool authenticates_incremental_shaping(IncrementalShapingReceipt const& receipt) const;
    DocumentResult<ManualDocumentCaptureReceipt> bind_manual_document_capture(std::string_view session, std::uint64_t capture_epoch);
    DocumentResult<ManualDocumentCaptureReceipt> complete_manual_document_capture(ManualDocumentCaptureReceipt const& receipt,
        std::uint64_t completed_revision);
    bool has_manual_document_capture(std::string_view session, std::uint64_t capture_epoch) const;
    bool authenticates_manual_document_capture(ManualDocumentCaptureReceipt const& receipt) const;
    DocumentResult<ManualDocumentRevisionReceipt> record_manual_document_revision(std::string_view session,
        std::uint64_t source_revision, std::uint64_t revision, std::string_view rendered_text,
        std::vector<OccurrenceIdentity> source_occurrences, DocumentRevisionProvenance provenance);
    bool authenticates_manual_document_revision(ManualDocumentRevisionReceipt const& receipt) const;
    DocumentResult<ConsultationPresentationReceipt> record_consultation_presentation(std::string_view consultation_id,
        std::string_view turn_id, std::vector<ConsultationPresentationMember> members, std::string_view rendered_text,
        std::uint64_t source_revision, std::uint64_t revision);
    std::vector<ConsultationPresentationReceipt> const& consultation_presentations() const { return m_state.consultation_presentations; }

    // ---- Recovery and coverage diagnostics (ledger_recovery_diagnostics.cpp) ----
    RecoveryPinDiagnostic recovery_pin_diagnostic(WordSlot const& slot) const;
    RecoveryDiagnostic recovery_diagnostic(OccurrenceIdentity const& occurrence) const;
    CoverageDiagnostics coverage_diagnostics(SealCoverageReceipt const& receipt) const;
    WordEvidenceView const& word_evidence() const { return *m_deps.word_evidence; }

private:
    friend class WordAdmission;
    friend class WordSlotPipeline;

    // `ordinary_word_target` testing only the words the neighbourhoods hold near each slot.
    std::pair<bool, std::size_t> ordinary_word_target(std::vector<WordSlot> const& committed, std::vector<WordSlot> const& new_slots,
        WordSlot const& label_slot, WordNeighbourhood* committed_near, WordNeighbourhood* new_near) const;
    // The same, with the committed words near the slot already found.
    std::pair<bool, std::size_t> ordinary_word_target(std::vector<WordSlot> const& committed, std::vector<WordSlot> const& new_slots,
        WordSlot const& label_slot, std::vector<std::size_t> const& near_committed, WordNeighbourhood* new_near) const;
    // `resegment_word_slots` over neighbourhoods the caller keeps of the same words; `ordinary[j]` receives the
    // position of the committed word new word j ordinarily targets, if any.
    std::vector<SlotPartition> resegment_word_slots(std::vector<WordSlot> const& committed, std::vector<WordSlot> const& fresh,
        std::vector<std::vector<SlotTarget>> const& declared_groups, WordNeighbourhood& committed_near, WordNeighbourhood& fresh_near,
        std::vector<std::optional<std::size_t>>& ordinary) const;
    // The anchor identity of a slot whose own anchor word record is already looked up.
    WordAnchorIdentity const* word_anchor_identity(WordSlot const& slot, AnchorWordRecord const* own_record) const;

    // ---- Word component helpers (ledger_word_components.cpp) ----
    // `component_for_sources` with the components it absorbs, in order.
    WordAdjudication compose_word_component(OccurrenceIdentity const& occurrence, std::vector<WordSlot> const& slots,
        std::vector<WordAdjudication const*> const& absorbed) const;
    // Splits the settled components the targets cut; a refusal token leaves the list unchanged.
    std::optional<std::string_view> split_settled_word_components(ObservationIdentity const& observation,
        std::vector<SlotTarget> const& targets);

    // The retiring slot's one overlapping replacement is the same anchored word said again.
    bool one_word_replacement_retires(WordSlot const& retiring, std::vector<WordSlot> const& replacements,
        std::vector<WordSlot> const& batch) const;

    // A trail record would be kept for the occurrence's capture.
    bool trail_enabled(OccurrenceIdentity const& occurrence) const { return m_deps.trail->is_enabled(occurrence); }
    // Occurrences of one capture in a map keyed by occurrence, in order.
    template<typename Map, typename Visit>
    static void each_of_capture(Map const& map, std::string_view session, std::uint64_t epoch, Visit&& visit);
    bool any_of_other_capture(std::string_view session, std::uint64_t epoch, bool include_committed) const;

    // ---- Merge helpers (ledger_slot_merge.cpp) ----
    // Two committed slots with equal words stand on one spoken word.
    bool one_spoken_word(WordSlot const& a, WordSlot const& b) const;

    // ---- Speech coverage helpers (ledger_speech_coverage.cpp) ----
    // (pin range, owner occurrence) of the observation's pins given to other committed occurrences.
    std::vector<std::pair<OccurrenceIdentity, OccurrenceIdentity>> assigned_pins_elsewhere(ObservationIdentity const& observation,
        OccurrenceIdentity const& range, std::uint64_t reach) const;

    // ---- Decode scope helpers (ledger_decode_fences.cpp) ----
    bool decode_window_accounted(ObservationIdentity const& decode, std::pair<std::uint64_t, std::uint64_t> window) const;
    bool keep_returned_word(WordSlot const& debt_slot, std::vector<WordSlot> const& debt,
        std::vector<WordSlot> const& committed_slots, std::vector<WordDeletion> const& deletions) const;

    // The newest anchor word record of each (observation, start, end), caught up with the records on
    // each lookup; a lookup cache only (the records are never pruned, so positions stay valid).
    struct AnchorWordIndex {
        // A slot finds its target's entry without building a key (no copy of its identity).
        struct Hash {
            using is_transparent = void;
            std::size_t operator()(SlotTarget const& key) const;
            std::size_t operator()(WordSlot const& slot) const;
        };
        struct Same {
            using is_transparent = void;
            bool operator()(SlotTarget const& a, SlotTarget const& b) const { return a == b; }
            bool operator()(WordSlot const& a, SlotTarget const& b) const { return b.names(a); }
            bool operator()(SlotTarget const& a, WordSlot const& b) const { return a.names(b); }
        };
        std::unordered_map<SlotTarget, std::size_t, Hash, Same> newest;
        std::size_t indexed { 0 };
    };
    mutable AnchorWordIndex m_anchor_word_index;
    // The numbers of `slot_operation_index`, per occurrence, by the range of an output on that
    // occurrence; caught up on each lookup (a lookup cache only: the index is only ever appended to).
    struct OperationOutputIndex {
        struct Outputs {
            std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<std::size_t>> by_range;
            std::size_t indexed { 0 };
        };
        std::map<OccurrenceIdentity, Outputs> occurrences;
        std::size_t operations { 0 };
    };
    mutable OperationOutputIndex m_operation_output_index;

    // ---- Word component index (ledger_word_component_index.cpp) ----
    // While one word admission runs, the components are found through their targets, and a component
    // moved to the end of the list stays where it lies (with the number of its move) until the list is
    // next read or changed in order: adjudicating word after word then neither scans nor shifts the
    // list. Outside an admission it is off and the list is read and changed directly. Every reader of the
    // list in order calls `order_word_components` first; every other change of the list's shape calls it
    // before and `forget_word_component_index` after.
    struct ComponentIndex {
        bool active { false };
        bool built { false };
        // Positions, ascending, of the components with the target.
        std::unordered_map<SlotTarget, std::vector<std::size_t>, AnchorWordIndex::Hash> by_target;
        std::vector<std::size_t> untargeted;
        // Positions, ascending, of each occurrence's components with more than one target.
        std::map<OccurrenceIdentity, std::vector<std::size_t>> groups_by_occurrence;
        // Per position: 0, or the number of its deferred move to the end.
        std::vector<std::uint64_t> moved;
        // Moved positions by the number of their move.
        std::map<std::uint64_t, std::size_t> pending;
        std::uint64_t moves { 0 };
    };
    mutable ComponentIndex m_component_index;
    // Reaches already taken during one word admission: all are dropped when anchor words are recorded, a
    // word's own when a slot operation outputs it (a reach depends on nothing else); every stage looks at
    // the same words.
    struct ReachMemo {
        bool active { false };
        std::size_t anchor_words { 0 };
        std::size_t operations { 0 };
        std::unordered_map<SlotTarget, std::vector<std::pair<WordSlot, WordReach>>, AnchorWordIndex::Hash, AnchorWordIndex::Same> reaches;
    };
    mutable ReachMemo m_reach_memo;
    WordReach take_word_reach(WordSlot const& slot) const;
    // Starts a word admission's lookups: the reach memo, and the component index when `index_components`
    // (building it costs a pass over every component, which only a label of many words repays); false when
    // an admission had started them already (a nested admission leaves them to the outer one).
    bool begin_word_component_index(bool index_components);
    void end_word_component_index();
    bool word_component_index_active() const { return m_component_index.active; }
    // Carries out the deferred moves; the list's content is the same, only its positions catch up.
    void order_word_components() const;
    void forget_word_component_index() const { m_component_index.built = false; }
    void build_word_component_index() const;
    // Position order of the list as it will be once ordered: unmoved ones by position, then moved ones by move.
    std::pair<bool, std::uint64_t> word_component_rank(std::size_t position) const;
    // Positions, ascending, of the components with the target (the index is built on first use).
    std::vector<std::size_t> const& word_components_with(SlotTarget const& target) const;
    // Positions, ascending, of the occurrence's components with more than one target (the index is built on first use).
    std::vector<std::size_t> const& word_component_groups_of(OccurrenceIdentity const& occurrence) const;
    // The first component, in order, with exactly these targets.
    std::optional<std::size_t> first_word_component(std::vector<SlotTarget> const& targets) const;
    // The components, in order, of the occurrence whose every target is one of `targets`.
    std::vector<std::size_t> word_components_inside(OccurrenceIdentity const& occurrence, std::vector<SlotTarget> const& targets) const;
    // Puts the component back at `position` as moved to the end, or appends it (position = size).
    void place_word_component_last(std::size_t position, WordAdjudication component);

    LedgerDeps m_deps;
    LedgerState m_state;
};

template<typename Map, typename Visit>
void AcousticLedger::each_of_capture(Map const& map, std::string_view session, std::uint64_t epoch, Visit&& visit)
{
    OccurrenceIdentity const first { std::string(session), epoch, 0, 0 };
    for (auto it = map.lower_bound(first); it != map.end(); ++it) {
        auto const& occurrence = [&]() -> OccurrenceIdentity const& {
            if constexpr (requires { it->first; })
                return it->first;
            else
                return *it;
        }();
        if (occurrence.session != session || occurrence.capture_epoch != epoch)
            break;
        visit(*it);
    }
}

// One capture's ledger shared by the live session, the presentation and the stop path. Every use holds
// its one mutex, const reads too: `slot_source_ranges` and other const readers fill mutable lookup caches.
class SharedLedger {
public:
    explicit SharedLedger(LedgerDeps deps = {})
        : m_ledger(std::move(deps))
    {
    }
    template<typename F>
    decltype(auto) with_lock(F&& f)
    {
        std::lock_guard lock(m_mutex);
        return std::forward<F>(f)(m_ledger);
    }

private:
    std::mutex m_mutex;
    AcousticLedger m_ledger;
};
using LedgerHandle = std::shared_ptr<SharedLedger>;

} // namespace palavo::ledger
