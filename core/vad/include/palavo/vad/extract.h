// Offline speech extraction: walks a finished buffer in half-second chunks,
// keeps the chunks that hold speech and reports why nothing was kept.
//
//   auto [speech, stats] = extract_speech(samples, 48000);
//   if (stats.no_speech_reason) ... // "vad_no_speech_detected", ...
//
// Extraction never fails; every problem becomes a no_speech_reason:
// "vad_input_empty", "vad_invalid_sample_rate", "vad_invalid_window_size",
// "vad_unavailable", "vad_no_speech_detected", "vad_audio_too_short".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/vad/silero_vad.h>

namespace palavo::vad {

struct VadExtractStats {
    // One character per half-second chunk: "█" p ≥ 0.9, "▓" p ≥ threshold,
    // "░" p ≥ 0.1, else a space.
    std::string sparkline;
    std::vector<float> window_probabilities;
    // One per scored 512-sample window at 16 kHz.
    std::vector<float> fine_probabilities;
    std::string fine_sparkline;
    std::optional<std::string> no_speech_reason;
    std::uint64_t speech_windows { 0 };
    std::uint64_t total_windows { 0 };
    std::uint64_t fine_window_samples { 0 };
    float speech_pct { 0.0f };
};

// Where one kept chunk went: half-open sample ranges in the extracted speech
// buffer and in the input.
struct SpeechIndexRange {
    std::uint64_t speech_start { 0 };
    std::uint64_t speech_end { 0 };
    std::uint64_t source_start { 0 };
    std::uint64_t source_end { 0 };

    bool operator==(SpeechIndexRange const&) const = default;
};

struct ExtractedSpeech {
    std::vector<float> speech;
    VadExtractStats stats;
};

struct IndexedSpeech {
    std::vector<float> speech;
    VadExtractStats stats;
    std::vector<SpeechIndexRange> ranges;
};

ExtractedSpeech extract_speech(std::span<float const> samples, std::uint32_t sample_rate);
IndexedSpeech extract_speech_indexed(std::span<float const> samples, std::uint32_t sample_rate);
// The same pass for its statistics alone: no copy of the speech is made.
VadExtractStats score_speech(std::span<float const> samples, std::uint32_t sample_rate);
// What scoring does with a last chunk shorter than half a second: `as_is`
// scores it when it is at least half as long and lets it follow its
// predecessor otherwise; `zero_padded` scores it followed by silence, as the
// buffer padded with zeros to whole chunks would be scored, without the copy.
enum class LastChunk { as_is, zero_padded };
// The same, handing `scored` the half-second probabilities so far after each
// new one, so that a caller can act on the start of a long file while the
// rest is scored.
VadExtractStats score_speech(std::span<float const> samples, std::uint32_t sample_rate,
    std::function<void(std::span<float const>)> const& scored, LastChunk last = LastChunk::as_is);
// The same for 16-bit PCM samples, each worth pcm16_to_float of itself
// (palavo/base/pcm16.h), turned into floats a chunk at a time: the figures of
// their floats, without a float copy of the whole buffer.
VadExtractStats score_speech(std::span<std::int16_t const> samples, std::uint32_t sample_rate,
    std::function<void(std::span<float const>)> const& scored, LastChunk last = LastChunk::as_is);

// The calling thread's reusable extraction detector: the one held for this
// rate, or a new one (a detector for another rate is dropped).
Result<AccumulatingVad> take_extract_vad(std::uint32_t sample_rate);
// Stores the detector in the calling thread's slot, replacing what was there.
void return_extract_vad(std::uint32_t sample_rate, AccumulatingVad vad);

// "▁" to "█" for a probability (clamped to [0, 1]; NaN counts as 0).
std::string fine_sparkline_char(float probability);

} // namespace palavo::vad
