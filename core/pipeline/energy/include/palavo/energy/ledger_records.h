// The acoustic ledger's plain records that capture energy, speech islands and
// the calibration selection hand to it. Until the ledger's own record library
// is in the tree these are private stand-ins with the same fields; the names
// below are what the rest of this area uses, so swapping them is one edit here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace palavo::energy {

namespace interim {

struct TailSampleRange {
    std::string session;
    std::uint64_t capture_epoch { 0 };
    std::uint64_t sample_start { 0 };
    std::uint64_t sample_end { 0 };

    bool operator==(TailSampleRange const&) const = default;
};

enum class SilenceUnderSpan : unsigned char { DigitalZero, BelowFloor, SoundWithoutSpeech, EnergyUnmeasured };

struct EnergyCalibration {
    std::string version; // profile version, "@", sample rate, "hz"
    double min_energy_integral { 0.0 };
    std::uint64_t min_valley_samples { 0 };

    bool operator==(EnergyCalibration const&) const = default;
};

} // namespace interim

using TailSampleRange = interim::TailSampleRange;
using SilenceUnderSpan = interim::SilenceUnderSpan;
using LedgerEnergyCalibration = interim::EnergyCalibration;

// "digital_zero", "below_floor", "sound_without_speech", "energy_unmeasured".
std::string_view silence_token(SilenceUnderSpan silence);

} // namespace palavo::energy
