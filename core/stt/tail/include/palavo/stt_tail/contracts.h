// What every tail transport shares: the request, the payload with its timed
// segments and typed evidence, the provider interface, and the checks a payload
// must pass before anyone trusts it.
//
//   TRY(validate_pcm(request, pcm.size()));
//   auto payload = TRY(provider.transcribe(request, pcm));
//   TRY(validate(payload));          // every provider runs it on what it returns
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/acoustic_ledger/words.h>
#include <palavo/base/error.h>
#include <palavo/stt_endpoints/tail_provider_id.h>
#include <palavo/stt_execution/execution_control.h>

namespace palavo::stt {

using ledger::WordConfidence;
using ledger::WordConfidenceSource;

// Bounds of a payload (and of the text of a remote reply).
inline constexpr std::size_t tail_max_text_bytes = 65536;
inline constexpr std::size_t tail_max_segments = 2048;
inline constexpr std::size_t tail_max_token_bytes = 256; // session, language, revision

struct TailProviderRequest {
    TailRequestIdentity identity;
    std::uint32_t sample_rate { 0 }; // of the PCM and of the range
    // A language code such as "pl"; without one the transport detects it.
    std::optional<std::string> language;

    bool operator==(TailProviderRequest const&) const = default;
};

enum class TailSegmentGrain : std::uint8_t { Phrase, Word };

struct TimedTailSegment {
    std::string text;
    TailSampleRange range; // on the capture clock
    TailSegmentGrain grain { TailSegmentGrain::Phrase };
    std::optional<WordConfidence> confidence;

    bool operator==(TimedTailSegment const&) const = default;
};

enum class TailEvidenceSource : std::uint8_t { AppleSpeech, Whisper, AppleDictation };
enum class TailEvidenceStability : std::uint8_t { Final };
enum class TailTimingQuality : std::uint8_t { ExactSampleRange, CompactedSpeechRelative, Synthetic };

// How a payload was produced.
struct TailProviderEvidence {
    TailEvidenceSource source { TailEvidenceSource::Whisper };
    std::optional<std::string> revision; // a model revision, at most 256 bytes
    TailEvidenceStability stability { TailEvidenceStability::Final };
    TailTimingQuality timing_quality { TailTimingQuality::ExactSampleRange };
    std::optional<float> avg_logprob;
    TailSegmentGrain segment_grain { TailSegmentGrain::Phrase }; // the grain of the segments
    std::optional<std::uint64_t> vad_selected_samples;

    bool operator==(TailProviderEvidence const&) const = default;
};

struct TailProviderPayload {
    TailRequestIdentity identity; // equals the request's
    std::string text;
    std::vector<TimedTailSegment> segments;
    std::optional<float> avg_logprob;
    std::optional<float> compression_ratio;
    TailProviderId provider_id { TailProviderId::InProcess };
    std::uint64_t elapsed_ms { 0 };
    TailProviderEvidence evidence;

    bool operator==(TailProviderPayload const&) const = default;
};

// The per-execution receipt of the in-process provider.
struct TailExecutionReceipt {
    std::string execution_id;
    TailRequestIdentity identity;
    std::uint64_t source_input_samples { 0 };
    std::uint64_t vad_selected_samples { 0 }; // 0 until measured
    std::uint32_t source_sample_rate_hz { 0 };
    std::chrono::steady_clock::time_point started;
    bool vad_measured { false };
    bool finished { false };
};

// "phrase", "word".
std::string_view as_str(TailSegmentGrain grain);
// "apple_speech", "whisper", "apple_dictation".
std::string_view as_str(TailEvidenceSource source);
// "final".
std::string_view as_str(TailEvidenceStability stability);
// "exact_sample_range", "compacted_speech_relative", "synthetic".
std::string_view as_str(TailTimingQuality quality);

// The transport interface. `pcm` is mono 32-bit float at the request's
// sample rate, one sample per sample of the request range.
class TailProvider {
public:
    virtual ~TailProvider() = default;
    virtual TailProviderId provider_id() const = 0;
    virtual Result<TailProviderPayload> transcribe(TailProviderRequest const& request, std::span<float const> pcm) = 0;
};

// end − start; "tail range ends before it starts: {start}..{end}" when end < start.
Result<std::uint64_t> sample_len(TailSampleRange const& range);
// Same session and epoch, and inner lies within outer.
bool contains(TailSampleRange const& outer, TailSampleRange const& inner);
// Same session and epoch, and the half-open ranges share a sample.
bool overlaps(TailSampleRange const& a, TailSampleRange const& b);

// Checks a request against the number of PCM samples that travel with it.
Result<void> validate_pcm(TailProviderRequest const& request, std::size_t pcm_len);
// Checks a payload: identity, bounds, segment order and containment, finite
// and agreeing log-probabilities, and one grain throughout.
Result<void> validate(TailProviderPayload const& payload);

} // namespace palavo::stt
