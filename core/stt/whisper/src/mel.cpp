/*
 * Turns audio samples into log-mel features and derives per-frame energy from them. pcm_to_mel
 * sizes the output, splits the frames that contain samples into tasks, and normalises only once
 * all frames are written, since finish needs the global maximum. Features are stored bin by bin:
 * bin r of frame t sits at r * frames + t, and frame_mean and energy_timeline read that same
 * layout. The window behind plan() is the only state kept between calls.
 */
#include <palavo/whisper/mel.h>

#include <palavo/whisper/compute.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include <kiss_fftr.h>

namespace palavo::whisper {

// The window is shared; each call builds its own FFT state, since the
// library's real-FFT state carries scratch space that calls would share.
struct SpectralPlan {
    std::vector<float> window;
};

// The local static is initialised once even when pool tasks arrive together, and is never freed,
// so the reference stays valid until the process ends.
SpectralPlan const& plan()
{
    static SpectralPlan const* shared = [] {
        auto* p = new SpectralPlan;
        p->window.resize(mel_n_fft);
        float const two_pi = 6.2831855f;
        // Dividing by mel_n_fft rather than mel_n_fft - 1 makes this the periodic Hann window.
        for (std::size_t i = 0; i < mel_n_fft; ++i)
            p->window[i] = 0.5f * (1.0f - std::cos(two_pi * float(i) / float(mel_n_fft)));
        return p;
    }();
    return *shared;
}

// Rounds whole hops up to full blocks, then adds one block of padding. One hop more than a block
// gives three blocks; zero samples still give one.
std::size_t mel_frame_count(std::size_t n)
{
    auto content = n / mel_hop;
    auto rounded = content % mel_block_frames == 0 ? content : (n / (mel_hop * mel_block_frames) + 1) * mel_block_frames;
    return rounded + mel_block_frames;
}

namespace {

// Columns [first, end) outside which a filter row is zero: the triangular
// filters cover a few bins each, and zero terms add exactly nothing to a sum
// of finite products.
struct FilterSpan {
    std::size_t first { 0 }, end { 0 };
};

std::vector<FilterSpan> filter_spans(std::uint32_t n_mels, std::span<float const> filters)
{
    std::vector<FilterSpan> spans(n_mels);
    for (std::size_t r = 0; r < n_mels; ++r) {
        float const* row = filters.data() + r * mel_spectrum_bins;
        auto& span = spans[r];
        // An all-zero row ends with first == end, so its sum stays 0 and the output falls to the
        // floor.
        while (span.first < mel_spectrum_bins && row[span.first] == 0.0f)
            ++span.first;
        span.end = mel_spectrum_bins;
        while (span.end > span.first && row[span.end - 1] == 0.0f)
            --span.end;
    }
    return spans;
}

// Frames [t0, t1) of the features (before `finish`).
void mel_frames(std::uint32_t n_mels, std::span<float const> samples, std::span<float const> filters,
    std::span<FilterSpan const> spans, std::size_t frames, std::size_t t0, std::size_t t1, float* out)
{
    auto const n = samples.size();
    auto const& p = plan();
    auto* fft = kiss_fftr_alloc(int(mel_n_fft), 0, nullptr, nullptr);
    std::vector<float> input(mel_n_fft);
    std::vector<kiss_fft_cpx> spectrum(mel_spectrum_bins);
    std::vector<float> power(mel_spectrum_bins);
    float const floor = 1e-10f;
    for (std::size_t t = t0; t < t1; ++t) {
        auto start = t * mel_hop;
        // Callers keep t below ceil(n / mel_hop), so start < n and the unsigned subtraction cannot
        // wrap.
        auto k = std::min(n - start, mel_n_fft);
        for (std::size_t i = 0; i < k; ++i)
            input[i] = samples[start + i] * p.window[i];
        // The buffer is reused between frames, so a short last frame would otherwise keep the
        // previous frame's tail.
        std::fill(input.begin() + std::ptrdiff_t(k), input.end(), 0.0f);
        kiss_fftr(fft, input.data(), spectrum.data());
        bool finite = true;
        for (std::size_t j = 0; j < mel_spectrum_bins; ++j) {
            power[j] = spectrum[j].r * spectrum[j].r + spectrum[j].i * spectrum[j].i;
            finite = finite && std::isfinite(power[j]);
        }
        // A real FFT returns half the spectrum; interior bins also stand for their mirror images,
        // while the first and last have none.
        for (std::size_t j = 1; j + 1 < mel_spectrum_bins; ++j)
            power[j] *= 2.0f;
        for (std::size_t r = 0; r < n_mels; ++r) {
            float const* row = filters.data() + r * mel_spectrum_bins;
            // A non-finite power times a zero weight is NaN: then every term counts.
            auto const first = finite ? spans[r].first : 0, end = finite ? spans[r].end : mel_spectrum_bins;
            float e = 0.0f;
            for (std::size_t j = first; j < end; ++j)
                e += row[j] * power[j];
            // std::max(e, floor) would return a NaN first argument, so NaN is replaced beforehand.
            if (std::isnan(e))
                e = floor;
            out[r * frames + t] = std::log10(std::max(e, floor));
        }
    }
    kiss_fftr_free(fft);
}

} // namespace

std::vector<float> pcm_to_mel(std::uint32_t n_mels, std::span<float const> samples, std::span<float const> filters,
    ThreadPool* pool)
{
    auto const n = samples.size();
    auto const frames = mel_frame_count(n);
    // -10 is log10 of the 1e-10 floor, so padding frames that are never computed read as silence.
    std::vector<float> out(std::size_t(n_mels) * frames, -10.0f);
    if (n_mels == 0 || filters.size() < std::size_t(n_mels) * mel_spectrum_bins) {
        finish(out);
        return out;
    }
    auto const computed = std::min(frames, (n + mel_hop - 1) / mel_hop);
    auto const spans = filter_spans(n_mels, filters);
    constexpr std::size_t frames_per_task = 128;
    // 300 computed frames make three tasks: 0–128, 128–256 and 256–300. Each writes only its own
    // frames, so the shared output needs no lock.
    auto const tasks = (computed + frames_per_task - 1) / frames_per_task;
    auto const task = [&](std::size_t i) {
        mel_frames(n_mels, samples, filters, spans, frames, i * frames_per_task,
            std::min(computed, (i + 1) * frames_per_task), out.data());
    };
    if (pool)
        pool->parallel_for(tasks, [&](std::size_t i) { task(i); });
    else
        for (std::size_t i = 0; i < tasks; ++i)
            task(i);
    finish(out);
    return out;
}

// Clamps to 8 below the maximum, then scales. With a maximum of -1, a value of -10 is raised to -9
// and becomes -1.25, while the maximum becomes 0.75.
void finish(std::span<float> features)
{
    float m = std::numeric_limits<float>::lowest();
    for (float v : features)
        m = std::max(m, v);
    for (float& v : features)
        v = std::max(v, m - 8.0f) * 0.25f + 1.0f;
}

// Returns the half-open range of bins whose centres lie within [low, high]. For 80 bins the
// centres are about 35.5 apart, giving { 11, 53 }; zero bins give the empty { 0, 0 }.
std::pair<std::size_t, std::size_t> voice_bins(std::size_t n_mels)
{
    constexpr double mel_max = 2840.023046708319;
    constexpr double low = 401.9705861630036;
    constexpr double high = 1876.4540601168555;
    std::size_t first = n_mels, last = 0;
    bool any = false;
    for (std::size_t s = 0; s < n_mels; ++s) {
        double centre = (double(s) + 0.5) / double(n_mels) * mel_max;
        if (centre >= low && centre <= high) {
            if (!any)
                first = s;
            last = s;
            any = true;
        }
    }
    if (!any)
        return { 0, 0 };
    return { first, last + 1 };
}

// An empty bin range or a frame past the end yields 0, which also avoids dividing by zero. The
// caller must ensure that values holds end_bin * frames entries.
float frame_mean(std::span<float const> values, std::size_t frames, std::size_t first_bin, std::size_t end_bin,
    std::size_t frame)
{
    if (frame >= frames || first_bin >= end_bin)
        return 0.0f;
    float sum = 0.0f;
    for (std::size_t b = first_bin; b < end_bin; ++b)
        sum += values[b * frames + frame];
    return sum / float(end_bin - first_bin);
}

EnergyTimeline energy_timeline(std::span<float const> values, std::size_t n_mels, float frame_ms)
{
    EnergyTimeline timeline;
    timeline.frame_ms = frame_ms;
    if (values.empty() || n_mels == 0 || values.size() < n_mels)
        return timeline;
    // The frame count is also the stride between bins, so n_mels must match the one the features
    // were built with.
    auto frames = values.size() / n_mels;
    auto [first, end] = voice_bins(n_mels);
    timeline.total.resize(frames);
    timeline.voice.resize(frames);
    for (std::size_t t = 0; t < frames; ++t) {
        timeline.total[t] = frame_mean(values, frames, 0, n_mels, t);
        timeline.voice[t] = first < end ? frame_mean(values, frames, first, end, t) : 0.0f;
    }
    return timeline;
}

} // namespace palavo::whisper
