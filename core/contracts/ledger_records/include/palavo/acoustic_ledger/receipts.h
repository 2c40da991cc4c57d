// The receipts the ledger hands out: acoustic serials, seal and coverage
// receipts and the mutation receipt of every admission. Other subsystems carry
// them unchanged (inside engine events, on the bus, in the trail).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <palavo/acoustic_ledger/adjudication.h>
#include <palavo/acoustic_ledger/identity.h>

namespace palavo::ledger {

// The calibration an occurrence is qualified against.
struct EnergyCalibration {
    std::string version; // profile version, "@", sample rate, "hz"
    double min_energy_integral { 0.0 };
    std::uint64_t min_valley_samples { 0 };

    bool operator==(EnergyCalibration const&) const = default;
};

// The measured audio of one occurrence, offered for qualification.
struct AcousticEvidence {
    std::optional<std::uint64_t> vad_open_sample;
    std::optional<std::uint64_t> vad_close_sample;
    OccurrenceIdentity occurrence;
    std::string evidence_calibration_version;
    double duration_ms { 0.0 };
    double energy_integral { 0.0 };
    double mean_rms_dbfs { 0.0 }; // minus infinity for silence
    double peak_dbfs { 0.0 };     // minus infinity for silence

    bool operator==(AcousticEvidence const&) const = default;
};

// The measured evidence of a qualified occurrence, cited by digest. Floats
// enter the digest as the decimal value of their bit patterns, so the digest
// never depends on float formatting.
struct AcousticSerial {
    std::optional<std::uint64_t> vad_open_sample;
    std::optional<std::uint64_t> vad_close_sample;
    std::string digest; // lower-case hex SHA-256 of the canonical text
    OccurrenceIdentity occurrence;
    std::string evidence_calibration_version;
    double duration_ms { 0.0 };
    double energy_integral { 0.0 };
    double mean_rms_dbfs { 0.0 };
    double peak_dbfs { 0.0 };
    std::uint16_t version { 1 };

    // The thirteen canonical lines joined by line feeds, no final line feed.
    static std::string canonical_input(AcousticEvidence const& evidence);
    // Lower-case hex SHA-256 of the canonical text.
    static std::string digest_of(AcousticEvidence const& evidence);
    static AcousticSerial mint(AcousticEvidence const& evidence);

    bool operator==(AcousticSerial const&) const = default;
};

// Which producers were scheduled for an occurrence and which have returned.
struct ObservationFrontier {
    OccurrenceIdentity occurrence;
    std::set<ObservationProducer> scheduled;
    std::set<ObservationProducer> returned;

    static ObservationFrontier scheduled_for(OccurrenceIdentity occurrence, std::set<ObservationProducer> producers)
    {
        return { std::move(occurrence), std::move(producers), {} };
    }
    // Only a scheduled producer's return is recorded.
    void record_return(ObservationProducer producer)
    {
        if (scheduled.contains(producer))
            returned.insert(producer);
    }
    // Scheduled but not returned, in producer order.
    std::vector<ObservationProducer> open_producers() const;
    // Every scheduled producer has returned (nothing scheduled is closed).
    bool is_closed() const;

    bool operator==(ObservationFrontier const&) const = default;
};

// Why `qualify` refused an occurrence.
enum class QualificationRefusal : std::uint8_t { EmptyRange = 0, BelowEnergyFloor = 1, SpeechNotOpen = 2, CalibrationMismatch = 3 };
std::string_view as_str(QualificationRefusal refusal); // the variant name

// The answer of `qualify`: the minted serial, or the refusal.
struct AdmissionReceipt {
    OccurrenceIdentity occurrence;
    std::optional<AcousticSerial> serial;      // when qualified
    std::optional<QualificationRefusal> refusal; // when refused

    bool is_qualified() const { return serial.has_value(); }
    bool operator==(AdmissionReceipt const&) const = default;
};

// Why a seal was refused.
enum class SealRefusal : std::uint8_t {
    NotQualified = 0,
    SpeechStillOpen = 1,
    WordsUnsettled = 2,
    NoFrontier = 3,
    NoCommittedText = 4,
    TextRecoveryPending = 5,
    DecisionsIncomplete = 6,
    SealMissing = 7,
    CoverageIncomplete = 8,
};
std::string_view as_str(SealRefusal refusal); // the variant name

// Why a composition failed.
enum class CompositionRefusal : std::uint8_t {
    NoSerial = 0,        // a word would cite no serial
    BlankWord = 1,       // a blank word, or an occurrence that yields no word
    PinOutsideSerial = 2, // a pin range not inside a cited serial's occurrence
    NotQualified = 3,    // a committed occurrence of the span has no serial
};

struct LedgerSealReceipt {
    std::vector<WordFinality> word_finality;
    std::string seal_id;
    OccurrenceIdentity occurrence;
    std::vector<OccurrenceIdentity> occurrences;
    std::vector<AcousticSerial> serials;
    ObservationFrontier frontier;
    std::vector<std::size_t> layer_ordinals;
    std::uint64_t closed_at_sample { 0 };
    bool terminal { false };

    bool is_occurrence_seal() const { return !terminal; }
    bool operator==(LedgerSealReceipt const&) const = default;
};

// "seal-occurrence-{session}-{epoch}-{start}-{end}" or "seal-terminal-…".
std::string seal_id(bool terminal, OccurrenceIdentity const& occurrence);

// One word of a composition, citing the serials it stands on.
struct WordEvidenceReceipt {
    std::optional<std::uint64_t> sample_start; // the pin, when the slot stands on one source range
    std::optional<std::uint64_t> sample_end;
    std::string word;
    std::vector<AcousticSerial> serials;
    std::vector<OccurrenceIdentity> source_ranges;
    std::optional<WordConfidence> confidence;
    std::uint64_t word_index { 0 };
    std::uint64_t generation { 0 };
    bool coarse { false };
    bool surface_rewritten { false };
    ObservationProducer producer { ObservationProducer::Apple };

    // Refuses a blank word (BlankWord), no serial (NoSerial), and a pin that is
    // empty or inside none of the serials' occurrences (PinOutsideSerial).
    static std::expected<WordEvidenceReceipt, CompositionRefusal> cite(std::string word, std::uint64_t word_index,
        ObservationIdentity const& observation, std::vector<AcousticSerial> serials,
        std::optional<OccurrenceIdentity> pin);
    std::vector<std::string> cited_digests() const;

    bool operator==(WordEvidenceReceipt const&) const = default;
};

struct OccurrenceComposition {
    OccurrenceIdentity span;
    std::vector<WordEvidenceReceipt> words; // occurrence, slot, then word order

    bool operator==(OccurrenceComposition const&) const = default;
};

// Why evidence could not be produced for a span.
enum class AcousticEvidenceGap : unsigned char { NotObserved, IdentityMismatch, InvalidMeasurement, PartialObservation };
// In the order of the gaps; their written form.
inline constexpr std::string_view acoustic_evidence_gap_names[] = { "not_observed", "identity_mismatch", "invalid_measurement",
    "partial_observation" };
std::string_view as_str(AcousticEvidenceGap gap);

struct SealCoverageStatus {
    enum class Kind : unsigned char { Complete, Incomplete, Unavailable };
    Kind kind { Kind::Complete };
    AcousticEvidenceGap gap { AcousticEvidenceGap::NotObserved }; // only for Unavailable

    bool operator==(SealCoverageStatus const& other) const
    {
        return kind == other.kind && (kind != Kind::Unavailable || gap == other.gap);
    }
};
// In the order of the kinds; the written and read form of a coverage status.
inline constexpr std::string_view seal_coverage_kind_names[] = { "complete", "incomplete", "unavailable" };
std::string_view as_str(SealCoverageStatus::Kind kind);

struct SealCoverageReceipt {
    std::string session_id;
    std::uint64_t capture_epoch { 0 };
    std::optional<std::uint32_t> sample_rate_hz;
    std::uint64_t speech_samples { 0 };
    std::uint64_t covered_samples { 0 };
    std::vector<OccurrenceIdentity> uncovered_speech_ranges;
    std::uint64_t max_uncovered_samples { 0 };
    std::uint64_t incomplete_threshold_samples { 0 };
    SealCoverageStatus status;
    std::string speech_producer;
    std::string availability;
    std::optional<std::uint64_t> observed_samples;

    // Absent when unavailable; 1.0 without speech.
    std::optional<double> coverage_ratio() const;
    bool operator==(SealCoverageReceipt const&) const = default;
};

enum class TerminalFinalityRefusalReason : std::uint8_t { CoverageRefused, TextRecoveryPending, TerminalReceiptMissing };
// "coverage_refused", "text_recovery_pending", "terminal_receipt_missing".
std::string_view as_str(TerminalFinalityRefusalReason reason);
// "CoverageRefused", … (the variant name).
std::string_view debug_name(TerminalFinalityRefusalReason reason);

struct TerminalFinalityRefusal {
    std::string session_id;
    std::uint64_t capture_epoch { 0 };
    TerminalFinalityRefusalReason reason { TerminalFinalityRefusalReason::TerminalReceiptMissing };
    std::optional<SealCoverageReceipt> coverage; // the capture's latest coverage

    bool operator==(TerminalFinalityRefusal const&) const = default;
};

// May the take of one capture end, and on what authority.
struct TerminalFinality {
    // The terminal seal that vouches for the take.
    struct Sealed {
        LedgerSealReceipt receipt;
        bool operator==(Sealed const&) const = default;
    };
    // The coverage proving that the capture had no speech and no text.
    struct NoSpeech {
        SealCoverageReceipt coverage;
        bool operator==(NoSpeech const&) const = default;
    };
    using Refused = TerminalFinalityRefusal;

    std::variant<Sealed, NoSpeech, Refused> value;

    Sealed const* sealed() const { return std::get_if<Sealed>(&value); }
    NoSpeech const* no_speech() const { return std::get_if<NoSpeech>(&value); }
    Refused const* refused() const { return std::get_if<Refused>(&value); }
    bool operator==(TerminalFinality const&) const = default;
};

// How a silent span was classified.
enum class SilenceUnderSpan : unsigned char { DigitalZero, BelowFloor, SoundWithoutSpeech, EnergyUnmeasured };
// In the order of the values; the written and read form.
inline constexpr std::string_view silence_under_span_names[] = {
    "digital_zero", "below_floor", "sound_without_speech", "energy_unmeasured",
};
std::string_view as_str(SilenceUnderSpan silence);

enum class RefuseReasonCode : unsigned char {
    SealedReplay,
    SlotAdmissionRejected,
    AuthorityConflict,
    BatchDuplicate,
    EmptyLabel,
    ReplayedRangeIdentity,
    IntersectingPinNotExclusive,
    ReplacedByWhisper,
    ReplacedByCloudLive,
    ClockLie,
    UnrecoveredSpeech,
    NoVoicedHopInPin,
    SpanWithoutOwnSpeech,
    SpanExceedsSyllableCeiling,
    IdenticalRepeatWithoutOwnVoicedSegment,
    ConfirmedNoSpeech,
    NoSpeechNearSpan,
};

struct RefuseReason {
    RefuseReasonCode code { RefuseReasonCode::EmptyLabel };
    // Only for NoSpeechNearSpan.
    SilenceUnderSpan silence { SilenceUnderSpan::DigitalZero };
    std::optional<std::uint32_t> distance_ms;

    RefuseReason() = default;
    RefuseReason(RefuseReasonCode code)
        : code(code)
    {
    }
    static RefuseReason no_speech_near_span(SilenceUnderSpan silence, std::optional<std::uint32_t> distance_ms)
    {
        RefuseReason reason(RefuseReasonCode::NoSpeechNearSpan);
        reason.silence = silence;
        reason.distance_ms = distance_ms;
        return reason;
    }

    bool operator==(RefuseReason const& other) const
    {
        if (code != other.code)
            return false;
        return code != RefuseReasonCode::NoSpeechNearSpan || (silence == other.silence && distance_ms == other.distance_ms);
    }
};
std::string_view as_str(RefuseReason const& reason);

// Why a label has no authority to be anchored.
enum class NoAuthorityReason : unsigned char {
    ZeroWidth,
    NoRange,
    OverlapWithoutWordPins,
    ExclusiveTailAwaitingWholeSpan,
    LateWhisperWordSealedOwner,
    LateCloudLiveWordSealedOwner,
    LateAppleWordSealedOwner,
    LateAppleWordNotCurrent,
    NoMeasuredSpeech,
};
std::string_view as_str(NoAuthorityReason reason);

// The effect of a label on the committed text.
namespace mutation_receipt {

struct Preserve {
    OccurrenceIdentity occurrence;
    ObservationProducer held_by { ObservationProducer::Apple };
    bool operator==(Preserve const&) const = default;
};
struct Correct {
    OccurrenceIdentity occurrence;
    ObservationProducer from { ObservationProducer::Apple };
    ObservationProducer to { ObservationProducer::Apple };
    bool operator==(Correct const&) const = default;
};
struct Insert {
    OccurrenceIdentity occurrence;
    bool operator==(Insert const&) const = default;
};
struct KeepVisibleUnanchored {
    OccurrenceIdentity occurrence;
    std::string label;
    NoAuthorityReason reason { NoAuthorityReason::NoRange };
    bool operator==(KeepVisibleUnanchored const&) const = default;
};
struct Refuse {
    OccurrenceIdentity occurrence;
    RefuseReason reason;
    bool operator==(Refuse const&) const = default;
};

} // namespace mutation_receipt

struct MutationReceipt {
    using Preserve = mutation_receipt::Preserve;
    using Correct = mutation_receipt::Correct;
    using Insert = mutation_receipt::Insert;
    using KeepVisibleUnanchored = mutation_receipt::KeepVisibleUnanchored;
    using Refuse = mutation_receipt::Refuse;

    std::variant<Preserve, Correct, Insert, KeepVisibleUnanchored, Refuse> value;

    OccurrenceIdentity const& occurrence() const;
    // "preserve", "correct", "insert", "keep_visible_unanchored", "refuse".
    std::string_view as_str() const;
    bool operator==(MutationReceipt const&) const = default;
};

// One layer decision: what became of one label offered for an occurrence.
struct LayerDecisionReceipt {
    std::optional<std::size_t> predecessor_ordinal; // the previous decision on the same occurrence
    std::string receipt_id;                          // "{layer}-{request}-{generation}-{ordinal}"
    ObservationIdentity observation;
    std::string candidate_label;
    std::vector<std::string> candidate_tokens;
    std::vector<AcousticSerial> serials; // the occurrence's serial at decision time
    std::optional<OccurrenceIdentity> clock_lie_blocker;
    MutationReceipt verdict;
    std::size_t ordinal { 0 };
    bool clock_lie { false };

    std::string_view layer() const { return layer_label(observation.producer); }
    bool is_evidence_backed() const { return !serials.empty(); }
    bool operator==(LayerDecisionReceipt const&) const = default;
};

// One occurrence of a presented consultation group.
struct ConsultationPresentationMember {
    OccurrenceIdentity occurrence;
    std::string source_label;
    std::string seal_receipt;

    bool operator==(ConsultationPresentationMember const&) const = default;
};

} // namespace palavo::ledger
