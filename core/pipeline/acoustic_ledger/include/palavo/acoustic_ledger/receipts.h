// The receipts the ledger hands out: acoustic serials, seal and coverage
// receipts and the mutation receipt of every admission. Other subsystems carry
// them unchanged (inside engine events, on the bus, in the trail).
#pragma once

#include <cstdint>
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

// The measured evidence of a qualified occurrence, cited by digest.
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

    bool operator==(AcousticSerial const&) const = default;
};

// Which producers were scheduled for an occurrence and which have returned.
struct ObservationFrontier {
    OccurrenceIdentity occurrence;
    std::set<ObservationProducer> scheduled;
    std::set<ObservationProducer> returned;

    bool operator==(ObservationFrontier const&) const = default;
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

// Why evidence could not be produced for a span.
enum class AcousticEvidenceGap : unsigned char { NotObserved, IdentityMismatch, InvalidMeasurement, PartialObservation };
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

    bool operator==(SealCoverageReceipt const&) const = default;
};

// How a silent span was classified.
enum class SilenceUnderSpan : unsigned char { DigitalZero, BelowFloor, SoundWithoutSpeech, EnergyUnmeasured };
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

// One occurrence of a presented consultation group.
struct ConsultationPresentationMember {
    OccurrenceIdentity occurrence;
    std::string source_label;
    std::string seal_receipt;

    bool operator==(ConsultationPresentationMember const&) const = default;
};

} // namespace palavo::ledger
