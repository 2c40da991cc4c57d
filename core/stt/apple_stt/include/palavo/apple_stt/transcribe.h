// One-shot recognition of a finished span of audio through the bridge: a whole
// buffer to a transcript, and the dictation-transcriber witness of one sample
// range of the live capture.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/acoustic_ledger/identity.h>
#include <palavo/apple_stt/bridge_process.h>
#include <palavo/base/error.h>
#include <palavo/stt_endpoints/tail_provider_id.h>
#include <palavo/stt_tail/contracts.h>

namespace palavo::apple_stt {

// A mono 16-bit WAV in the temporary folder, readable by its owner only and
// created new (never through a link); destroying it deletes the file.
class TempWavFile {
public:
    static Result<TempWavFile> write(std::span<float const> samples, std::uint32_t sample_rate);

    TempWavFile(TempWavFile&& other) noexcept
        : m_path(std::exchange(other.m_path, {}))
    {
    }
    TempWavFile& operator=(TempWavFile&&) = delete;
    ~TempWavFile();

    std::filesystem::path const& path() const { return m_path; }

private:
    explicit TempWavFile(std::filesystem::path path)
        : m_path(std::move(path))
    {
    }
    std::filesystem::path m_path;
};

// x clamped to [-1, 1], times 32767, rounded half away from zero; NaN is 0.
std::int16_t pcm16_sample(float x);

// How long each path waits for the bridge, for `seconds` of audio.
Duration transcribe_live_timeout(double seconds); // clamp(seconds + 20, 30, 180)
Duration stream_timeout(double seconds);          // clamp(seconds + 30, 45, 240)

// Recognises a whole buffer (mono, at `sample_rate`). An empty buffer gives an
// empty transcript without starting anything. PALAVO_APPLE_STT_LIVE_MODE "wav"
// or "transcribe_live" (any case) sends a WAV file; anything else streams PCM.
BridgeResult<RawTranscript> transcribe_long_with_segments(std::span<float const> samples, std::uint32_t sample_rate,
    std::optional<std::string_view> locale);

// The stream path on its own: the bridge's closing answer from its output.
BridgeResult<BridgeResponse> last_stream_response(std::string_view stdout_text);

// What the dictation witness heard in the identity's range, as a tail payload
// of provider `apple_dictation` (phrase segments, final, exact sample range);
// the payload has passed the tail payload checks (`stt::validate`: text and
// segment bounds, order, containment). `samples` cover exactly the range.
BridgeResult<stt::TailProviderPayload> transcribe_dictation_witness(ledger::TailRequestIdentity const& identity,
    std::span<float const> samples, std::uint32_t sample_rate, std::optional<std::string_view> locale, Duration timeout);

// Places bridge segments (seconds from the range start) on the capture's
// sample clock; segments outside the range are dropped, never clamped.
std::vector<stt::TimedTailSegment> witness_segments(std::vector<BridgeSegment> const& segments,
    ledger::TailSampleRange const& range, std::uint32_t sample_rate);

} // namespace palavo::apple_stt
