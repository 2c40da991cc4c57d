// Fixtures shared by the device tests: WAV files written byte by byte, a host
// made of virtual devices, and a wait helper.
#pragma once

#include <palavo/audio_devices/virtual_device.h>
#include <palavo/testing/testing.h>
#include <palavo/testing/wav_bytes.h>

#include <chrono>
#include <string_view>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace palavo::audio_devices::test {

// The test helpers the device tests share.
using palavo::testing::run_process;
using palavo::testing::ScopedEnv;
using palavo::testing::TempDir;
using palavo::testing::write_file;

// A 32-bit float WAV of interleaved samples.
inline std::string float_wav(std::vector<float> const& samples, std::uint32_t rate, std::uint16_t channels)
{
    std::string_view const bytes(reinterpret_cast<char const*>(samples.data()), samples.size() * sizeof(float));
    return palavo::testing::wav_bytes(3, 32, rate, channels, bytes);
}

inline bool wait_for(std::function<bool()> const& condition, std::chrono::milliseconds timeout)
{
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace palavo::audio_devices::test
