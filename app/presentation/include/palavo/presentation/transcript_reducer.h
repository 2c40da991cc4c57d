// The document state machine of one recording. The presentation emitter feeds
// it the ledger's decisions, direct transcripts, context markers, formatter
// proposals, consultations, Light+ shaping and document edits; every accepted
// input yields one `TranscriptRevision` with the next number.
//
//   TranscriptReducer reducer;
//   shared.with_lock([&](AcousticLedger& ledger) {
//       if (auto revision = reducer.apply_ledger_mutation(ledger, observation, receipt))
//           publish(*revision);   // after revision->authenticates_publication(ledger, session)
//   });
//
// The reducer has no lock: its owner holds one, and takes the ledger's lock
// first. Every operation that takes the ledger expects it locked. It changes
// the ledger only through the ledger's document receipts.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <palavo/acoustic_ledger/acoustic_ledger.h>
#include <palavo/pipeline_contracts/label_proposal.h>
#include <palavo/presentation/transcript_types.h>
#include <palavo/presentation/visible_paint.h>

namespace palavo::presentation {

// The formatting policy a derived projection was asked for.
enum class FormattingMode : std::uint8_t { Off, Correction, Smart, Max };
std::string_view as_str(FormattingMode mode); // "off", "correction", "smart", "max"

// A formatter's per-occurrence answer, with the mode it was asked for.
struct LabelProposal {
    pipeline::OccurrenceLabelProposal proposal;
    FormattingMode requested_mode { FormattingMode::Smart };
};

// A finished consultation to present over a group of sealed occurrences.
struct ConsultationRequest {
    std::string consultation_id;
    std::string turn_id;
    std::vector<ledger::ConsultationPresentationMember> members;
    std::string rendered_text;
};

// The text a derived projection delivers.
struct ProjectionDelivery {
    std::string text;
    std::optional<std::string> replacement; // used instead of the brand pass
    bool unavailable { false };
};

// That Light+ left a label unchanged under exactly these inputs.
struct ShapingEvaluation {
    OccurrenceIdentity occurrence;
    std::string label;
    std::string left_context_sha256;
    std::string shaped_text;
    float pause_seconds { 0.0f };
    bool sentence_break_before { false };

    bool operator==(ShapingEvaluation const&) const = default;
};

// The UTC time a step or projection is stamped with (RFC 3339, microseconds, "Z").
using UtcClock = std::function<std::string()>;

class TranscriptReducer {
public:
    // `clock` stamps timeline steps and derived projections; default: the system clock.
    explicit TranscriptReducer(UtcClock clock = {});

    // ---- Ledger decisions ----
    std::optional<TranscriptRevision> apply_ledger_mutation(ledger::AcousticLedger const& ledger,
        ObservationIdentity const& observation, ledger::MutationReceipt const& receipt);
    std::optional<TranscriptRevision> apply_ledger_seal(ledger::LedgerSealReceipt const& receipt);
    TranscriptRevision apply_seal_coverage(SealCoverageReceipt receipt, std::optional<TranscriptComparisonReceipt> comparison);
    std::optional<TranscriptRevision> record_context_marker(std::uint64_t position, std::string_view label);

    // ---- Direct transcripts ----
    std::optional<TranscriptRevision> apply_direct_transcript(ObservationIdentity const& observation, std::string_view text,
        bool final_chunk);
    std::optional<TranscriptRevision> apply_direct_transcript_end(std::string_view session_id, std::uint64_t capture_epoch);

    // ---- Formatter and consultation ----
    // True when a derived projection was minted.
    bool apply_occurrence_label_proposal(ledger::AcousticLedger const& ledger, LabelProposal const& proposal);
    std::expected<DerivedTranscriptProjection, UserRevisionRefusal> apply_consultation_presentation(
        ledger::AcousticLedger& ledger, ConsultationRequest const& request);

    // ---- Light+ shaping ----
    std::expected<TranscriptRevision, ShapingOutcome> apply_incremental_shaping_with_pause(ledger::AcousticLedger& ledger,
        OccurrenceIdentity const& occurrence, float pause_seconds);
    bool sentence_break_before(OccurrenceIdentity const& occurrence, ledger::AcousticLedger const& ledger, float pause_seconds) const;
    std::optional<DocumentEditRequest> light_plus_intent(std::string_view session_id) const;
    std::optional<OccurrenceIdentity> first_incremental_shaping_owner(std::vector<OccurrenceIdentity> const& candidates,
        ledger::AcousticLedger const& ledger, float pause_seconds) const;
    bool owner_shaping_stable(OccurrenceIdentity const& occurrence, ledger::AcousticLedger const& ledger, float pause_seconds) const;
    bool needs_occurrence_projection_wait(FormattingMode mode, std::string_view text) const;

    // ---- Document edits and the timeline ----
    std::expected<TranscriptRevision, UserRevisionRefusal> apply_user_revision(ledger::AcousticLedger& ledger,
        DocumentEditRequest const& request);
    std::expected<TranscriptRevision, UserRevisionRefusal> apply_document_text(ledger::AcousticLedger& ledger,
        DocumentEditRequest const& request, bool navigating, std::optional<std::size_t> target_step);
    std::expected<std::pair<TranscriptRevision, std::optional<DerivedTranscriptProjection>>, UserRevisionRefusal>
    navigate_document(ledger::AcousticLedger& ledger, std::string_view session_id, std::uint64_t source_revision,
        std::size_t target_step);
    void anchor_document_timeline(std::string_view session_id);
    DocumentVersionStep snapshot_step(std::string_view provenance, std::optional<std::string> detail, std::string receipt_id,
        std::optional<DerivedTranscriptProjection> derived) const;
    void push_document_step(DocumentVersionStep step);
    DocumentTimeline const& timeline() const { return m_timeline; }

    // ---- Authority over the document ----
    std::expected<std::string, UserRevisionRefusal> terminal_revision_source(ledger::AcousticLedger const& ledger,
        std::string_view session_id, std::uint64_t source_revision) const;
    struct FormatterRequest {
        std::string session_id;
        std::string text;
        std::uint64_t source_revision { 0 };
    };
    std::optional<FormatterRequest> terminal_formatter_request(ledger::AcousticLedger const& ledger, std::string_view session_id) const;
    std::expected<DirectPublicationCapability, UserRevisionRefusal> authenticated_direct_document(std::string_view session_id,
        std::uint64_t source_revision) const;
    std::expected<std::vector<OccurrenceIdentity>, UserRevisionRefusal> authenticated_presentation_occurrences(
        ledger::AcousticLedger const& ledger, std::string_view session_id, std::uint64_t source_revision) const;
    std::expected<std::vector<OccurrenceIdentity>, UserRevisionRefusal> authenticated_revision_occurrences(
        ledger::AcousticLedger const& ledger, std::string_view session_id, std::uint64_t source_revision) const;

    // ---- Minting ----
    TranscriptRevision revision_for_action(ReducerAction action);
    DirectPublicationCapability mint_direct_capability(std::string_view session_id, std::uint64_t capture_epoch, bool terminal) const;

    // ---- Renderings ----
    std::string committed_rendered_text() const;
    std::string consulted_rendered_text() const;
    std::string selected_text() const;
    std::string rendered_occurrence_span(std::optional<OccurrenceIdentity> const& stop_at) const;
    std::string presentation_of(OccurrenceIdentity const& occurrence, TranscriptDocumentEntry const& entry) const;

    // ---- Unanchored evidence and derived projections ----
    std::vector<UnanchoredEvidence> unanchored_evidence(std::string_view session_id, std::uint64_t capture_epoch) const;
    std::optional<OccurrenceIdentity> evidence_covering(OccurrenceIdentity const& occurrence, std::string_view reason) const;
    DerivedTranscriptProjection mint_derived_projection(std::string_view session_id, std::uint64_t source_raw_revision,
        std::string_view source_raw_text, FormattingMode requested_mode, ProjectionDelivery const& delivery,
        std::optional<ObservationIdentity> const& source_observation);
    std::vector<DerivedTranscriptProjection> const& derived_projections() const { return m_derived_projections; }
    // The newest derived projection in `mode_name` of the ledger entry's own
    // observation and label, or none.
    DerivedTranscriptProjection const* derived_projection_of(OccurrenceIdentity const& occurrence, TranscriptDocumentEntry const& entry,
        std::string_view mode_name) const;
    // Recomputes the digest of a changed projection and stores it over the newest one.
    DerivedTranscriptProjection restamp(DerivedTranscriptProjection projection);

    // ---- Visible paint ----
    // The canvas fragments, sorted by position (stable).
    std::vector<PaintFragment> visible_paint_fragments() const;
    // The fragment texts joined as every rendering joins them.
    std::string visible_projection() const;
    // The fragments with the Apple preview words the ledger has not admitted,
    // as canvas text and visible words.
    VisiblePaint read_paint(ApplePreviewState const& apple) const;

    // ---- State the emitter reads and sets ----
    std::uint64_t revision() const { return m_revision; }
    std::map<OccurrenceIdentity, TranscriptDocumentEntry> const& ledger_entries() const { return m_ledger_entries; }
    std::map<OccurrenceIdentity, TranscriptDocumentEntry> const& direct_entries() const { return m_direct_entries; }
    std::map<std::pair<OccurrenceIdentity, std::string>, UnanchoredProjection> const& unanchored_projections() const
    {
        return m_unanchored_projections;
    }
    std::vector<DocumentContextMarker> const& context_markers() const { return m_context_markers; }
    std::optional<DerivedTranscriptProjection> const& current_projection() const { return m_current_projection; }
    void set_current_projection(std::optional<DerivedTranscriptProjection> projection) { m_current_projection = std::move(projection); }
    std::optional<std::string> const& document_text() const { return m_document_text; }
    bool document_revised() const { return m_document_revised; }
    bool take_sealed() const { return m_take_sealed; }
    bool capture_terminal() const { return m_capture_terminal; }
    void mark_capture_terminal() { m_capture_terminal = true; }
    bool trail_disabled() const { return m_trail_disabled; }
    void set_trail_disabled(bool disabled) { m_trail_disabled = disabled; }
    void set_manual_capture(std::optional<ledger::ManualDocumentCaptureReceipt> capture) { m_manual_capture = std::move(capture); }
    std::optional<ledger::ManualDocumentCaptureReceipt> const& manual_capture() const { return m_manual_capture; }
    std::size_t consultation_count() const { return m_consultation_presentations.size(); }
    void set_direct_mode_disabled(bool disabled) { m_direct_mode_disabled = disabled; }
    void set_apple_direct_allowed(bool allowed) { m_apple_direct_allowed = allowed; }
    std::map<OccurrenceIdentity, IncrementalShapingReceipt> const& shaping_receipts() const { return m_shaping_receipts; }
    std::map<OccurrenceIdentity, ShapingEvaluation> const& shaping_evaluations() const { return m_shaping_evaluations; }

    // The Light+ tick's bookkeeping: a clone's evaluations taken over by the live reducer.
    void adopt_shaping_bookkeeping(TranscriptReducer const& clone);

private:
    // The document's capture gate and the keys of the whole document.
    std::optional<OccurrenceIdentity> first_document_key() const;
    bool document_empty() const { return m_ledger_entries.empty() && m_direct_entries.empty(); }
    std::vector<TranscriptDocumentEntry const*> ordered_entries() const;
    TranscriptDocumentEntry const* entry_of(OccurrenceIdentity const& occurrence) const;
    std::string with_context_markers(std::string text) const;
    // The text an entry shows (its shaping when it shapes the current label), without a copy.
    std::string const& presentation_ref(OccurrenceIdentity const& occurrence, TranscriptDocumentEntry const& entry) const;
    std::vector<UncertainSpan> uncertain_spans() const;

    // ---- Ledger-mutation steps ----
    void note_unanchored(ledger::AcousticLedger const& ledger, ObservationIdentity const& observation,
        ledger::MutationReceipt const& receipt, ledger::LayerDecisionReceipt const& decision);
    void examine_slot_alternatives(ledger::AcousticLedger const& ledger, ObservationIdentity const& observation,
        ledger::LayerDecisionReceipt const& decision);
    std::optional<TranscriptRevision> commit_ledger_entry(ledger::AcousticLedger const& ledger, ObservationIdentity const& observation,
        ledger::MutationReceipt const& receipt);
    void drop_unmatched_presentations();
    bool presentation_group_matches(ConsultationPresentationReceipt const& presentation) const;

    // ---- Shaping bookkeeping ----
    void mark_affected(OccurrenceIdentity const& occurrence);
    void drop_shaping_from(OccurrenceIdentity const& occurrence);
    std::optional<OccurrenceIdentity> affected_owner() const;
    std::optional<OccurrenceIdentity> next_entry_after(OccurrenceIdentity const& occurrence) const;

    // ---- Edits ----
    bool revision_exhausted() const;

    UtcClock m_clock;

    std::map<OccurrenceIdentity, TranscriptDocumentEntry> m_ledger_entries;
    std::map<OccurrenceIdentity, TranscriptDocumentEntry> m_direct_entries;
    std::map<OccurrenceIdentity, DirectObservation> m_direct_observations;
    std::map<std::pair<ObservationProducer, std::uint64_t>, std::uint64_t> m_direct_generations;
    std::optional<DirectPublicationCapability> m_direct_capability;
    std::map<OccurrenceIdentity, std::vector<std::pair<std::uint64_t, std::uint64_t>>> m_committed_pin_ranges;
    std::map<OccurrenceIdentity, IncrementalShapingReceipt> m_shaping_receipts;
    std::map<OccurrenceIdentity, ShapingEvaluation> m_shaping_evaluations;
    std::optional<OccurrenceIdentity> m_shaping_affected_from;
    bool m_shaping_pause_pending { false };
    float m_shaping_pause { 0.0f };
    std::map<std::pair<OccurrenceIdentity, std::string>, UnanchoredProjection> m_unanchored_projections;
    std::uint64_t m_slot_alternative_cursor { 0 };
    std::set<std::string> m_applied_seal_receipts;
    std::vector<ObservationIdentity> m_applied_observations;
    std::unordered_set<ObservationIdentity> m_applied_observation_set; // the same, for lookups
    std::unordered_map<ObservationIdentity, std::uint64_t> m_observation_revisions;
    std::vector<DocumentContextMarker> m_context_markers;
    std::vector<ConsultationPresentationReceipt> m_consultation_presentations;
    std::vector<DerivedTranscriptProjection> m_derived_projections;
    std::optional<DerivedTranscriptProjection> m_current_projection;
    DocumentTimeline m_timeline;
    std::optional<std::string> m_document_text;
    std::optional<std::string> m_document_revision_receipt_id;
    std::optional<ledger::ManualDocumentCaptureReceipt> m_manual_capture;
    std::uint64_t m_revision { 0 };
    std::optional<SealCoverageReceipt> m_seal_coverage;
    std::optional<TranscriptComparisonReceipt> m_comparison;
    bool m_direct_mode_disabled { true };
    bool m_apple_direct_allowed { true };
    bool m_trail_disabled { false };
    bool m_document_revised { false };
    bool m_capture_terminal { false };
    bool m_take_sealed { false };
};

// Joins a fragment as every rendering does: one space between, none before ". ".
void append_exact_fragment(std::string& text, std::string_view fragment);

// Where a marker goes in `text` at character `position`: (byte offset, text to insert).
std::pair<std::size_t, std::string> context_marker_insertion(std::string_view text, std::uint64_t position, std::string_view label);

} // namespace palavo::presentation
