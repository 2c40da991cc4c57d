// Word-admission tuning of one take, moved by the ledger sensitivity slider.
#pragma once

#include <cstdint>

namespace palavo::pipeline {

struct EngineTuning {
    std::uint64_t whisper_word_speech_near_ms { 500 };
    std::uint64_t whisper_repeat_min_ms_per_syllable { 100 };
    // Fixed; the slider does not move them.
    std::uint32_t whisper_window_secs { 9 };
    std::uint32_t whisper_stride_secs { 3 };
    float fraction_low { 0.064f };
    float fraction_mid { 0.2f };
    float fraction_high { 0.4f };

    // Sensitivity is clamped to -100..100; negative moves toward (250, 160),
    // positive toward (1000, 60), by |sensitivity| percent.
    static EngineTuning with_ledger_sensitivity(std::int32_t sensitivity);

    bool operator==(EngineTuning const&) const = default;
};

// from + (to - from) * percent / 100 in truncating unsigned arithmetic (either direction).
std::uint64_t toward(std::uint64_t from, std::uint64_t to, std::uint64_t percent);

} // namespace palavo::pipeline
