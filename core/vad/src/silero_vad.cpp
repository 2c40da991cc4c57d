/*
 * Scores speech probability with the Silero model, one window at a time. SileroVad borrows the
 * shared session but keeps its own recurrent state and context, so one detector follows one
 * stream. AccumulatingVad takes blocks of varying length, resamples them when needed and queues
 * them until a full window can be scored. Call reset before moving to another stream, or the old
 * state carries over into the new scores.
 */
#include <palavo/vad/silero_vad.h>

#include <algorithm>
#include <cmath>

#include "silero_session.h"

namespace palavo::vad {

Result<SileroVad> SileroVad::new_embedded(VadConfig config)
{
    auto* session = TRY(SileroSession::shared());
    return SileroVad(session, config);
}

Result<float> SileroVad::predict(std::span<float const> samples)
{
    if (samples.size() != window_samples)
        return err(ErrorKind::invalid_argument, "Silero requires exactly {} samples at {} Hz", window_samples, sample_rate);
    if (!std::ranges::all_of(samples, [](float sample) { return std::isfinite(sample); }))
        return err(ErrorKind::invalid_argument, "Silero input contains nonfinite PCM");

    // The tail of the previous window goes in front of the new samples, so the model sees across
    // the border between windows.
    std::array<float, SileroSession::input_values> input;
    std::ranges::copy(m_context, input.begin());
    std::ranges::copy(samples, input.begin() + context_samples);
    auto step = TRY(m_session->run(input, m_state));

    // Only a fully validated step moves the detector forward.
    m_state = step.state;
    std::ranges::copy(samples.last(context_samples), m_context.begin());
    return step.probability;
}

void SileroVad::reset()
{
    m_state.fill(0.0f);
    m_context.fill(0.0f);
}

AccumulatingVad::AccumulatingVad(SileroVad vad, std::optional<Resampler> resampler, std::uint32_t sample_rate)
    : m_vad(std::move(vad))
    , m_resampler(std::move(resampler))
    , m_sample_rate(sample_rate)
{
    m_pending.reserve(2048);
}

Result<AccumulatingVad> AccumulatingVad::create(std::uint32_t sample_rate)
{
    if (sample_rate == 0)
        return err(ErrorKind::invalid_argument, "vad_invalid_sample_rate: a detector needs a nonzero sample rate");
    auto vad = TRY(SileroVad::new_embedded(VadConfig::defaults()));
    // Stays empty at the model's own rate; score then queues the samples unchanged.
    std::optional<Resampler> resampler;
    if (sample_rate != SileroVad::sample_rate)
        resampler = TRY(Resampler::create(sample_rate));
    return AccumulatingVad(std::move(vad), std::move(resampler), sample_rate);
}

template<typename OnWindow>
void AccumulatingVad::score(std::span<float const> samples, OnWindow&& on_window)
{
    if (m_resampler)
        m_resampler->resample_into(samples, m_pending);
    else
        m_pending.insert(m_pending.end(), samples.begin(), samples.end());

    while (m_pending.size() - m_pending_begin >= SileroVad::window_samples) {
        std::span<float const> window(m_pending.data() + m_pending_begin, SileroVad::window_samples);
        // Advanced before predict, so a window that fails is consumed and not tried again;
        // m_last_probability then keeps its earlier value.
        m_pending_begin += SileroVad::window_samples;
        if (auto probability = m_vad.predict(window)) {
            m_last_probability = *probability;
            on_window(*probability);
        }
    }
    // Compact once the consumed prefix dominates, so long streams move each
    // sample a bounded number of times.
    if (m_pending_begin > 0 && m_pending_begin >= m_pending.size() - m_pending_begin) {
        m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(m_pending_begin));
        m_pending_begin = 0;
    }
}

float AccumulatingVad::feed(std::span<float const> samples)
{
    score(samples, [](float) {});
    return m_last_probability;
}

// Scores of 0.2, 0.7 and 0.4 are appended in that order and 0.7 is returned, where feed would
// return 0.4. When no window completes, both return the last known probability.
float AccumulatingVad::feed_trace(std::span<float const> samples, std::vector<float>& trace)
{
    std::optional<float> highest;
    score(samples, [&](float probability) {
        trace.push_back(probability);
        highest = std::max(highest.value_or(probability), probability);
    });
    return highest.value_or(m_last_probability);
}

void AccumulatingVad::reset()
{
    m_vad.reset();
    if (m_resampler)
        m_resampler->reset();
    // A remainder shorter than a window belongs to the old stream and must not be joined to the
    // new one.
    m_pending.clear();
    m_pending_begin = 0;
    m_last_probability = 0.0f;
}

} // namespace palavo::vad
