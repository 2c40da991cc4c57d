// Whether a committed word provably holds no speech, from its own samples and
// the capture's Silero speech boundaries, and the receipt of its deletion.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/acoustic_ledger/identity.h>
#include <palavo/acoustic_ledger/words.h>

namespace palavo::energy {
struct AcousticSpeechEvidence;
}

namespace palavo::ledger {

enum class WordSpeechVerdict : unsigned char { NoSpeech, SpeechIntersects, SoundWithoutProof, NotMeasured };

inline constexpr std::string_view word_no_speech_policy = "word-no-speech/digital-zero+silero/v1";
// The single-precision 1e-8, widened, and the per-sample energy ceiling the
// receipts have always carried (the square of that peak ceiling).
inline constexpr double word_peak_ceiling = double(1e-8f);
inline constexpr double word_energy_ceiling_per_sample = 9.999999878450581e-17;

struct WordVerdictReceipt {
    OccurrenceIdentity occurrence; // the word's range
    std::string policy { word_no_speech_policy };
    WordSpeechVerdict verdict { WordSpeechVerdict::NotMeasured };
    std::string reason;
    std::uint64_t sample_count { 0 };
    std::optional<double> energy; // sum of squares; only when measured
    std::optional<double> peak;   // largest absolute sample; only when measured
    double peak_ceiling { word_peak_ceiling };
    double energy_ceiling_per_sample { word_energy_ceiling_per_sample };
    bool speech_observed { false };
    std::uint64_t observed_samples { 0 };
    std::vector<OccurrenceIdentity> silero_speech_ranges;

    bool operator==(WordVerdictReceipt const&) const = default;
};

// The verdict that proved a word speechless and the delete operation it caused.
struct WordDeletionReceipt {
    WordVerdictReceipt verdict;
    SlotOperationReceipt operation;

    bool operator==(WordDeletionReceipt const&) const = default;
};

// Pure: reads only its arguments. `read` is the range the samples came from.
WordVerdictReceipt adjudicate_word_pcm(OccurrenceIdentity const& word, OccurrenceIdentity const& read,
    std::span<float const> samples, energy::AcousticSpeechEvidence const& evidence);

} // namespace palavo::ledger
