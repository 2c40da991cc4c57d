// The records of the transcript document: its committed entries, the action
// each revision records, the revisions themselves with their digests, the
// direct-publication capability, unanchored evidence, context markers,
// derived projections, the document timeline and the refusals of edits.
//
// A revision's digest is SHA-256 over the canonical text of its contents
// (`canonical_text`), so any change to a minted revision is detected before
// the bus writes it (`authenticates_publication`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <palavo/acoustic_ledger/document_receipts.h>
#include <palavo/acoustic_ledger/identity.h>
#include <palavo/acoustic_ledger/receipts.h>
#include <palavo/acoustic_ledger/word_confidence.h>
#include <palavo/base/crypto.h>
#include <palavo/presentation/projected_receipts.h>

namespace palavo::ledger {
class AcousticLedger;
}

namespace palavo::presentation {

using ledger::ConsultationPresentationReceipt;
using ledger::DocumentRevisionProvenance;
using ledger::IncrementalShapingReceipt;
using ledger::ManualDocumentRevisionReceipt;
using ledger::ObservationIdentity;
using ledger::ObservationProducer;
using ledger::OccurrenceIdentity;
using ledger::SealCoverageReceipt;
using ledger::TranscriptComparisonReceipt;
using ledger::UncertainSpan;

inline constexpr std::string_view transcript_revision_schema = "palavo.transcript-revision.v1";
inline constexpr std::string_view direct_publication_schema = "palavo.direct-publication.v1";
inline constexpr std::string_view derived_transcript_schema = "palavo.derived-transcript.v1";
// Derived projections count from here, so they never collide with reducer revisions.
inline constexpr std::uint64_t first_derived_revision = (std::uint64_t { 1 } << 63) + 1;

// The confidence of one word of an entry, from the ledger's composition.
struct WordConfidenceEvidence {
    std::string token;
    std::optional<std::uint64_t> token_sample_start;
    std::optional<std::uint64_t> token_sample_end;
    ObservationProducer producer { ObservationProducer::Apple };
    ledger::WordConfidence confidence;
    bool surface_rewritten { false };

    bool operator==(WordConfidenceEvidence const&) const = default;
};

// One committed occurrence of the document.
// What it cites for its occurrence (`AcousticReceiptCitations`) stands after
// `observation_receipt` in its written forms.
struct TranscriptDocumentEntry : AcousticReceiptCitations {
    OccurrenceIdentity occurrence;
    std::string label;
    // "{producer}:{request}:{generation}:{effect}" for ledger entries, "…:direct" for direct ones.
    std::string observation_receipt;
    std::vector<WordConfidenceEvidence> word_confidence;

    bool operator==(TranscriptDocumentEntry const&) const = default;
};

// The observation behind one direct entry.
struct DirectObservation {
    ObservationIdentity observation;
    std::string text;
    bool final_chunk { false };

    bool operator==(DirectObservation const&) const = default;
};

// The authority of a document fed by direct transcripts (no ledger behind it).
struct DirectPublicationCapability {
    std::string session_id;
    std::uint64_t capture_epoch { 0 };
    std::uint64_t revision { 0 };
    std::vector<DirectObservation> observations; // one per direct entry, in occurrence order
    std::string rendered_text;
    bool terminal { false };
    std::optional<std::pair<std::uint64_t, DocumentRevisionProvenance>> document_revision; // (source revision, provenance)
    Sha256Digest digest {};

    Sha256Digest compute_digest() const;
    // The receipt of the document edit behind this capability, when there was one.
    std::optional<ManualDocumentRevisionReceipt> document_revision_receipt() const;
    // "{provenance}-direct-{session}-{revision}".
    static std::string document_revision_receipt_id(DocumentRevisionProvenance provenance, std::string_view session,
        std::uint64_t revision);

    bool operator==(DirectPublicationCapability const&) const = default;
};

// What a revision records, in tag order.
namespace action {
struct ApplyLedgerDecision {
    TranscriptDocumentEntry entry;
    bool operator==(ApplyLedgerDecision const&) const = default;
};
struct RecordLedgerSeal {
    std::vector<ledger::WordFinality> word_finality;
    OccurrenceIdentity occurrence; // the first sealed occurrence
    std::string seal_receipt;
    bool terminal { false }; // a take seal
    bool operator==(RecordLedgerSeal const&) const = default;
};
struct RecordSealCoverage {
    SealCoverageReceipt receipt;
    std::optional<TranscriptComparisonReceipt> comparison;
    bool operator==(RecordSealCoverage const&) const = default;
};
struct ApplyManualEdit {
    TranscriptDocumentEntry entry;
    bool operator==(ApplyManualEdit const&) const = default;
};
struct ApplyUserRevision {
    ManualDocumentRevisionReceipt receipt;
    bool operator==(ApplyUserRevision const&) const = default;
};
struct ApplyConsultationPresentation {
    ConsultationPresentationReceipt receipt;
    bool operator==(ApplyConsultationPresentation const&) const = default;
};
struct ApplyIncrementalShaping {
    IncrementalShapingReceipt receipt;
    bool operator==(ApplyIncrementalShaping const&) const = default;
};
struct RecordContextMarker {
    std::uint64_t position { 0 };
    std::string label;
    std::uint64_t order { 0 };
    bool operator==(RecordContextMarker const&) const = default;
};
struct ApplyDirectTranscript {
    DirectPublicationCapability capability;
    bool operator==(ApplyDirectTranscript const&) const = default;
};
} // namespace action

using ReducerAction = std::variant<action::ApplyLedgerDecision, action::RecordLedgerSeal, action::RecordSealCoverage,
    action::ApplyManualEdit, action::ApplyUserRevision, action::ApplyConsultationPresentation,
    action::ApplyIncrementalShaping, action::RecordContextMarker, action::ApplyDirectTranscript>;

// The trail layer of an action ("ledger", "seal", …, "direct").
std::string_view trail_layer(ReducerAction const& action);

// One published state of the whole document.
struct TranscriptRevision {
    std::string schema { transcript_revision_schema };
    std::uint64_t revision { 0 };
    ReducerAction action;
    std::vector<TranscriptDocumentEntry> entries; // strictly ascending by occurrence
    std::string rendered_text;
    std::optional<SealCoverageReceipt> seal_coverage;
    std::optional<TranscriptComparisonReceipt> comparison;
    std::vector<ConsultationPresentationReceipt> consultation_presentations;
    std::vector<UncertainSpan> uncertain_spans;
    Sha256Digest digest {};

    // The debug form of (schema, revision, action, entries, rendered text, coverage,
    // comparison, presentations, uncertain spans).
    std::string canonical_text() const;
    Sha256Digest compute_digest() const;
    // The bus writes a revision only when this holds: the digest matches and every
    // committed word, seal, shaping and edit is backed by the ledger.
    bool authenticates_publication(ledger::AcousticLedger const& ledger, std::string_view session) const;
    // The capability of a direct document revision that authenticates, else none.
    std::optional<DirectPublicationCapability> authenticates_direct_publication(std::string_view session) const;
    // Writes the revision's decision-trail projection record (revisions with entries only).
    void record_trail() const;

    bool operator==(TranscriptRevision const&) const = default;
};

// Why a document edit (or a reducer-side formatter step) was refused.
struct UserRevisionRefusal {
    enum class Kind : std::uint8_t {
        EmptyText,
        NoCommittedDocument,
        NotTerminal,
        SessionMismatch,
        StaleRevision,
        Unchanged,
        RevisionExhausted,
        LedgerRefusal,
        AuthorityUnavailable,
        FormatterFailed,
        FormatterUnavailable,
        FormatterNoop,
    };
    Kind kind { Kind::EmptyText };
    std::uint64_t expected { 0 }; // StaleRevision: the current revision
    std::uint64_t actual { 0 };   // StaleRevision: the request's source revision
    std::string ledger_message;   // LedgerRefusal

    static UserRevisionRefusal of(Kind kind) { return { kind, 0, 0, {} }; }
    static UserRevisionRefusal stale(std::uint64_t expected, std::uint64_t actual) { return { Kind::StaleRevision, expected, actual, {} }; }
    static UserRevisionRefusal ledger(std::string_view message) { return { Kind::LedgerRefusal, 0, 0, std::string(message) }; }

    // "user revision text is empty", "stale user revision: source 3, current 5", …
    std::string message() const;
    // The variant with its fields ("StaleRevision { expected: 5, actual: 3 }").
    std::string debug() const;
    bool operator==(UserRevisionRefusal const&) const = default;
};

// Why an incremental shaping request changed nothing.
struct ShapingOutcome {
    enum class Kind : std::uint8_t {
        NotCommitted,
        SessionMismatch,
        DocumentReplaced,
        AlreadyShaped,
        EmptyShaping,
        Unchanged,
        RevisionExhausted,
        LedgerRefusal,
    };
    Kind kind { Kind::NotCommitted };
    std::string ledger_message; // LedgerRefusal

    bool operator==(ShapingOutcome const&) const = default;
};

// A request to replace the document's text.
struct DocumentEditRequest {
    std::string session_id;
    std::string text;
    std::uint64_t source_revision { 0 };
    DocumentRevisionProvenance provenance { DocumentRevisionProvenance::UserEdit };

    bool operator==(DocumentEditRequest const&) const = default;
};

// A short label inserted into the committed text at a character position.
struct DocumentContextMarker {
    std::string label; // trimmed, never empty
    std::uint64_t position { 0 };
    std::uint64_t order { 0 }; // markers held before it

    bool operator==(DocumentContextMarker const&) const = default;
};

// A text the ledger keeps visible without authority to change the document.
struct UnanchoredProjection {
    std::string text;
    ObservationIdentity observation;
    std::optional<ledger::SlotAlternative> alternative;
    std::string reason;

    bool operator==(UnanchoredProjection const&) const = default;
};

// One unanchored text as the GUI lists it.
struct UnanchoredEvidence {
    std::uint64_t sample_start { 0 };
    std::uint64_t sample_end { 0 };
    std::string text;
    std::string reason;

    // {"sample_start":…,"sample_end":…,"text":…,"reason":…}
    std::string to_json() const;
    bool operator==(UnanchoredEvidence const&) const = default;
};

// An authenticated text derived from the committed document for delivery.
struct DerivedTranscriptProjection {
    std::string schema { derived_transcript_schema };
    std::string emitted_at;
    std::string session_id;
    std::uint64_t revision { 0 };
    std::uint64_t source_raw_revision { 0 };
    std::string source_raw_text;
    std::string source_state; // "raw_document", "admitted_occurrence", "sealed_group", "stale_source"
    std::string requested_mode; // "off", "correction", "smart", "max"
    std::string delivered_mode;
    std::string rendered_text;
    std::string status; // "applied" or "unavailable"
    std::string receipt_id;
    // Written as "source_pcm" [epoch, start, end] and "source_observation_id" [producer, request, generation].
    std::optional<ObservationIdentity> source_observation;
    Sha256Digest digest {};

    // The fourteen keys in their fixed order, compact.
    std::string to_json() const;
    Sha256Digest compute_digest() const;
    bool authenticates_publication() const { return digest == compute_digest(); }
    bool operator==(DerivedTranscriptProjection const&) const = default;
};

// One accepted version of the document.
struct DocumentVersionStep {
    std::optional<DerivedTranscriptProjection> derived;
    std::string provenance; // "raw", "light-plus", "formatter", "retranscribe", "user-edit"
    std::string receipt_id;
    std::string emitted_at;
    std::string rendered_text;
    std::string committed_text;
    std::optional<std::string> detail;
    bool document_revised { false };

    bool operator==(DocumentVersionStep const&) const = default;
};

struct DocumentTimeline {
    std::vector<DocumentVersionStep> steps; // oldest first
    std::size_t cursor { 0 };

    bool operator==(DocumentTimeline const&) const = default;
};

} // namespace palavo::presentation
