// Spoken test audio for the tail provider tests: espeak-ng speech converted
// to 16 kHz by sox, skipped where those tools are missing.
#pragma once

#include <palavo/testing/testing.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace palavo::stt::test {

// espeak-ng speech at 16 kHz, padded with silence (or cut) to `seconds`;
// none when the speech tools are missing.
inline std::optional<std::vector<float>> speech_window(double seconds)
{
    namespace pt = palavo::testing;
    static pt::TempDir dir;
    auto wav = dir / "speech.wav";
    auto raw = dir / fmt::format("speech-{}.f32", seconds);
    if (!std::filesystem::exists(wav)) {
        auto spoken = pt::run_process({ "espeak-ng", "-v", "en-us", "-w", wav.string(),
            "The quick brown fox jumps over the lazy dog while the tail window keeps recording every word." });
        if (spoken.status != 0)
            return std::nullopt;
    }
    auto converted = pt::run_process({ "sox", wav.string(), "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32",
        "-t", "raw", raw.string(), "pad", "0", fmt::format("{}", seconds), "trim", "0", fmt::format("{}", seconds) });
    if (converted.status != 0)
        return std::nullopt;
    auto bytes = pt::read_file(raw);
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

} // namespace palavo::stt::test

#define REQUIRE_SPEECH(var, seconds)                         \
    auto var##_opt = ::palavo::stt::test::speech_window(seconds); \
    if (!var##_opt)                                          \
        GTEST_SKIP() << "espeak-ng and sox are required";   \
    auto const& var = *var##_opt
