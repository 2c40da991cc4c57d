// Thresholds and timings of voice-activity detection.
#pragma once

#include <string_view>

namespace palavo::vad {

struct VadConfig {
    // Speech probability at or above which a window is speech.
    float threshold { 0.5f };
    // Shortest speech run, seconds.
    float min_speech_sec { 0.064f };
    // Silence that ends a speech run, seconds.
    float min_silence_sec { 0.3f };
    // Longest speech run, seconds.
    float max_speech_sec { 30.0f };
    // Padding kept around speech, seconds.
    float speech_pad_sec { 0.064f };
    // Gap between utterances, seconds (PALAVO_UTTERANCE_GAP_SEC).
    float utterance_gap_sec { 0.5f };
    // Trailing silence, seconds (PALAVO_TAIL_SILENCE_SEC).
    float tail_silence_sec { 2.0f };

    // The default configuration, with the two environment values read afresh
    // on every call and raised to at least 0 (NaN becomes 0).
    static VadConfig defaults();
};

// The variable's whitespace-trimmed value as a decimal float ("nan" and "inf"
// included), or the fallback when it is absent, not UTF-8 or does not parse.
float env_f32(char const* name, float fallback);

} // namespace palavo::vad
