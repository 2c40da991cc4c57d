// Transcripts as recognisers return them: timed segments with optional word
// confidence, the whole raw result, its confidence flags and the verdict of a
// file transcription.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/acoustic_ledger/json.h>
#include <palavo/acoustic_ledger/words.h>
#include <palavo/base/error.h>

namespace palavo::pipeline {

using ledger::WordConfidence;
using ledger::WordConfidenceSource;

// One timed piece of a transcript; times are seconds from the start of the
// transcribed window or audio.
struct TranscriptSegment {
    std::string text;
    float start_ts { 0.0f };
    float end_ts { 0.0f };
    std::optional<WordConfidence> confidence;

    bool operator==(TranscriptSegment const&) const = default;
};

using ledger::JsonStyle;

// {"text":…,"start_ts":…,"end_ts":…,"confidence":…} in this order; an absent
// confidence is null.
std::string to_json(TranscriptSegment const& segment, JsonStyle style = JsonStyle::compact);
// "text", "start_ts" and "end_ts" are required; "confidence" may be absent or
// null; unknown keys are skipped; a repeated key is refused.
Result<TranscriptSegment> transcript_segment_from_json(std::string_view json);

enum class TranscriptionConfidenceFlag : unsigned char {
    VeryLowSpeech,
    PossibleHallucinationLogprob,
    LocalFinalPassUnavailable,
    CloudFallbackUsed,
    StreamingPreviewUsedAsVerdict,
    UnverifiedStream,
    CloudPrimaryMissing,
    AiNoopDetected,
    FinalPassLengthRegression,
};

// The snake_case name, used for display and JSON ("very_low_speech").
std::string_view as_str(TranscriptionConfidenceFlag flag);
std::optional<TranscriptionConfidenceFlag> parse_confidence_flag(std::string_view text);
bool has_flag(std::vector<TranscriptionConfidenceFlag> const& flags, TranscriptionConfidenceFlag flag);

// The frame-energy timeline of a long file (mean log-mel over all bins and over
// the voice bins, per frame).
struct EnergyTimeline {
    std::vector<float> frame_mean;
    std::vector<float> voice_mean;
    std::uint32_t frame_ms { 10 };

    bool operator==(EnergyTimeline const&) const = default;
};

// A stretch of a long file that the recogniser could not place in time and
// left out of the transcript, in seconds.
struct RefusedWindow {
    float start_secs { 0.0f };
    float end_secs { 0.0f };

    bool operator==(RefusedWindow const&) const = default;
};

// A recogniser's whole result.
struct RawTranscript {
    std::string text;
    std::vector<TranscriptSegment> segments;
    std::optional<EnergyTimeline> energy;
    std::optional<float> avg_logprob;
    std::optional<float> compression_ratio;
    // Long-form windows refused (their audio is missing from the text), in
    // time order of refusal; the count is its size.
    std::vector<RefusedWindow> refused_windows;

    bool operator==(RawTranscript const&) const = default;
};

enum class TranscriptionEngine : unsigned char { Whisper, Apple };
enum class TranscriptionEngineMode : unsigned char {
    EmbeddedDefault,
    RuntimeFallback,
    SpeechTranscriber,
    SfSpeechOnDevice,
    DictationTranscriber,
};

struct EngineIdentity {
    TranscriptionEngine engine { TranscriptionEngine::Whisper };
    TranscriptionEngineMode mode { TranscriptionEngineMode::EmbeddedDefault };
    bool fallback_used { false };

    bool operator==(EngineIdentity const&) const = default;
};

// The voice-activity summary of a transcribed file.
struct VadSummary {
    std::string sparkline;
    std::string fine_sparkline;
    std::optional<std::string> no_speech_reason;
    std::uint64_t speech_windows { 0 };
    std::uint64_t total_windows { 0 };
    float speech_pct { 0.0f };
    std::uint32_t fine_hop_ms { 32 }; // 512 samples at 16 kHz
    bool speech_found { false };

    bool operator==(VadSummary const&) const = default;
};

// Why a verdict skipped its final pass ("whole_session_final_pass_retired", "no_speech").
struct SkippedFinalPass {
    std::string reason;
    std::uint64_t windows { 0 };
    std::uint64_t samples { 0 };

    bool operator==(SkippedFinalPass const&) const = default;
};

// The verdict of a file transcription.
struct TranscriptionVerdict {
    std::string text;
    RawTranscript transcript;
    std::optional<VadSummary> vad;
    std::vector<TranscriptionConfidenceFlag> confidence_flags;
    EngineIdentity engine;
    std::optional<SkippedFinalPass> skipped_final_pass;

    // Derives the flags: "very_low_speech" when the speech percentage is at most
    // 6.0, then "possible_hallucination_logprob" when the average log-probability
    // is at most -1.0. A NaN sets neither.
    static TranscriptionVerdict from_parts(std::string text, RawTranscript transcript, std::optional<VadSummary> vad,
        EngineIdentity engine, std::optional<SkippedFinalPass> skipped_final_pass);

    bool operator==(TranscriptionVerdict const&) const = default;
};

} // namespace palavo::pipeline
