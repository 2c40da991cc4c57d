// The records the hotkey runtime, the event forwarder and the tray status
// publication hand to the shell, with their wire declarations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <palavo/acoustic_ledger/document_receipts.h>
#include <palavo/pipeline_contracts/cursor_voice.h>
#include <palavo/pipeline_contracts/engine_event.h>
#include <palavo/presentation/bus_rows.h>
#include <palavo/presentation/projected_receipts.h>
#include <palavo/presentation/transcript_types.h>
#include <palavo/presentation/visible_paint.h>

#include "config/config_records.h"
#include "frame/codec.h"

namespace palavo::bridge {

// --- agent chooser input ---

struct PlAgentGestureScroll {
    // Signed, so one field can carry scrolling in both directions; a default record means no
    // movement.
    std::int32_t steps { 0 };
    bool operator==(PlAgentGestureScroll const&) const = default;
};
// A gesture is exactly one of four alternatives, and only Scroll carries data. The three empty
// ones are Unit instantiations with a tag of their own, which keeps them distinct types, so that
// std::get and std::holds_alternative by type stay well formed.
struct PlAgentGestureInput {
    using MiddleClick = Unit<struct MiddleClickTag>;
    using Scroll = PlAgentGestureScroll;
    using LeftClick = Unit<struct LeftClickTag>;
    using Cancel = Unit<struct CancelTag>;
    // The order matters: a default-constructed input holds MiddleClick because it comes first, and
    // index() numbers the alternatives 0 for MiddleClick, 1 for Scroll, 2 for LeftClick and 3 for
    // Cancel. Inserting or moving one changes these numbers for any code that goes by index().
    std::variant<MiddleClick, Scroll, LeftClick, Cancel> value;
    bool operator==(PlAgentGestureInput const&) const = default;
};
// The fields are named to the macro as member pointers, with S standing for the record. A new
// member of the struct has to be added to this list too.
PALAVO_WIRE_RECORD(PlAgentGestureScroll, &S::steps)
template<>
struct Enum<PlAgentGestureInput> {
    // PALAVO_PLAIN_ENUM takes an enumeration and a count, which doesn't fit a variant whose
    // alternatives may hold data, so the trait is specialised by hand. The name is a literal and
    // doesn't follow a rename of the type.
    static constexpr std::string_view name = "PlAgentGestureInput";
};

// --- tray status ---

enum class PlTrayStatusKind : std::uint8_t { Starting, Idle, Listening, Processing, Success, Error, Thermal, HotkeyConflict };
// Kept apart from the kind: no type here ties a tone to a kind, so whoever fills the payload has
// to set both.
enum class PlTrayStatusTone : std::uint8_t { Neutral, Active, Success, Warning, Critical };
enum class PlIndicatorMode : std::uint8_t { Hold, Toggle, Processing, Assistive };

// The number is the count of enumerators, which run from 0 without gaps: Starting is 0 and
// HotkeyConflict is 7, which makes 8. Adding an enumerator means raising the count here as well.
PALAVO_PLAIN_ENUM(PlTrayStatusKind, 8)
PALAVO_PLAIN_ENUM(PlTrayStatusTone, 5)
PALAVO_PLAIN_ENUM(PlIndicatorMode, 4)
using PlCursorVoice = pipeline::CursorVoice;
// This enumeration is defined in the pipeline contracts, so a voice added there leaves this
// literal 4 as it is. Change the two together.
PALAVO_PLAIN_ENUM(PlCursorVoice, 4)

struct PlTrayStatusPayload {
    // A default payload says Idle although Starting is enumerator 0, so a default-constructed
    // payload and a value-initialised PlTrayStatusKind give different kinds.
    PlTrayStatusKind kind { PlTrayStatusKind::Idle };
    PlTrayStatusTone tone { PlTrayStatusTone::Neutral };
    PlIndicatorMode indicator_mode { PlIndicatorMode::Hold };
    bool assistive { false };
    PlCursorVoice voice { PlCursorVoice::Unobserved };
    std::uint64_t generation { 0 };
    // The generation takes part in the comparison, so two payloads that would look the same in the
    // tray still differ when their generations do. Compare the other fields one by one to ask
    // whether the visible status changed.
    bool operator==(PlTrayStatusPayload const&) const = default;
};
PALAVO_WIRE_RECORD(PlTrayStatusPayload, &S::kind, &S::tone, &S::indicator_mode, &S::assistive, &S::voice, &S::generation)

// --- transcript projection ---

enum class PlSealCoverageStatus : std::uint8_t { Unknown, Complete, Incomplete, Unavailable };
enum class PlCoverageUnavailableReason : std::uint8_t { Unknown, NotObserved, IdentityMismatch, InvalidMeasurement, PartialObservation };

using PlTranscriptDelivery = presentation::TranscriptDelivery;
using PlDocumentRevisionProvenance = ledger::DocumentRevisionProvenance;
// The first two enumerations come from other headers and the last two stand just above, but the
// rule is the same for all four: the count has to match the enumerators. For example,
// PlSealCoverageStatus runs from Unknown, 0, to Unavailable, 3, which makes 4.
PALAVO_PLAIN_ENUM(PlTranscriptDelivery, 6)
PALAVO_PLAIN_ENUM(PlDocumentRevisionProvenance, 5)
PALAVO_PLAIN_ENUM(PlSealCoverageStatus, 4)
PALAVO_PLAIN_ENUM(PlCoverageUnavailableReason, 5)

// The shell reads the projected receipts as the presentation layer makes them.
using PlProjectedPresentationReceipt = presentation::ProjectedPresentationReceipt;
// The alias makes this the presentation layer's own type, with no copy into a separate record.
// Renaming a listed field over there stops this declaration from compiling, while changing its
// type changes what the shell receives without an edit here.
PALAVO_WIRE_RECORD(PlProjectedPresentationReceipt, &S::receipt_id, &S::provenance, &S::session_id, &S::source_revision,
    &S::revision, &S::capture_epoch, &S::sample_start, &S::sample_end, &S::source_seal_receipt, &S::sentence_break_before,
    &S::source_label, &S::left_context, &S::left_context_sha256, &S::shaped_text)

// The seal's word finality stays on this side of the surface.
using PlProjectedAcousticReceipt = presentation::ProjectedAcousticReceipt;
// A field that isn't listed doesn't cross, and that is how the word finality is held back. So a
// field added to the presentation type stays invisible to the shell until it is named here.
PALAVO_WIRE_RECORD(PlProjectedAcousticReceipt, &S::acoustic_serial_version, &S::acoustic_serial, &S::session_id,
    &S::capture_epoch, &S::sample_start, &S::sample_end, &S::duration_ms, &S::energy_integral, &S::mean_rms_dbfs, &S::peak_dbfs,
    &S::vad_open_sample, &S::vad_close_sample, &S::evidence_calibration_version, &S::word_evidence_receipts,
    &S::layer_decision_receipts, &S::seal_receipt, &S::manual_edit_receipt, &S::presentation_receipt)

struct PlManualDocumentRevisionReceipt {
    std::string receipt_id;
    PlDocumentRevisionProvenance provenance { PlDocumentRevisionProvenance::UserEdit };
    std::string session_id;
    std::uint64_t source_revision { 0 };
    std::uint64_t revision { 0 };
    std::string rendered_text;
    // Both capture fields may be absent, and the type doesn't tie one to the other, so a reader
    // has to test each. An absent epoch is not the same as epoch 0.
    std::optional<std::uint64_t> capture_epoch;
    std::optional<std::string> capture_receipt_id;
    bool operator==(PlManualDocumentRevisionReceipt const&) const = default;
};
PALAVO_WIRE_RECORD(PlManualDocumentRevisionReceipt, &S::receipt_id, &S::provenance, &S::session_id, &S::source_revision,
    &S::revision, &S::rendered_text, &S::capture_epoch, &S::capture_receipt_id)

using PlProjectedSealCoverageRange = presentation::ProjectedSealCoverageRange;
PALAVO_WIRE_RECORD(PlProjectedSealCoverageRange, &S::sample_start, &S::sample_end)

struct PlProjectedSealCoverageReceipt {
    PlSealCoverageStatus status { PlSealCoverageStatus::Unknown };
    // Without a rate the sample counts below can't be turned into time. With 48000, for example,
    // 24000 uncovered samples are half a second.
    std::optional<std::uint32_t> sample_rate_hz;
    // Empty means that no reason was given, which differs from a reason that is present and
    // Unknown. The type doesn't enforce that a reason comes with the status Unavailable.
    std::optional<PlCoverageUnavailableReason> unavailable_reason;
    std::uint64_t speech_samples { 0 };
    std::uint64_t covered_samples { 0 };
    std::vector<PlProjectedSealCoverageRange> uncovered_speech_ranges;
    std::uint64_t max_uncovered_samples { 0 };
    std::uint64_t incomplete_threshold_samples { 0 };
    std::string speech_producer;
    std::string availability;
    // Absent and 0 are different statements: no count at all, or a count of zero samples.
    std::optional<std::uint64_t> observed_samples;
    // Empty means there is no ratio, not a ratio of 0.0, so don't replace it with zero for
    // display. A NaN here would make the receipt unequal even to its own copy, since the defaulted
    // comparison compares the doubles directly.
    std::optional<double> coverage_ratio;
    bool operator==(PlProjectedSealCoverageReceipt const&) const = default;
};
PALAVO_WIRE_RECORD(PlProjectedSealCoverageReceipt, &S::status, &S::sample_rate_hz, &S::unavailable_reason, &S::speech_samples,
    &S::covered_samples, &S::uncovered_speech_ranges, &S::max_uncovered_samples, &S::incomplete_threshold_samples,
    &S::speech_producer, &S::availability, &S::observed_samples, &S::coverage_ratio)

using PlProjectedConsultationMember = presentation::ProjectedConsultationMember;
PALAVO_WIRE_RECORD(PlProjectedConsultationMember, &S::session_id, &S::capture_epoch, &S::sample_start, &S::sample_end,
    &S::source_label, &S::seal_receipt)

using PlProjectedConsultationPresentation = presentation::ProjectedConsultationPresentation;
// The members are wire records themselves, and their declaration stands above this one. Keep
// nested records declared ahead of the records that hold them.
PALAVO_WIRE_RECORD(PlProjectedConsultationPresentation, &S::receipt_id, &S::consultation_id, &S::turn_id, &S::source_revision,
    &S::revision, &S::members, &S::rendered_text)

struct PlUncertainSpan {
    std::string occurrence_session_id;
    std::uint64_t occurrence_capture_epoch { 0 };
    std::uint64_t slot_sample_start { 0 };
    std::uint64_t slot_sample_end { 0 };
    // Text offsets count UTF-16 code units, neither bytes nor characters, while the slot fields
    // above count audio samples. In a text of one emoji outside the basic plane, a space and "ok",
    // the "ok" starts at 3, because the emoji takes two units; in UTF-8 it would start at byte 5.
    // Don't use these offsets to index a std::string directly.
    std::uint32_t utf16_start { 0 };
    std::uint32_t utf16_end { 0 };
    std::string source;
    float value { 0 };
    bool surface_rewritten { false };
    std::string producer;
    bool operator==(PlUncertainSpan const&) const = default;
};
PALAVO_WIRE_RECORD(PlUncertainSpan, &S::occurrence_session_id, &S::occurrence_capture_epoch, &S::slot_sample_start,
    &S::slot_sample_end, &S::utf16_start, &S::utf16_end, &S::source, &S::value, &S::surface_rewritten, &S::producer)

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
    // Absent differs from an empty string: the first says there is no separate delivery text, the
    // second that there is one and it is empty.
    std::optional<std::string> delivery_text;
    std::string phase;
    // The permission flags all start as false, so an event that was only partly filled offers the
    // user no action instead of one that can't be carried out.
    bool can_paste { false };
    bool can_insert { false };
    bool can_copy { false };
    bool can_retranscribe { false };
    bool can_format { false };
    bool can_send_to_agent { false };
    // Two separate flags, and the type allows every combination of them, so a reader shouldn't
    // derive one from the other.
    bool terminal { false };
    bool lifecycle_terminal { false };
    PlTranscriptDelivery delivery { PlTranscriptDelivery::Unattempted };
    // A plain vector, unlike the optional receipts below it: an empty list can't tell "none exist"
    // from "not reported".
    std::vector<PlProjectedAcousticReceipt> acoustic_receipts;
    std::optional<PlManualDocumentRevisionReceipt> document_revision_receipt;
    std::optional<PlProjectedSealCoverageReceipt> seal_coverage;
    std::vector<PlProjectedConsultationPresentation> consultation_presentations;
    std::vector<PlUncertainSpan> uncertain_spans;
    // Compares everything, including the sequence and the emission time, so two events with the
    // same text that were emitted separately don't compare equal.
    bool operator==(PlTranscriptProjectionEvent const&) const = default;
};
// Lists all 30 fields in the order of the struct. Swapping two of the bool flags here would still
// compile, as their types match, so check the order by eye after an edit.
PALAVO_WIRE_RECORD(PlTranscriptProjectionEvent, &S::schema, &S::sequence, &S::emitted_at, &S::session_id, &S::mode,
    &S::reducer_revision, &S::reducer_action, &S::occurrence_session_id, &S::capture_epoch, &S::sample_start, &S::sample_end,
    &S::document_index, &S::label, &S::rendered_text, &S::delivery_text, &S::phase, &S::can_paste, &S::can_insert, &S::can_copy,
    &S::can_retranscribe, &S::can_format, &S::can_send_to_agent, &S::terminal, &S::lifecycle_terminal, &S::delivery,
    &S::acoustic_receipts, &S::document_revision_receipt, &S::seal_coverage, &S::consultation_presentations, &S::uncertain_spans)

// --- presentation status and compact projection ---

struct PlPresentationStatusEvent {
    std::string schema;
    std::string emitted_at;
    // Optional because a status need not belong to a session; test for presence, not for an empty
    // string.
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
PALAVO_WIRE_RECORD(PlPresentationStatusEvent, &S::schema, &S::emitted_at, &S::session_id, &S::kind, &S::code, &S::status_label,
    &S::headline, &S::message, &S::is_error, &S::terminal, &S::calibration_version)

using PlUnanchoredEvidence = presentation::UnanchoredEvidence;
PALAVO_WIRE_RECORD(PlUnanchoredEvidence, &S::sample_start, &S::sample_end, &S::text, &S::reason)

// The cursor voice reaches the shell with the tray status, not here.
using PlCompactProjection = presentation::CompactProjection;
PALAVO_WIRE_RECORD(PlCompactProjection, &S::session_id, &S::capture_epoch, &S::sequence, &S::text, &S::degraded, &S::evidence)

// The conservation receipt stays on this side of the surface.
using PlLayerSummary = pipeline::LayerSummary;
// None of the listed counters says which session it belongs to, so on_session_finalised passes the
// session id beside the summary.
PALAVO_WIRE_RECORD(PlLayerSummary, &S::tail_patch_replacements, &S::lexicon_replacements, &S::inline_llm_replacements,
    &S::final_bam_replacements, &S::annotations_inserted)

} // namespace palavo::bridge
