// Where a word's confidence is low enough for the presentation to mark it:
// the process-wide thresholds and the record of one uncertain word in a
// rendered transcript.
//
//   auto thresholds = word_confidence_thresholds();   // read once per process
//   if (slot.confidence && slot.confidence->is_uncertain(thresholds)) ...
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <palavo/acoustic_ledger/identity.h>
#include <palavo/acoustic_ledger/words.h>

namespace palavo::ledger {

// The thresholds from PALAVO_WORD_CONFIDENCE_APPLE_CONFIDENCE,
// PALAVO_WORD_CONFIDENCE_WHISPER_LOGPROB and
// PALAVO_WORD_CONFIDENCE_VENDOR_PROBABILITY as `lookup` gives them (absent
// when unset). A value that is not a plain finite decimal float (surrounding
// blanks included) counts as unset; there is no range check.
WordConfidenceThresholds thresholds_from_env(std::function<std::optional<std::string>(std::string_view)> const& lookup);

// The process's thresholds, read from the environment on first use; later
// changes to the environment are not seen.
WordConfidenceThresholds word_confidence_thresholds();

// A finite decimal float with nothing around it, else none ("abc", " 0.3", "inf", "NaN").
std::optional<float> parse_threshold(std::string_view text);

// One uncertain word of a rendered transcript.
struct UncertainSpan {
    OccurrenceIdentity occurrence;
    std::uint64_t slot_sample_start { 0 };
    std::uint64_t slot_sample_end { 0 };
    std::uint32_t utf16_start { 0 }; // in the rendered text, UTF-16 code units
    std::uint32_t utf16_end { 0 };   // exclusive
    ObservationProducer producer { ObservationProducer::Apple };
    WordConfidenceSource source { WordConfidenceSource::WhisperTokenLogprob };
    std::int32_t milli_value { 0 };
    bool surface_rewritten { false };

    bool operator==(UncertainSpan const&) const = default;
};

} // namespace palavo::ledger
