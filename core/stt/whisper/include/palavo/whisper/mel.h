// Log-mel features of 16 kHz mono audio, as the Whisper network reads them,
// and the per-frame energy timeline derived from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace palavo::whisper {

class ThreadPool;

inline constexpr std::size_t mel_n_fft = 400;
inline constexpr std::size_t mel_hop = 160;
inline constexpr std::size_t mel_spectrum_bins = 201;
inline constexpr std::size_t mel_block_frames = 1500;

// The shared spectral plan: the periodic Hann window and a size-400 real FFT.
struct SpectralPlan;
SpectralPlan const& plan();

// Features are row-major by mel bin: bin r at frame t is at r × frames + t.
// The frame count is always a multiple of 1500 with at least 1500 frames of
// padding after the content.
// With a pool, frames are computed in parallel (the same values).
std::vector<float> pcm_to_mel(std::uint32_t n_mels, std::span<float const> samples, std::span<float const> filters,
    ThreadPool* pool = nullptr);
// Clamps every value to 8 decades below the maximum and rescales: max(v, m − 8) × 0.25 + 1.
void finish(std::span<float> features);
// The frame count pcm_to_mel produces for n samples.
std::size_t mel_frame_count(std::size_t n_samples);

struct EnergyTimeline {
    std::vector<float> total;
    std::vector<float> voice;
    float frame_ms { 0 };
};

// Half-open range of the bins whose centres lie between 300 Hz and 3000 Hz.
std::pair<std::size_t, std::size_t> voice_bins(std::size_t n_mels);
float frame_mean(std::span<float const> values, std::size_t frames, std::size_t first_bin, std::size_t end_bin,
    std::size_t frame);
EnergyTimeline energy_timeline(std::span<float const> values, std::size_t n_mels, float frame_ms);

} // namespace palavo::whisper
