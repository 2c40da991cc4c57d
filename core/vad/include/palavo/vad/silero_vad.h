// Speech probability from the Silero voice-activity network, run by ONNX
// Runtime on the CPU from the model embedded in this binary.
//
//   auto vad = TRY(SileroVad::new_embedded(VadConfig::defaults()));
//   float p = TRY(vad.predict(window));          // exactly 512 samples at 16 kHz
//
//   auto stream = TRY(AccumulatingVad::create(48000));
//   float latest = stream.feed(block);           // any block size, any rate
//
// One inference session serves the whole process (created by the first
// detector, kept until exit); its mutex lets one prediction run at a time.
// Each detector owns only its recurrent state and is used by one thread at a
// time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/vad/resampler.h>
#include <palavo/vad/vad_config.h>

namespace palavo::vad {

class SileroSession;

// The embedded model bytes (ONNX protobuf).
std::span<std::byte const> embedded_silero_model();

class SileroVad {
public:
    static constexpr std::size_t window_samples = 512;
    static constexpr std::size_t context_samples = 64;
    static constexpr std::size_t state_values = 2 * 1 * 128;
    static constexpr std::uint32_t sample_rate = 16000;

    // The first call of the process builds the shared session; its failure is
    // returned ("Failed to load embedded Silero VAD ONNX model: ...").
    static Result<SileroVad> new_embedded(VadConfig config);

    // Speech probability in [0, 1] of exactly 512 samples at 16 kHz; advances
    // the recurrent state. A refused or failed call leaves the state and the
    // context as they were.
    Result<float> predict(std::span<float const> samples);

    // State and context back to zeros.
    void reset();

    VadConfig const& config() const { return m_config; }
    std::span<float const, context_samples> context() const { return m_context; }
    std::span<float const, state_values> state() const { return m_state; }

private:
    SileroVad(SileroSession* session, VadConfig config)
        : m_session(session)
        , m_config(config)
    {
    }

    SileroSession* m_session; // process-wide, never destroyed
    VadConfig m_config;
    std::array<float, context_samples> m_context {};
    std::array<float, state_values> m_state {};
};

// A detector for a stream at any rate: resamples to 16 kHz, accumulates and
// scores whole 512-sample windows.
class AccumulatingVad {
public:
    // Refuses a rate of 0 ("vad_invalid_sample_rate: ..."); model loading
    // failures are returned as from SileroVad::new_embedded.
    static Result<AccumulatingVad> create(std::uint32_t sample_rate);

    // Scores every window the samples complete and returns the latest window
    // probability (the previous one when no window completed or a prediction
    // failed).
    float feed(std::span<float const> samples);
    // As feed, also appending every scored window's probability to `trace`;
    // returns the highest of this call's windows, or the latest probability
    // when this call scored none.
    float feed_trace(std::span<float const> samples, std::vector<float>& trace);

    void reset();

    std::uint32_t sample_rate() const { return m_sample_rate; }
    float last_probability() const { return m_last_probability; }

private:
    AccumulatingVad(SileroVad vad, std::optional<Resampler> resampler, std::uint32_t sample_rate);
    template<typename OnWindow>
    void score(std::span<float const> samples, OnWindow&& on_window);

    SileroVad m_vad;
    std::optional<Resampler> m_resampler;
    std::uint32_t m_sample_rate;
    std::vector<float> m_pending;
    std::size_t m_pending_begin { 0 };
    float m_last_probability { 0.0f };
};

} // namespace palavo::vad
