// Decode fences: the first and last 20 ms (and one sample) of a word-level
// decode window. A word touching a window edge may have been cut by the window
// rather than by silence; a fence measured quiet proves it was not.
//
//   auto fences = measure_quiet_decode_fences(energy, reach, window, 16000, read_capture);
//   ledger.record_decode_fence_energy({ fences, energy, reach });
//   ledger.decode_word_onset_complete(capture, window_start, window_end, word_start);
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <palavo/acoustic_ledger/identity.h>
#include <palavo/acoustic_ledger/words.h>
#include <palavo/energy/capture_energy.h>

namespace palavo::ledger {

// A fence's own samples are quiet below this RMS (about -80 dBFS).
inline constexpr double quiet_fence_rms = 1e-4;

// ceil(rate / 50) + 1 samples; the rate is 16000 Hz when unknown (321 samples).
std::uint64_t decode_fence_width(std::optional<std::uint32_t> sample_rate);

// The quiet fences of the decode windows measured so far, with the energy
// record they were measured against. Replaced whole at each measurement.
struct DecodeFenceEnergy {
    std::vector<OccurrenceIdentity> quiet_fences;
    energy::CaptureEnergyOwner energy;
    std::uint64_t measured_until { 0 }; // how far the energy record reaches

    bool operator==(DecodeFenceEnergy const&) const = default;
};

// Reads up to `count` capture samples from `start`; fewer when the audio is not there.
using CaptureSampleReader = std::function<std::vector<float>(std::uint64_t start, std::uint64_t count)>;

// The fence's own samples prove it quiet: the fence is exactly `width` samples of
// the owner's capture inside the energy record, every one was read and is
// finite, and their RMS is finite and below `quiet_fence_rms`.
bool decode_fence_samples_quiet(energy::CaptureEnergyOwner const& energy, std::uint64_t measured_until,
    OccurrenceIdentity const& fence, std::uint64_t width, std::span<float const> samples);

// The window's leading and trailing fences (clipped to the window) that are quiet, in that order.
std::vector<OccurrenceIdentity> measure_quiet_decode_fences(energy::CaptureEnergyOwner const& energy,
    std::uint64_t measured_until, OccurrenceIdentity const& window, std::optional<std::uint32_t> sample_rate,
    CaptureSampleReader const& read);

// The last batch of pins an observation gave to other committed occurrences.
struct AssignedWordPinBatch {
    ObservationIdentity observation;
    // (owner occurrence, pin range)
    std::vector<std::pair<OccurrenceIdentity, OccurrenceIdentity>> pins;

    bool operator==(AssignedWordPinBatch const&) const = default;
};

// Reasons of retained slot alternatives that never keep a text recovery pending.
inline constexpr std::string_view never_pending_recovery_reasons[] = {
    "resegmentation_source_label",
    "window_start_clipped",
    "window_stub_superseded",
    "duplicate_pcm_edge_token",
    "collected_hypothesis",
};
// Reasons that keep it pending until the decode scope is accounted.
inline constexpr std::string_view scope_pending_recovery_reasons[] = {
    "decode_window_clipped",
    "incomplete_source_scope",
    "word_adjudication_held",
    "lexical_disagreement",
};

} // namespace palavo::ledger
