// The events through which the recognition pipeline reports one capture to its
// sinks. `EngineEvent` is a tagged union; the variant index is the tag (0..22):
//
//   EngineEvent event { events::Warning { "capture_level_low", "…" } };
//   event.tag();  // 22
//
// Events are values: created by a producer, moved to a sink or cloned for several.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <palavo/acoustic_ledger/conservation.h>
#include <palavo/acoustic_ledger/identity.h>
#include <palavo/acoustic_ledger/receipts.h>
#include <palavo/pipeline_contracts/label_proposal.h>
#include <palavo/pipeline_contracts/reason_map.h>
#include <palavo/pipeline_contracts/transcript.h>

namespace palavo::pipeline {

using ledger::LedgerConservation;
using ledger::LedgerSealReceipt;
using ledger::MutationReceipt;
using ledger::ObservationIdentity;
using ledger::OccurrenceIdentity;
using ledger::SealCoverageReceipt;
using ledger::TailSampleRange;

// The live session's speech-integrity report; a consumer keeps the one with the
// highest sequence for its capture.
struct SpeechIntegrity {
    std::string session_id;
    std::uint64_t capture_epoch { 0 };
    // The default 0 lies below the first report's 1, so a consumer that starts from a default-made
    // value accepts that report by the same highest-sequence rule.
    std::uint64_t sequence { 0 }; // 1 for the first report of a session
    std::uint64_t speech_debt_ms { 0 };
    std::uint64_t pending_text_recoveries { 0 };
    std::uint8_t integrity_status { 0 }; // 0..5, chosen by the live session
    bool debt_flag { false };

    bool operator==(SpeechIntegrity const&) const = default;
};

enum class SidebandProvenance : unsigned char { SileroVad };
enum class NonSpeechEvidence : unsigned char { UnknownNonSpeech };

namespace sideband_kind {

struct SpeechStart {
    // Equality compares floats with ==, so evidence holding NaN is unequal even to its own copy.
    float speech_probability { 0.0f };
    bool operator==(SpeechStart const&) const = default;
};
struct SpeechEnd {
    float speech_probability { 0.0f };
    bool operator==(SpeechEnd const&) const = default;
};
struct Pause {
    std::uint32_t duration_samples { 0 };
    NonSpeechEvidence non_speech { NonSpeechEvidence::UnknownNonSpeech };
    bool operator==(Pause const&) const = default;
};

} // namespace sideband_kind

// The alternatives live in a namespace and are only aliased here. As nested structs with default
// member initialisers they could not be default-constructed until this class is complete, which is
// too late for the variant member.
struct SidebandEvidenceKind {
    using SpeechStart = sideband_kind::SpeechStart;
    using SpeechEnd = sideband_kind::SpeechEnd;
    using Pause = sideband_kind::Pause;

    // A default-made value holds the first alternative, a SpeechStart with probability 0, so
    // reordering the list changes what an unfilled `SidebandEvidence` says.
    std::variant<SpeechStart, SpeechEnd, Pause> value;
    bool operator==(SidebandEvidenceKind const&) const = default;
};

// Silero evidence without text.
struct SidebandEvidence {
    TailSampleRange range;
    std::uint64_t sequence { 0 }; // emission order
    SidebandProvenance provenance { SidebandProvenance::SileroVad };
    SidebandEvidenceKind kind;

    bool operator==(SidebandEvidence const&) const = default;
};

enum class AcousticSpanGrain : unsigned char { Word, Phrase, Utterance };

struct PreviewPin {
    TailSampleRange range;
    // Phrase is not the zero enumerator; without this initialiser a value-initialised pin would
    // claim Word grain.
    AcousticSpanGrain grain { AcousticSpanGrain::Phrase };

    bool operator==(PreviewPin const&) const = default;
};

namespace unadmitted_source {

struct Pending {
    std::uint64_t utterance_id { 0 };
    bool operator==(Pending const&) const = default;
};
struct OpenPartial {
    std::uint64_t rev { 0 };
    std::uint64_t phrase_id { 0 };
    bool operator==(OpenPartial const&) const = default;
};
struct Unmatched {
    bool operator==(Unmatched const&) const = default;
};
struct RefusedUntimed {
    std::uint64_t phrase_id { 0 };
    bool operator==(RefusedUntimed const&) const = default;
};

} // namespace unadmitted_source

struct UnadmittedAppleWordSource {
    using Pending = unadmitted_source::Pending;
    using OpenPartial = unadmitted_source::OpenPartial;
    using Unmatched = unadmitted_source::Unmatched;
    using RefusedUntimed = unadmitted_source::RefusedUntimed;

    // Equality compares the alternative before its fields: `Pending { 7 }` and `RefusedUntimed { 7
    // }` differ although both carry 7.
    std::variant<Pending, OpenPartial, Unmatched, RefusedUntimed> value;
    bool operator==(UnadmittedAppleWordSource const&) const = default;
};

// An Apple word that is visible but not admitted to the ledger.
struct UnadmittedAppleWord {
    UnadmittedAppleWordSource source;
    std::string text;
    // The struct declares equality but no ordering, so code that sorts words has to compare the
    // primary position and then the secondary one itself.
    std::uint64_t order_primary { 0 }; // ordering positions set by the live session
    std::uint64_t order_secondary { 0 };

    bool operator==(UnadmittedAppleWord const&) const = default;
};

// The declaration order is also the key order of `ClosedApplePhrase::outcomes`. Moving an
// enumerator therefore changes the order in which the outcomes are listed: inserting untimed=1
// before admitted=2 still reads back admitted first.
enum class ApplePhraseOutcome : unsigned char { admitted, pending, unmatched, untimed, replay, no_change };
std::string_view as_str(ApplePhraseOutcome outcome);

struct ClosedApplePhrase {
    std::uint64_t phrase_id { 0 };
    // An outcome that did not occur may simply have no key. A missing key and a stored 0 are
    // unequal under the defaulted comparison, so producers should not add zero entries for
    // outcomes that did not happen.
    std::map<ApplePhraseOutcome, std::uint64_t> outcomes;
    bool closed_by_final { false };
    // The phrase could not be placed on the capture clock.
    bool untimed { false };

    // "admitted=2,untimed=1" in outcome order; "" when empty.
    std::string describe_outcomes() const;
    bool operator==(ClosedApplePhrase const&) const = default;
};

namespace preview_disposition {

struct Admitted {
    bool operator==(Admitted const&) const = default;
};
struct KeptUnanchored {
    bool operator==(KeptUnanchored const&) const = default;
};
struct Refused {
    std::string reason;
    bool operator==(Refused const&) const = default;
};

} // namespace preview_disposition

struct PreviewFinalDisposition {
    using Admitted = preview_disposition::Admitted;
    using KeptUnanchored = preview_disposition::KeptUnanchored;
    using Refused = preview_disposition::Refused;

    // A default-made value reads as Admitted. "Not decided" therefore needs an empty optional
    // around this type, as `events::PhraseDisposition` has, and not a default object.
    std::variant<Admitted, KeptUnanchored, Refused> value;
    bool operator==(PreviewFinalDisposition const&) const = default;
};

// One refused slice of a preview, filled by the ledger when it refuses it.
struct RefusedPreviewEvidence {
    std::string text;
    std::string reason;
    std::optional<OccurrenceIdentity> occurrence;

    bool operator==(RefusedPreviewEvidence const&) const = default;
};

enum class DropKind : unsigned char { Hallucination, SemanticGate, OverlapEmpty, FilteredEmpty };
// "hallucination", "semantic_gate", "overlap_empty", "filtered_empty".
std::string_view as_str(DropKind kind);
// The variant name ("SemanticGate").
std::string_view variant_name(DropKind kind);

namespace annotation_kind {

struct HesitationPause {
    bool operator==(HesitationPause const&) const = default;
};
struct Paralingual {
    std::string label;
    bool operator==(Paralingual const&) const = default;
};

} // namespace annotation_kind

struct AnnotationKind {
    using HesitationPause = annotation_kind::HesitationPause;
    using Paralingual = annotation_kind::Paralingual;

    std::variant<HesitationPause, Paralingual> value;
    bool operator==(AnnotationKind const&) const = default;
};

// Each source has its own named counter in `LayerSummary`, such as `tail_patch_replacements` for
// TailPatch. A new enumerator needs a new field there, since nothing ties the two lists together
// at compile time.
enum class LayerSource : unsigned char { TailPatch, Lexicon, InlineLlm, FinalBam };

struct SessionConservationReceipt {
    // The ledger's capture identity.
    std::string session_id;
    std::uint64_t capture_epoch { 0 };
    // Supplied by the live session.
    std::array<std::uint64_t, 3> session_counters {};
    // The ledger's own counters.
    std::uint64_t revision { 0 };
    std::uint64_t decisions_recorded { 0 };
    std::uint64_t committed_occurrences { 0 };
    std::uint64_t mutating_decisions { 0 };
    std::uint64_t kept_visible { 0 };
    ReasonMap refusals;
    ReasonMap session_reasons;
    std::uint64_t terminal_sealed_at_sample { 0 };
    // Starts false, so a receipt that was never filled does not pass for a complete one.
    bool complete { false };
    // Set by the live session beside `from_ledger`: the span of the capture
    // the ledger's words covered, when the take was sealed and delivered (Unix
    // milliseconds), and the refiner words refused because the capture energy
    // found no voiced hop under them.
    std::optional<std::uint64_t> first_covered_sample;
    // Empty differs from 0, which can be a real sample position; check both ends for a value
    // before computing a span from them.
    std::optional<std::uint64_t> last_covered_sample;
    std::optional<std::uint64_t> transcript_seal_timestamp_ms;
    std::optional<std::uint64_t> delivery_timestamp_ms;
    std::uint64_t energy_lookups_without_voiced_hop { 0 };

    // REQUIRES: the caller holds the ledger's lock while reading `ledger`.
    static SessionConservationReceipt from_ledger(std::string session_id, std::uint64_t capture_epoch,
        LedgerConservation const& ledger, std::array<std::uint64_t, 3> session_counters, ReasonMap session_reasons);

    // The timestamps take part in the comparison, so two receipts with the same ledger counters
    // but different delivery times are unequal.
    bool operator==(SessionConservationReceipt const&) const = default;
};

// Session-end counters: one per `LayerSource`, then annotations.
struct LayerSummary {
    SessionConservationReceipt conservation;
    std::uint64_t tail_patch_replacements { 0 };
    std::uint64_t lexicon_replacements { 0 };
    std::uint64_t inline_llm_replacements { 0 };
    std::uint64_t final_bam_replacements { 0 };
    std::uint64_t annotations_inserted { 0 };

    bool operator==(LayerSummary const&) const = default;
};

// The optional occurrence context of a coverage event.
struct CoverageOccurrenceSummary {
    std::string session_id;
    std::string producer;
    std::string label;
    std::string status;
    std::uint64_t sample_start { 0 };
    std::uint64_t sample_end { 0 };

    bool operator==(CoverageOccurrenceSummary const&) const = default;
};

namespace events {

struct IntegrityReport {
    SpeechIntegrity report;
    bool operator==(IntegrityReport const&) const = default;
};
struct DirectTranscript {
    ObservationIdentity identity;
    std::string text;
    std::uint8_t mode { 0 }; // handed unchanged to the transcript reducer
    bool operator==(DirectTranscript const&) const = default;
};
struct DirectTranscriptEnd {
    std::uint64_t capture_epoch { 0 };
    std::string session_id;
    bool operator==(DirectTranscriptEnd const&) const = default;
};
struct LedgerMutation {
    MutationReceipt receipt;
    ObservationIdentity identity;
    std::string text;
    bool operator==(LedgerMutation const&) const = default;
};
struct LedgerSeal {
    LedgerSealReceipt receipt;
    bool operator==(LedgerSeal const&) const = default;
};
struct SealCoverage {
    // May be absent while `coverage` is always present, so a sink must test it before reading the
    // session, producer, label or status.
    std::optional<CoverageOccurrenceSummary> occurrence_summary;
    SealCoverageReceipt coverage;
    bool operator==(SealCoverage const&) const = default;
};
struct OccurrenceLabel {
    OccurrenceLabelProposal proposal;
    bool operator==(OccurrenceLabel const&) const = default;
};
struct ContextMarker {
    std::uint64_t position { 0 };
    std::string marker;
    bool operator==(ContextMarker const&) const = default;
};
struct SpeechStarted {
    // Only 32 bits wide, while `UtteranceFinal::utterance_id` has 64. Assigning a 64-bit number
    // here would keep the low half: 4294967301 would become 5.
    std::uint32_t utterance { 0 };
    std::uint64_t sample { 0 };
    bool operator==(SpeechStarted const&) const = default;
};
struct SpeechEnded {
    std::uint32_t utterance { 0 };
    std::uint64_t sample { 0 };
    bool operator==(SpeechEnded const&) const = default;
};
struct Sideband {
    SidebandEvidence evidence;
    bool operator==(Sideband const&) const = default;
};
struct NoSpeech {
    std::string reason;
    bool operator==(NoSpeech const&) const = default;
};
struct Preview {
    std::uint64_t rev { 0 };
    std::string text;
    PreviewPin pin;
    bool operator==(Preview const&) const = default;
};
struct UnadmittedWords {
    std::uint64_t rev { 0 };
    // The map iterates by ascending utterance number, whatever the insertion order. Inside each
    // vector the order is the producer's, and it counts in equality.
    std::map<std::uint64_t, std::vector<UnadmittedAppleWord>> by_utterance;
    std::vector<UnadmittedAppleWord> words;
    // The closed Apple phrases by phrase number, with their word outcomes.
    std::map<std::uint64_t, ClosedApplePhrase> closed_phrases;
    bool operator==(UnadmittedWords const&) const = default;
};
struct PhraseDisposition {
    std::uint64_t superseded_through_rev { 0 };
    std::optional<PreviewFinalDisposition> final_disposition;
    std::vector<RefusedPreviewEvidence> refused_slices;
    bool operator==(PhraseDisposition const&) const = default;
};
struct Correction {
    std::uint64_t rev { 0 };
    std::string text;
    // Carrying the replaced text lets a sink show or log the change without keeping earlier
    // events.
    std::string previous_text;
    bool operator==(Correction const&) const = default;
};
struct UtteranceFinal {
    // As with the sideband probabilities, a NaN here or in `vad_speech_pct` makes the event
    // unequal to its own copy.
    float avg_logprob { 0.0f };
    float vad_speech_pct { 0.0f };
    std::uint64_t utterance_id { 0 };
    std::array<std::uint32_t, 6> timings_ms {}; // set by the live session
    std::string text;
    std::string raw_text;
    std::vector<TranscriptSegment> segments;
    std::vector<TranscriptionConfidenceFlag> confidence_flags;
    bool operator==(UtteranceFinal const&) const = default;
};
struct ReplaceRange {
    // An omitted source silently means TailPatch, so producers for the other layers must set it.
    LayerSource source { LayerSource::TailPatch };
    std::uint64_t utterance_id { 0 };
    std::uint64_t start { 0 };
    std::uint64_t end { 0 };
    std::string text;
    bool operator==(ReplaceRange const&) const = default;
};
struct Annotation {
    std::uint64_t utterance_id { 0 };
    std::uint64_t position { 0 };
    AnnotationKind kind;
    std::string text;
    bool operator==(Annotation const&) const = default;
};
struct SessionFinalised {
    // The same id also appears in `summary.conservation.session_id`. These types do not compare
    // the two, so the producer has to fill both alike.
    std::string session_id;
    LayerSummary summary;
    bool operator==(SessionFinalised const&) const = default;
};
struct Dropped {
    // The kind is the fixed category that `as_str` can name, while `reason` is free text; branch
    // on the kind and leave the reason for display.
    DropKind kind { DropKind::Hallucination };
    std::string text;
    std::string reason;
    bool operator==(Dropped const&) const = default;
};
// All twelve fields have the same type, so positional initialisation compiles even when two values
// are swapped. Name the fields when filling it, above all for the close pairs `utterances` and
// `utterance`, `dropped_chunks` and `dropped`.
struct SessionStats {
    std::uint64_t utterances { 0 };
    std::uint64_t hallucinations { 0 };
    std::uint64_t filtered_empty { 0 };
    std::uint64_t corrections { 0 };
    std::uint64_t dropped_chunks { 0 };
    std::uint64_t partial_runs { 0 };
    std::uint64_t utterance { 0 };
    std::uint64_t speech { 0 };
    std::uint64_t watchdog { 0 };
    std::uint64_t stale { 0 };
    std::uint64_t coalesced { 0 };
    std::uint64_t dropped { 0 };
    bool operator==(SessionStats const&) const = default;
};
struct Warning {
    // Both members are strings and the code comes first; swapped arguments would still compile.
    std::string code; // snake_case
    std::string message;
    bool operator==(Warning const&) const = default;
};

} // namespace events

using EngineEventVariant = std::variant<
    events::IntegrityReport,
    events::DirectTranscript,
    events::DirectTranscriptEnd,
    events::LedgerMutation,
    events::LedgerSeal,
    events::SealCoverage,
    events::OccurrenceLabel,
    events::ContextMarker,
    events::SpeechStarted,
    events::SpeechEnded,
    events::Sideband,
    events::NoSpeech,
    events::Preview,
    events::UnadmittedWords,
    events::PhraseDisposition,
    events::Correction,
    events::UtteranceFinal,
    events::ReplaceRange,
    events::Annotation,
    events::SessionFinalised,
    events::Dropped,
    events::SessionStats,
    events::Warning>;

// Catches an added or removed alternative, but not a reordering. Tags follow position: Preview is
// 12, and inserting an event before it would make it 13 and shift every later tag, whereas
// appending after Warning gives the new event 23 and leaves the others alone.
static_assert(std::variant_size_v<EngineEventVariant> == 23);

// The constructor template suppresses the implicit default constructor, so an event cannot exist
// without a payload being chosen.
struct EngineEvent {
    EngineEventVariant value;

    // Not explicit, so a producer can pass any alternative where an EngineEvent is expected; a
    // temporary is moved in and an lvalue copied. The constraint also matters for copying: for a
    // non-const EngineEvent the unconstrained template would match better than the copy
    // constructor and then fail to compile.
    template<typename T>
        requires std::is_constructible_v<EngineEventVariant, T&&>
    EngineEvent(T&& event)
        : value(std::forward<T>(event))
    {
    }

    // Returns `std::variant_npos`, outside 0..22, if an assignment that changed the alternative
    // threw and left the variant without a value.
    std::size_t tag() const { return value.index(); }
    // The variant name ("LedgerSeal").
    std::string_view kind_name() const;
    // Gives null when another alternative is held, and does not compile for a type outside the
    // variant. The pointer refers into this event: it must not be used after the event is
    // destroyed or assigned another alternative.
    template<typename T>
    T const* get_if() const { return std::get_if<T>(&value); }

    bool operator==(EngineEvent const&) const = default;
};

// Display forms of the sinks that log events.
std::string describe(events::SessionStats const& stats);
// No overload takes an EngineEvent, so a sink first picks the alternative, for example with
// `get_if`, and passes the payload.
std::string describe(events::Dropped const& dropped);
std::string describe(events::Warning const& warning);
// Although stored as a bool, a scoped enumeration accepts no plain true or false, so call sites
// have to name the phase.
enum class TakePhase : bool { running, stopping };
// NoSpeech carries only its reason, so the phase must come from the caller; leaving it out
// describes the event as one from a running take.
std::string describe(events::NoSpeech const& no_speech, TakePhase phase = TakePhase::running);

} // namespace palavo::pipeline
