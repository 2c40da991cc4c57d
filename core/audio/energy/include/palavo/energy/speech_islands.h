// Speech islands: the detector's speech ranges of a take joined across pauses
// shorter than 400 ms, each with its bridged pauses, the kind of silence on
// either side and the syllable-like energy onsets counted from the capture's
// 20 ms hops.
//
//   SpeechIslandInput input { .capture_id = "take-7", .speech_ranges = vad_ranges,
//       .observed_samples = n, .hops = owner_levels, .sample_rate = 16000 };
//   SpeechIslandEvidence evidence = measure_speech_islands(input);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <palavo/acoustic_ledger/receipts.h>
#include <palavo/base/error.h>
#include <palavo/energy/capture_energy.h>

namespace palavo::energy {

inline constexpr std::uint64_t island_gap_ms = 400;

struct SpeechIslandInput {
    // The calibrated sound floor of the capture path (linear RMS); used only when finite and positive.
    std::optional<float> sound_floor_rms;
    std::string capture_id;
    // Half-open (start, end) pairs in any order, possibly overlapping.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> speech_ranges;
    std::uint64_t capture_epoch { 0 };
    // The end of the measured audio; ranges are cut here.
    std::uint64_t observed_samples { 0 };
    // Clock-contiguous hops in order, when measured.
    std::optional<std::vector<EnergyHopLevel>> hops;
    std::uint32_t sample_rate { 0 };
};

struct IslandSilence {
    std::uint64_t samples { 0 };
    ledger::SilenceUnderSpan silence { ledger::SilenceUnderSpan::EnergyUnmeasured };

    bool operator==(IslandSilence const&) const = default;
};

// {"samples":N,"silence":"below_floor"}; a reader ignores other keys.
std::string island_silence_json(IslandSilence const& silence);
Result<IslandSilence> parse_island_silence(std::string_view text);

struct SpeechIsland {
    std::optional<IslandSilence> silence_before;
    std::optional<IslandSilence> silence_after;
    std::uint64_t sample_start { 0 };
    std::uint64_t sample_end { 0 };
    std::uint32_t onsets { 0 };       // 0 when onsets were not measured; saturates
    std::uint32_t inner_pauses { 0 }; // real gaps bridged inside the island

    bool operator==(SpeechIsland const&) const = default;
};

struct SpeechIslandEvidence {
    std::string capture_id;
    std::vector<SpeechIsland> islands;
    std::optional<float> onset_threshold_dbfs; // present exactly when onsets were measured
    std::optional<float> sound_floor_dbfs;
    std::uint64_t capture_epoch { 0 };
    std::uint64_t observed_samples { 0 };
    std::uint64_t gap_ms { island_gap_ms };
    std::uint32_t sample_rate_hz { 0 };

    bool operator==(SpeechIslandEvidence const&) const = default;
};

struct IslandWords {
    std::optional<std::uint64_t> first_word_start;
    std::optional<std::uint64_t> last_word_end;
    std::uint64_t words { 0 };

    bool operator==(IslandWords const&) const = default;
};

struct JoinedIsland {
    std::uint64_t start { 0 };
    std::uint64_t end { 0 };
    std::uint32_t inner_pauses { 0 };

    bool operator==(JoinedIsland const&) const = default;
};

// Minimum over positions i..j (both included) in constant time; NaN is ignored.
class RangeMin {
public:
    explicit RangeMin(std::span<double const> values);
    // REQUIRES: i <= j < size.
    double min(std::size_t i, std::size_t j) const;

private:
    std::vector<std::vector<double>> m_levels;
};

// Pure: no lock, no I/O.
SpeechIslandEvidence measure_speech_islands(SpeechIslandInput const& input);

// Cuts the ranges at `limit`, sorts them and joins ranges closer than 400 ms.
std::vector<JoinedIsland> join_speech_islands(std::span<std::pair<std::uint64_t, std::uint64_t> const> ranges,
    std::uint32_t sample_rate, std::uint64_t limit);

struct WordsPerIsland {
    std::vector<IslandWords> islands; // one per island, same order
    std::uint64_t words_outside { 0 };
};

// Assigns each word (start, end) to the island it overlaps most (the earlier on a tie).
WordsPerIsland words_per_island(std::span<SpeechIsland const> islands,
    std::span<std::pair<std::uint64_t, std::uint64_t> const> words);

// The syllable-like onsets of a hop list and the threshold they were found
// with; nullopt when onsets cannot be measured.
struct SyllableNuclei {
    std::vector<std::uint64_t> onsets; // hop start samples, ascending
    double threshold_db { 0.0 };
};
std::optional<SyllableNuclei> syllable_nuclei(std::span<EnergyHopLevel const> hops, std::uint32_t sample_rate);

} // namespace palavo::energy
