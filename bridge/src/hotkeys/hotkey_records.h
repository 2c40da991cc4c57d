// The records the hotkey runtime, the event forwarder and the tray status
// publication hand to the shell, with their wire declarations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/config_records.h"
#include "frame/codec.h"

namespace palavo::bridge {

// --- agent chooser input ---

struct PlAgentGestureScroll {
    std::int32_t steps { 0 };
    bool operator==(PlAgentGestureScroll const&) const = default;
};
struct PlAgentGestureInput {
    using MiddleClick = Unit<struct MiddleClickTag>;
    using Scroll = PlAgentGestureScroll;
    using LeftClick = Unit<struct LeftClickTag>;
    using Cancel = Unit<struct CancelTag>;
    std::variant<MiddleClick, Scroll, LeftClick, Cancel> value;
    bool operator==(PlAgentGestureInput const&) const = default;
};
PALAVO_WIRE_RECORD(PlAgentGestureScroll, steps)
template<>
struct Enum<PlAgentGestureInput> {
    static constexpr std::string_view name = "PlAgentGestureInput";
};

// --- tray status ---

enum class PlTrayStatusKind : std::uint8_t { Starting, Idle, Listening, Processing, Success, Error, Thermal, HotkeyConflict };
enum class PlTrayStatusTone : std::uint8_t { Neutral, Active, Success, Warning, Critical };
enum class PlIndicatorMode : std::uint8_t { Hold, Toggle, Processing, Assistive };
enum class PlCursorVoice : std::uint8_t { Unobserved, Speaking, Quiet, Lagging };

template<>
struct PlainEnum<PlTrayStatusKind> {
    static constexpr std::string_view name = "PlTrayStatusKind";
    static constexpr int count = 8;
};
template<>
struct PlainEnum<PlTrayStatusTone> {
    static constexpr std::string_view name = "PlTrayStatusTone";
    static constexpr int count = 5;
};
template<>
struct PlainEnum<PlIndicatorMode> {
    static constexpr std::string_view name = "PlIndicatorMode";
    static constexpr int count = 4;
};
template<>
struct PlainEnum<PlCursorVoice> {
    static constexpr std::string_view name = "PlCursorVoice";
    static constexpr int count = 4;
};

struct PlTrayStatusPayload {
    PlTrayStatusKind kind { PlTrayStatusKind::Idle };
    PlTrayStatusTone tone { PlTrayStatusTone::Neutral };
    PlIndicatorMode indicator_mode { PlIndicatorMode::Hold };
    bool assistive { false };
    PlCursorVoice voice { PlCursorVoice::Unobserved };
    std::uint64_t generation { 0 };
    bool operator==(PlTrayStatusPayload const&) const = default;
};
PALAVO_WIRE_RECORD(PlTrayStatusPayload, kind, tone, indicator_mode, assistive, voice, generation)

// --- transcript projection ---

enum class PlTranscriptDelivery : std::uint8_t { Unattempted, ComposerPending, SinkAccepted, Retained, CopiedToClipboard, DeferredInsertArmed };
enum class PlDocumentRevisionProvenance : std::uint8_t { UserEdit, Retranscribe, Formatter, LightPlus, Navigation };
enum class PlSealCoverageStatus : std::uint8_t { Unknown, Complete, Incomplete, Unavailable };
enum class PlCoverageUnavailableReason : std::uint8_t { Unknown, NotObserved, IdentityMismatch, InvalidMeasurement, PartialObservation };

template<>
struct PlainEnum<PlTranscriptDelivery> {
    static constexpr std::string_view name = "PlTranscriptDelivery";
    static constexpr int count = 6;
};
template<>
struct PlainEnum<PlDocumentRevisionProvenance> {
    static constexpr std::string_view name = "PlDocumentRevisionProvenance";
    static constexpr int count = 5;
};
template<>
struct PlainEnum<PlSealCoverageStatus> {
    static constexpr std::string_view name = "PlSealCoverageStatus";
    static constexpr int count = 4;
};
template<>
struct PlainEnum<PlCoverageUnavailableReason> {
    static constexpr std::string_view name = "PlCoverageUnavailableReason";
    static constexpr int count = 5;
};

struct PlProjectedPresentationReceipt {
    std::string receipt_id;
    std::string provenance;
    std::string session_id;
    std::uint64_t source_revision { 0 };
    std::uint64_t revision { 0 };
    std::uint64_t capture_epoch { 0 };
    std::uint64_t sample_start { 0 };
    std::uint64_t sample_end { 0 };
    std::optional<std::string> source_seal_receipt;
    bool sentence_break_before { false };
    std::string source_label;
    std::string left_context;
    std::string left_context_sha256;
    std::string shaped_text;
    bool operator==(PlProjectedPresentationReceipt const&) const = default;
};
PALAVO_WIRE_RECORD(PlProjectedPresentationReceipt, receipt_id, provenance, session_id, source_revision, revision, capture_epoch,
    sample_start, sample_end, source_seal_receipt, sentence_break_before, source_label, left_context, left_context_sha256,
    shaped_text)

struct PlProjectedAcousticReceipt {
    std::uint16_t acoustic_serial_version { 1 };
    std::string acoustic_serial;
    std::string session_id;
    std::uint64_t capture_epoch { 0 };
    std::uint64_t sample_start { 0 };
    std::uint64_t sample_end { 0 };
    std::uint64_t duration_ms { 0 };
    double energy_integral { 0 };
    float mean_rms_dbfs { 0 };
    float peak_dbfs { 0 };
    std::uint64_t vad_open_sample { 0 };
    std::uint64_t vad_close_sample { 0 };
    std::string evidence_calibration_version;
    std::vector<std::string> word_evidence_receipts;
    std::vector<std::string> layer_decision_receipts;
    std::optional<std::string> seal_receipt;
    std::optional<std::string> manual_edit_receipt;
    std::optional<PlProjectedPresentationReceipt> presentation_receipt;
    bool operator==(PlProjectedAcousticReceipt const&) const = default;
};
PALAVO_WIRE_RECORD(PlProjectedAcousticReceipt, acoustic_serial_version, acoustic_serial, session_id, capture_epoch, sample_start,
    sample_end, duration_ms, energy_integral, mean_rms_dbfs, peak_dbfs, vad_open_sample, vad_close_sample,
    evidence_calibration_version, word_evidence_receipts, layer_decision_receipts, seal_receipt, manual_edit_receipt,
    presentation_receipt)

struct PlManualDocumentRevisionReceipt {
    std::string receipt_id;
    PlDocumentRevisionProvenance provenance { PlDocumentRevisionProvenance::UserEdit };
    std::string session_id;
    std::uint64_t source_revision { 0 };
    std::uint64_t revision { 0 };
    std::string rendered_text;
    std::optional<std::uint64_t> capture_epoch;
    std::optional<std::string> capture_receipt_id;
    bool operator==(PlManualDocumentRevisionReceipt const&) const = default;
};
PALAVO_WIRE_RECORD(PlManualDocumentRevisionReceipt, receipt_id, provenance, session_id, source_revision, revision, rendered_text,
    capture_epoch, capture_receipt_id)

struct PlProjectedSealCoverageRange {
    std::uint64_t sample_start { 0 };
    std::uint64_t sample_end { 0 };
    bool operator==(PlProjectedSealCoverageRange const&) const = default;
};
PALAVO_WIRE_RECORD(PlProjectedSealCoverageRange, sample_start, sample_end)

struct PlProjectedSealCoverageReceipt {
    PlSealCoverageStatus status { PlSealCoverageStatus::Unknown };
    std::optional<std::uint32_t> sample_rate_hz;
    std::optional<PlCoverageUnavailableReason> unavailable_reason;
    std::uint64_t speech_samples { 0 };
    std::uint64_t covered_samples { 0 };
    std::vector<PlProjectedSealCoverageRange> uncovered_speech_ranges;
    std::uint64_t max_uncovered_samples { 0 };
    std::uint64_t incomplete_threshold_samples { 0 };
    std::string speech_producer;
    std::string availability;
    std::optional<std::uint64_t> observed_samples;
    std::optional<double> coverage_ratio;
    bool operator==(PlProjectedSealCoverageReceipt const&) const = default;
};
PALAVO_WIRE_RECORD(PlProjectedSealCoverageReceipt, status, sample_rate_hz, unavailable_reason, speech_samples, covered_samples,
    uncovered_speech_ranges, max_uncovered_samples, incomplete_threshold_samples, speech_producer, availability, observed_samples,
    coverage_ratio)

struct PlProjectedConsultationMember {
    std::string session_id;
    std::uint64_t capture_epoch { 0 };
    std::uint64_t sample_start { 0 };
    std::uint64_t sample_end { 0 };
    std::string source_label;
    std::string seal_receipt;
    bool operator==(PlProjectedConsultationMember const&) const = default;
};
PALAVO_WIRE_RECORD(PlProjectedConsultationMember, session_id, capture_epoch, sample_start, sample_end, source_label, seal_receipt)

struct PlProjectedConsultationPresentation {
    std::string receipt_id;
    std::string consultation_id;
    std::string turn_id;
    std::uint64_t source_revision { 0 };
    std::uint64_t revision { 0 };
    std::vector<PlProjectedConsultationMember> members;
    std::string rendered_text;
    bool operator==(PlProjectedConsultationPresentation const&) const = default;
};
PALAVO_WIRE_RECORD(PlProjectedConsultationPresentation, receipt_id, consultation_id, turn_id, source_revision, revision, members,
    rendered_text)

struct PlUncertainSpan {
    std::string occurrence_session_id;
    std::uint64_t occurrence_capture_epoch { 0 };
    std::uint64_t slot_sample_start { 0 };
    std::uint64_t slot_sample_end { 0 };
    std::uint32_t utf16_start { 0 };
    std::uint32_t utf16_end { 0 };
    std::string source;
    float value { 0 };
    bool surface_rewritten { false };
    std::string producer;
    bool operator==(PlUncertainSpan const&) const = default;
};
PALAVO_WIRE_RECORD(PlUncertainSpan, occurrence_session_id, occurrence_capture_epoch, slot_sample_start, slot_sample_end,
    utf16_start, utf16_end, source, value, surface_rewritten, producer)

struct PlTranscriptProjectionEvent {
    std::string schema;
    std::uint64_t sequence { 0 };
    std::string emitted_at;
    std::string session_id;
    std::string mode;
    std::uint64_t reducer_revision { 0 };
    std::string reducer_action;
    std::string occurrence_session_id;
    std::uint64_t capture_epoch { 0 };
    std::uint64_t sample_start { 0 };
    std::uint64_t sample_end { 0 };
    std::uint64_t document_index { 0 };
    std::string label;
    std::string rendered_text;
    std::optional<std::string> delivery_text;
    std::string phase;
    bool can_paste { false };
    bool can_insert { false };
    bool can_copy { false };
    bool can_retranscribe { false };
    bool can_format { false };
    bool can_send_to_agent { false };
    bool terminal { false };
    bool lifecycle_terminal { false };
    PlTranscriptDelivery delivery { PlTranscriptDelivery::Unattempted };
    std::vector<PlProjectedAcousticReceipt> acoustic_receipts;
    std::optional<PlManualDocumentRevisionReceipt> document_revision_receipt;
    std::optional<PlProjectedSealCoverageReceipt> seal_coverage;
    std::vector<PlProjectedConsultationPresentation> consultation_presentations;
    std::vector<PlUncertainSpan> uncertain_spans;
    bool operator==(PlTranscriptProjectionEvent const&) const = default;
};
PALAVO_WIRE_RECORD(PlTranscriptProjectionEvent, schema, sequence, emitted_at, session_id, mode, reducer_revision, reducer_action,
    occurrence_session_id, capture_epoch, sample_start, sample_end, document_index, label, rendered_text, delivery_text, phase,
    can_paste, can_insert, can_copy, can_retranscribe, can_format, can_send_to_agent, terminal, lifecycle_terminal, delivery,
    acoustic_receipts, document_revision_receipt, seal_coverage, consultation_presentations, uncertain_spans)

// --- presentation status and compact projection ---

struct PlPresentationStatusEvent {
    std::string schema;
    std::string emitted_at;
    std::optional<std::string> session_id;
    std::string kind;
    std::string code;
    std::string status_label;
    std::string headline;
    std::string message;
    bool is_error { false };
    bool terminal { false };
    std::optional<std::string> calibration_version;
    bool operator==(PlPresentationStatusEvent const&) const = default;
};
PALAVO_WIRE_RECORD(PlPresentationStatusEvent, schema, emitted_at, session_id, kind, code, status_label, headline, message,
    is_error, terminal, calibration_version)

struct PlUnanchoredEvidence {
    std::uint64_t sample_start { 0 };
    std::uint64_t sample_end { 0 };
    std::string text;
    std::string reason;
    bool operator==(PlUnanchoredEvidence const&) const = default;
};
PALAVO_WIRE_RECORD(PlUnanchoredEvidence, sample_start, sample_end, text, reason)

struct PlCompactProjection {
    std::string session_id;
    std::uint64_t capture_epoch { 0 };
    std::uint64_t sequence { 0 };
    std::string text;
    bool degraded { false };
    std::vector<PlUnanchoredEvidence> evidence;
    bool operator==(PlCompactProjection const&) const = default;
};
PALAVO_WIRE_RECORD(PlCompactProjection, session_id, capture_epoch, sequence, text, degraded, evidence)

struct PlLayerSummary {
    std::uint64_t tail_patch_replacements { 0 };
    std::uint64_t lexicon_replacements { 0 };
    std::uint64_t inline_llm_replacements { 0 };
    std::uint64_t final_bam_replacements { 0 };
    std::uint64_t annotations_inserted { 0 };
    bool operator==(PlLayerSummary const&) const = default;
};
PALAVO_WIRE_RECORD(PlLayerSummary, tail_patch_replacements, lexicon_replacements, inline_llm_replacements, final_bam_replacements,
    annotations_inserted)

} // namespace palavo::bridge
