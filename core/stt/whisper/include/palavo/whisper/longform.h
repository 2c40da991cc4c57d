// Long-form transcription: Whisper decodes at most 30 s at a time, so a long
// buffer is cut into overlapping windows of about 25 s whose cuts sit in the
// silences the voice-activity detector found. Each window is decoded, its
// words timed, and stitched onto the transcript so far at the seam; settled
// segments stream to an observer as soon as no later window can change them.
//
//   LongFormVadEvidence vad { silence_spans_from_vad_probabilities(p, 0.5f, seconds), p };
//   auto raw = TRY(transcribe_long_pass(decoder, samples, rate, "en", vad, observer, control));
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/pipeline_contracts/transcript.h>
#include <palavo/stt_execution/execution_control.h>

namespace palavo::whisper {

using pipeline::RawTranscript;
using pipeline::TranscriptSegment;
using stt::LocalExecutionControl;

// Seconds of the input, [start, end).
struct SilenceSpan {
    float start { 0 };
    float end { 0 };
    bool operator==(SilenceSpan const&) const = default;
};

// What the long-form pass takes from the detector's offline pass: the
// silence spans and one speech probability per half-second chunk (chunk i
// covers [0.5 i, 0.5 (i + 1)) s).
struct LongFormVadEvidence {
    std::vector<SilenceSpan> silences;
    std::vector<float> probabilities;
};

struct DecodeWindow {
    float start { 0 };
    float end { 0 };
    std::uint8_t split_depth { 0 }; // 0 for planned windows, at most 2
    bool operator==(DecodeWindow const&) const = default;
};

// A cut: its time, and the speech probability of the chunk it lies in (none
// inside a silence, or when no chunk lies in the searched range).
struct CutPoint {
    float seconds { 0 };
    std::optional<float> speech_probability;
    bool operator==(CutPoint const&) const = default;
};

// Receives, in time order and once each, the segments that can no longer
// change. An error stops the pass.
using SegmentObserver = std::function<Result<void>(std::span<TranscriptSegment const> settled)>;

// Runs of finite chunk probabilities below `threshold`, as spans clipped to
// `total_seconds`. Nothing for no probabilities, a non-finite threshold or a
// non-positive length.
std::vector<SilenceSpan> silence_spans_from_vad_probabilities(std::span<float const> probabilities, float threshold,
    float total_seconds);

// The middle of the chunk (clipped to [low, high]) with the least speech;
// ties go to the one nearer `preferred`, then the earlier. Without a usable
// chunk: `preferred` clamped to [low, high], no probability.
CutPoint least_speech_point(std::span<float const> probabilities, float low, float high, float preferred);

// The decode windows of `duration` seconds: at most 28 s each, overlapping
// by up to about 5 s, cut in silences when one is near.
std::vector<DecodeWindow> plan_decode_windows(float duration, LongFormVadEvidence const& vad);

// --- the seam ---

// Two ranges are near when the gap between them is at most 0.2 s.
bool ranges_near(float a_start, float a_end, float b_start, float b_end);

struct AccumulatedTranscript {
    std::string text;
    std::vector<TranscriptSegment> segments; // sorted by start, then end
    // The (start, end) of every measured word admitted so far; each equals
    // some accumulated segment's.
    std::vector<std::pair<float, float>> admitted;
};

// Decides which of a window's words (or phrase segments) join the
// accumulated transcript; may remove accumulated words that the window
// describes better and updates the admitted ranges. Returns the segments to
// add. `window_words` is none when this window or the one before had no
// measured words. Times are seconds on the file clock.
Result<std::vector<TranscriptSegment>> merge_chunk_transcripts(AccumulatedTranscript& accumulated,
    RawTranscript const& window_transcript, std::optional<std::vector<TranscriptSegment>> const& window_words,
    float overlap_start, float ownership_bound, float window_end, LongFormVadEvidence const& vad);

// Adds merged segments: sorted by start then end (stable), text rebuilt from
// the non-empty trimmed segment texts joined by single spaces.
void append_merged_segments(AccumulatedTranscript& accumulated, std::vector<TranscriptSegment> added);

// --- the pass ---

// What the pass needs of the engine; the engine provides it and tests script it.
class LongFormDecoder {
public:
    virtual ~LongFormDecoder() = default;
    // Spoken language of the first 30 s of 16 kHz samples.
    virtual Result<std::string> detect_language(std::span<float const> samples_16k,
        LocalExecutionControl const& control) = 0;
    // Decodes one window (times from its start), keeping what word alignment needs.
    virtual Result<RawTranscript> decode_window(std::span<float const> samples_16k,
        std::optional<std::string_view> language, bool debug_tokens, LocalExecutionControl const& control) = 0;
    // Word times of the window just decoded (an error, none when alignment is
    // not possible, or the words); the window's capture is cleared afterwards.
    virtual Result<std::optional<std::vector<TranscriptSegment>>> align_window(
        std::optional<std::string_view> language) = 0;
    // Log-mel features of up to 30 s of 16 kHz samples, row-major by bin, and
    // the bin count; used for the energy timeline.
    virtual std::vector<float> features(std::span<float const> samples_16k) = 0;
    virtual std::size_t mel_bins() const = 0;
};

// `PALAVO_DEBUG_TOKENS` set to something other than "0" or "false" (any case).
bool debug_tokens_enabled();

// The long-form pass over samples at any rate. Refused windows (text that
// never got timestamps) are counted and their spans kept in the result.
Result<RawTranscript> transcribe_long_pass(LongFormDecoder& decoder, std::span<float const> samples,
    std::uint32_t sample_rate, std::optional<std::string_view> language, LongFormVadEvidence const& vad,
    SegmentObserver const& observer, LocalExecutionControl const& control);

} // namespace palavo::whisper
