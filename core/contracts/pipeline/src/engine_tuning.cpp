/*
 * Maps one slider value to two admission thresholds by linear interpolation from their defaults;
 * the other tuning fields keep their initial values.
 */
#include <palavo/pipeline_contracts/engine_tuning.h>

#include <algorithm>

namespace palavo::pipeline {

std::uint64_t toward(std::uint64_t from, std::uint64_t to, std::uint64_t percent)
{
    // Split by direction because an unsigned difference would wrap below zero. From 100 to 60 at
    // 33 percent, 40 * 33 / 100 truncates to 13 and the result is 87.
    if (to >= from)
        return from + (to - from) * percent / 100;
    return from - (from - to) * percent / 100;
}

EngineTuning EngineTuning::with_ledger_sensitivity(std::int32_t sensitivity)
{
    // Clamp before taking the magnitude: the magnitude of INT32_MIN does not fit.
    auto clamped = std::clamp(sensitivity, -100, 100);
    auto magnitude = std::uint64_t(clamped < 0 ? -clamped : clamped);
    bool negative = clamped < 0;
    EngineTuning tuning;
    // Magnitude 0 returns the starting values 500 and 100, which match the defaults in the struct.
    // Sensitivity -50 gives 375 and 130.
    tuning.whisper_word_speech_near_ms = toward(500, negative ? 250 : 1000, magnitude);
    tuning.whisper_repeat_min_ms_per_syllable = toward(100, negative ? 160 : 60, magnitude);
    return tuning;
}

} // namespace palavo::pipeline
