// The vocabulary A/B run: a Lab experiment that transcribes a sample of the
// user's archived recordings through the speech bridge with and without the
// recognizer vocabulary and writes one metrics report. The exported call
// starts the Python runner the library carries, feeds it a JSON payload and
// waits for it, at most until a deadline past which the runner and every
// bridge it started are killed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "frame/types.h"

namespace palavo::bridge {

inline constexpr std::size_t vocabulary_ab_output_limit = 64 * 1024;

struct VocabularyAbOptions {
    // Where "palavo-stt-bridge" lies; the running executable's folder when absent.
    std::optional<std::filesystem::path> executable_dir;
    // How long the runner may take; 30 + count × 360 + 60 seconds when absent.
    std::optional<std::chrono::milliseconds> deadline;
};

// The deadline of a run of `count` recordings: probe, two calls of at most
// 180 s each per recording, and a minute to spare.
std::chrono::seconds vocabulary_ab_deadline(std::uint32_t count);

PlResult<std::string> run_vocabulary_ab(std::uint32_t sample);
PlResult<std::string> run_vocabulary_ab_with(std::uint32_t sample, VocabularyAbOptions const& options);

} // namespace palavo::bridge
