// The rows of the transcript bus that describe a recording's document: the
// lifecycle rows ("palavo.transcript.v1", `CleanTranscriptEvent`) that open
// and close a session, the evidence rows ("palavo.transcript-evidence.v1",
// `TranscriptBusEvidenceEvent`) of every committed occurrence of a revision,
// and the compact durable form of one revision's evidence rows
// (`DurableRevision`, "shared-revision.v1").
//
// Rows are written with their keys in declared order (`to_json`); a row
// converted to a generic JSON object first (the channel envelope, the
// session-end additions) has its keys sorted. Readers take keys in any order,
// skip unknown keys, and read every enumeration only from its exact text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/acoustic_ledger/document_receipts.h>
#include <palavo/acoustic_ledger/word_confidence.h>
#include <palavo/base/error.h>
#include <palavo/pipeline_contracts/transcript.h>
#include <palavo/presentation/cli_transcript_lane.h>
#include <palavo/presentation/projected_receipts.h>
#include <palavo/presentation/transcript_types.h>

namespace palavo::presentation {

inline constexpr std::string_view transcript_schema = cli_lane_schema; // "palavo.transcript.v1"
inline constexpr std::string_view transcript_evidence_schema = "palavo.transcript-evidence.v1";
inline constexpr std::string_view shared_revision_encoding = "shared-revision.v1";
// A shared-revision row expands to at most this many times its own size (or
// to the floor, for a short row of many occurrences); beyond that it is damage.
inline constexpr std::uint64_t shared_revision_expansion_factor = 32;
inline constexpr std::uint64_t shared_revision_expansion_floor = std::uint64_t { 32 } << 20;
// Every mismatch between what the bus stores and what it should be.
inline constexpr std::string_view bus_storage_error = "unverified bus storage linkage";

enum class TranscriptMode : unsigned char { Dictation, Agent, Assistive };
std::string_view as_str(TranscriptMode mode); // "dictation", "agent", "assistive"

enum class TranscriptWordGrain : unsigned char { Word, Phrase, Utterance };
std::string_view as_str(TranscriptWordGrain grain); // "word", "phrase", "utterance"

// What the recording controller did with the delivered text.
enum class TranscriptDelivery : unsigned char {
    Unattempted,
    ComposerPending,
    SinkAccepted,
    Retained,
    CopiedToClipboard,
    DeferredInsertArmed,
};
std::string_view as_str(TranscriptDelivery delivery); // "unattempted", "composer_pending", …

// Read back only from exactly the texts `as_str` writes.
Result<TranscriptMode> transcript_mode_from(std::string_view text);
Result<TranscriptWordGrain> transcript_word_grain_from(std::string_view text);
Result<TranscriptDelivery> transcript_delivery_from(std::string_view text);
Result<TranscriptProjectionPhase> projection_phase_from(std::string_view text);
Result<TranscriptSessionEndReason> session_end_reason_from(std::string_view text);

// The recording a bus belongs to, as the recording controller opens it.
struct TranscriptSession {
    std::string session_id;
    std::optional<std::string> audience; // agent-channel captures only
    bool paste_target { false };
    bool paste_blocked { false };
    bool channel_capture { false };
    TranscriptMode mode { TranscriptMode::Dictation };

    bool operator==(TranscriptSession const&) const = default;
};

// The flags of a row of this session: suppressed rows may only be copied;
// channel captures are never pasted, inserted or sent on.
ActionFlags projection_availability(TranscriptSession const& session, bool has_text, bool suppressed, bool retranscribable);

struct TranscriptWordSpan {
    std::string text;
    std::string session_id;
    std::uint64_t capture_epoch { 0 };
    std::uint64_t sample_start { 0 };
    std::uint64_t sample_end { 0 };
    std::optional<float> energy_db;
    TranscriptWordGrain grain { TranscriptWordGrain::Word };

    bool operator==(TranscriptWordSpan const&) const = default;
};

struct TranscriptCoverageReceipt {
    bool passed { false };
    std::string code;

    bool operator==(TranscriptCoverageReceipt const&) const = default;
};

// One lifecycle row.
struct CleanTranscriptEvent {
    std::string schema { transcript_schema };
    std::uint64_t sequence { 0 };
    std::string session_id;
    TranscriptMode mode { TranscriptMode::Dictation };
    std::optional<std::uint64_t> utterance_id;
    std::string emitted_at;
    std::string status; // "session_started", "session_ended", …
    std::optional<std::uint32_t> sample_rate_hz;
    std::optional<std::uint64_t> capture_epoch;
    std::optional<std::uint64_t> sample_start;
    std::optional<std::uint64_t> sample_end;
    std::optional<float> audio_start_seconds;
    std::optional<float> audio_end_seconds;
    std::string text;
    TranscriptProjectionPhase phase { TranscriptProjectionPhase::Listening };
    ActionFlags flags;
    bool terminal { false };
    std::vector<pipeline::TranscriptSegment> segments; // written only when not empty
    std::vector<TranscriptWordSpan> words;             // written only when not empty
    std::optional<TranscriptCoverageReceipt> coverage;
    std::optional<std::string> pipeline_session_id;
    std::optional<TranscriptSessionEndReason> end_reason;
    std::optional<std::string> source;

    std::string to_json() const;
    // Required: `schema`, `sequence`, `session_id`, `mode`, `emitted_at`,
    // `status`; the rest reads as null, empty, false or "listening".
    static Result<CleanTranscriptEvent> from_json(std::string_view text);
    bool operator==(CleanTranscriptEvent const&) const = default;
};

// One committed occurrence of the document at one reducer revision.
struct TranscriptBusEvidenceEvent {
    std::string schema { transcript_evidence_schema };
    std::uint64_t sequence { 0 };
    std::string emitted_at;
    std::string session_id;
    TranscriptMode mode { TranscriptMode::Dictation };
    std::uint64_t reducer_revision { 0 };
    std::string reducer_action;
    std::string occurrence_session_id;
    std::uint64_t capture_epoch { 0 };
    std::uint64_t sample_start { 0 };
    std::uint64_t sample_end { 0 };
    std::uint64_t document_index { 0 };
    std::string label;
    std::string rendered_text;
    std::optional<std::string> delivery_text; // terminal rows only
    TranscriptProjectionPhase phase { TranscriptProjectionPhase::Listening };
    ActionFlags flags;
    bool terminal { false };
    bool lifecycle_terminal { false };
    TranscriptDelivery delivery { TranscriptDelivery::Unattempted };
    std::optional<std::string> audience;
    std::vector<ProjectedAcousticReceipt> acoustic_receipts;
    std::optional<ledger::ManualDocumentRevisionReceipt> document_revision_receipt;
    std::optional<ProjectedSealCoverageReceipt> seal_coverage;
    std::optional<ProjectedTranscriptComparisonReceipt> comparison;
    std::vector<ProjectedConsultationPresentation> consultation_presentations; // written only when not empty
    // For the GUI conversion: never written to the bus, only carried by the
    // transport form.
    std::vector<ledger::UncertainSpan> uncertain_spans;

    // The bus form, without `uncertain_spans`.
    std::string to_json() const;
    // The form sent to the GUI process: the bus form and `uncertain_spans`.
    std::string to_transport_json() const;
    // Required: the fourteen keys from `schema` to `rendered_text`, and
    // `acoustic_receipts`; the rest reads as absent, empty, false,
    // "listening" or "unattempted".
    static Result<TranscriptBusEvidenceEvent> from_json(std::string_view text);
    bool operator==(TranscriptBusEvidenceEvent const&) const = default;
};

// The `reducer_action` of a revision's rows; direct publications are named by
// the revision publisher ("apply_direct_transcript", …).
std::string_view reducer_action_name(ReducerAction const& action);

// The keys in which the evidence rows of one revision differ.
inline constexpr std::array<std::string_view, 9> durable_occurrence_keys { "sequence", "emitted_at", "occurrence_session_id",
    "capture_epoch", "sample_start", "sample_end", "document_index", "label", "acoustic_receipts" };

// A row of a revision after its first: only its `durable_occurrence_keys` are written.
struct DurableOccurrence : TranscriptBusEvidenceEvent {
    bool operator==(DurableOccurrence const&) const = default;
};

// The durable rows of one revision as one bus line: the head row's keys, then
// "persistence_encoding" and the other rows' differing keys.
struct DurableRevision {
    TranscriptBusEvidenceEvent head;
    std::vector<DurableOccurrence> occurrence_rows;

    // The first row is the head; none when there are no rows.
    static std::optional<DurableRevision> of(std::vector<TranscriptBusEvidenceEvent> rows);
    std::string to_json() const;
    bool operator==(DurableRevision const&) const = default;
};

// The logical rows an evidence row stored as "shared-revision.v1" stands for,
// as compact JSON objects: the base row, then one merged row per occurrence
// row. A row without the encoding is returned alone. A malformed encoding is
// the storage error.
Result<std::vector<std::string>> expand_shared_revision(std::string_view row);

} // namespace palavo::presentation
