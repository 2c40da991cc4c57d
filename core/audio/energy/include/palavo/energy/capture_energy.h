// The energy clock of one capture: 20 ms hops on the capture's sample clock,
// and the acoustic questions the ledger, word admission and the live session
// ask about sample ranges of that capture.
//
//   auto owner = CaptureEnergyOwner::bind("take-7", 1);
//   CaptureLevelAccumulator acc = TRY(CaptureLevelAccumulator::bound_to_at_rate(owner, 48000));
//   acc.push_samples(block);
//   auto voiced = owner.voiced_hops_in("take-7", 1, 0, 9600);  // nullopt when unmeasured
//
// Every question names the asking capture (id and epoch); evidence of another
// capture is never handed out. Questions never fail: they answer nullopt, or an
// `AcousticAvailability` that says why no evidence exists.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/acoustic_ledger/identity.h>

namespace palavo::energy {

// RMS at or above this counts as a voiced hop or block.
inline constexpr float voiced_floor_rms = 1e-4f;
// |sample| at or below this counts as a digital-zero (dead) sample.
inline constexpr float digital_zero_level = 1e-8f;

struct CaptureEvidenceIdentity {
    std::string capture_id;
    std::uint64_t capture_epoch { 0 };

    bool matches(std::string_view id, std::uint64_t epoch) const { return capture_id == id && capture_epoch == epoch; }
    bool operator==(CaptureEvidenceIdentity const&) const = default;
};

struct EnergyHop {
    std::uint64_t sample_start { 0 };
    std::uint64_t sample_end { 0 };
    float rms { 0.0f };
    bool digital_zero_run { false };
};

struct EnergyHopLevel {
    std::uint64_t sample_start { 0 };
    std::uint64_t sample_end { 0 };
    float rms { 0.0f };

    bool operator==(EnergyHopLevel const&) const = default;
};

// A half-open sample range [start, end) on the capture clock.
struct SampleSpan {
    std::uint64_t start { 0 };
    std::uint64_t end { 0 };

    bool operator==(SampleSpan const&) const = default;
};

class AcousticAvailability {
public:
    enum class Kind : unsigned char { Observed, NotObserved, IdentityMismatch, InvalidMeasurement, Discontinuous };

    static AcousticAvailability observed(std::uint64_t measured_through) { return { Kind::Observed, measured_through }; }
    static AcousticAvailability not_observed() { return { Kind::NotObserved, 0 }; }
    static AcousticAvailability identity_mismatch() { return { Kind::IdentityMismatch, 0 }; }
    // `first_non_finite_at`, or 0 when the question itself was invalid.
    static AcousticAvailability invalid_measurement(std::uint64_t sample) { return { Kind::InvalidMeasurement, sample }; }
    static AcousticAvailability discontinuous(std::uint64_t measured_through) { return { Kind::Discontinuous, measured_through }; }

    Kind kind() const { return m_kind; }
    // The carried sample index (measured_through or the invalid sample); 0 for kinds without one.
    std::uint64_t sample() const { return m_sample; }
    // "observed", "not_observed", "identity_mismatch", "invalid_measurement", "discontinuous".
    std::string_view as_str() const;

    bool operator==(AcousticAvailability const&) const = default;

private:
    AcousticAvailability(Kind kind, std::uint64_t sample)
        : m_kind(kind)
        , m_sample(sample)
    {
    }
    Kind m_kind;
    std::uint64_t m_sample;
};

struct SpeechAnchor {
    CaptureEvidenceIdentity identity;
    std::uint64_t sample_start { 0 };
    std::uint64_t sample_end { 0 };
    // Ends less than 60 ms before the measured edge: may still grow.
    bool at_live_edge { false };

    bool operator==(SpeechAnchor const&) const = default;
};

struct SpeechAnchorEvidence {
    AcousticAvailability availability { AcousticAvailability::not_observed() };
    CaptureEvidenceIdentity identity;
    std::vector<SpeechAnchor> anchors; // empty unless Observed

    bool operator==(SpeechAnchorEvidence const&) const = default;
};

inline constexpr std::string_view capture_energy_producer = "capture_energy";

struct AcousticSpeechEvidence {
    AcousticAvailability availability { AcousticAvailability::not_observed() };
    CaptureEvidenceIdentity identity;
    std::vector<ledger::TailSampleRange> ranges;
    std::string producer { capture_energy_producer };

    bool operator==(AcousticSpeechEvidence const&) const = default;
};

// A cheap, clonable handle: copies share the identity and the hop clock, so the
// level accumulator, the ledger and the live session see the same hops.
// Thread-safe: each call takes the clock's mutex for one update or one scan.
class CaptureEnergyOwner {
public:
    static CaptureEnergyOwner bind(std::string capture_id, std::uint64_t capture_epoch);

    CaptureEvidenceIdentity const& identity() const { return *m_identity; }
    // Handles are equal when they share one hop clock (copies of one bound owner).
    bool operator==(CaptureEnergyOwner const& other) const { return m_clock == other.m_clock; }

    // The accumulator's only write. A hop with the same start as the last stored
    // hop and an end no smaller widens that hop in place; an empty hop or one
    // with a non-finite or negative RMS is not stored (but still advances the
    // measured edge and, with non-finite samples, poisons the clock).
    void record_hop(std::uint64_t sample_start, std::uint64_t sample_end, std::uint64_t non_finite_samples,
        bool digital_zero_run, float rms) const;

    // The parts of the hops inside [start, end) whose RMS is at least `floor`,
    // one per hop in clock order. nullopt when the range is empty, of another
    // capture, not fully measured, has a hole, or the clock is poisoned.
    std::optional<std::vector<SampleSpan>> hops_at_or_above(std::string_view capture_id, std::uint64_t epoch,
        std::uint64_t start, std::uint64_t end, float floor) const;
    std::optional<std::vector<SampleSpan>> voiced_hops_in(std::string_view capture_id, std::uint64_t epoch,
        std::uint64_t start, std::uint64_t end) const;
    // Whether the device delivered a millisecond run of dead samples in the range.
    std::optional<bool> digital_zero_in(std::string_view capture_id, std::uint64_t epoch, std::uint64_t start,
        std::uint64_t end) const;
    // True only for measured, unvoiced, non-dead audio: dead samples are never evidence of quiet.
    std::optional<bool> measured_quiet_in(std::string_view capture_id, std::uint64_t epoch, std::uint64_t start,
        std::uint64_t end) const;

    // Whole-session questions: need a matching identity, at least one hop, no
    // non-finite sample and a clock-contiguous hop list.
    std::optional<std::vector<EnergyHopLevel>> session_hop_levels(std::string_view capture_id, std::uint64_t epoch) const;
    // The 10th percentile of the hop RMS values.
    std::optional<float> session_noise_floor_rms(std::string_view capture_id, std::uint64_t epoch) const;

    SpeechAnchorEvidence session_speech_anchors(std::string_view capture_id, std::uint64_t epoch,
        std::uint32_t sample_rate, float floor) const;
    AcousticSpeechEvidence session_active_speech_ranges(std::string_view capture_id, std::uint64_t epoch,
        std::uint32_t sample_rate) const;

    struct Clock;

private:
    CaptureEnergyOwner(std::shared_ptr<CaptureEvidenceIdentity const> identity, std::shared_ptr<Clock> clock)
        : m_identity(std::move(identity))
        , m_clock(std::move(clock))
    {
    }
    std::shared_ptr<CaptureEvidenceIdentity const> m_identity;
    std::shared_ptr<Clock> m_clock;
};

} // namespace palavo::energy
