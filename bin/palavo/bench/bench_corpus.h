// What the program's benchmarks share: the built programs, a day of takes
// (the reference recording beside a reference text each) and the environment
// of the stand-in speech bridge.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <palavo/testing/testing.h>

namespace palavo::cli::bench {

inline std::string binary(char const* name) { return (palavo::testing::binary_dir() / "bin" / name).string(); }

// `count` takes in `day`, each the reference recording with `text` as its
// reference; false (the benchmark skipped) when the recording is missing.
inline bool write_takes(benchmark::State& state, std::filesystem::path const& day, int count, std::string_view text)
{
    auto jfk = palavo::testing::shared_data("audio/jfk.wav");
    if (!jfk) {
        state.SkipWithError("reference audio jfk.wav missing");
        return false;
    }
    std::filesystem::create_directories(day);
    for (int i = 0; i < count; ++i) {
        std::filesystem::copy_file(*jfk, day / fmt::format("take{:02}.wav", i));
        palavo::testing::write_file(day / fmt::format("take{:02}.txt", i), std::string(text));
    }
    return true;
}

// The stand-in speech bridge, ready and answering every file with the same
// words.
inline std::vector<std::string> stand_in_bridge_env()
{
    constexpr char const* ready_probe
        = R"({"ok":true,"locale_supported":true,"locale_installed":true,"backend":"sf_speech_recognizer","speech_auth":"authorized"})";
    return { "PALAVO_APPLE_STT_BRIDGE=" + binary("palavo_fake_stt_bridge"), "PALAVO_APPLE_STT_LOCALE=en-US",
        "PALAVO_FAKE_BRIDGE_MODE=reply", std::string("PALAVO_FAKE_BRIDGE_PROBE=") + ready_probe + "\n",
        R"(PALAVO_FAKE_BRIDGE_REPLY={"ok":true,"backend":"sf_speech_recognizer","text":"And so my fellow Americans ask not"})"
        "\n" };
}

} // namespace palavo::cli::bench
