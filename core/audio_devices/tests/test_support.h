// Fixtures shared by the device tests: WAV files written byte by byte, a host
// made of virtual devices, and a wait helper.
#pragma once

#include <palavo/audio_devices/virtual_device.h>
#include <palavo/testing/testing.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace palavo::audio_devices::test {

inline void put_u32(std::string& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline void put_u16(std::string& out, std::uint16_t v)
{
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

// A 32-bit float WAV of interleaved samples.
inline std::string float_wav(std::vector<float> const& samples, std::uint32_t rate, std::uint16_t channels)
{
    std::string out = "RIFF";
    std::uint32_t const data_bytes = static_cast<std::uint32_t>(samples.size() * 4);
    put_u32(out, 36 + data_bytes);
    out += "WAVEfmt ";
    put_u32(out, 16);
    put_u16(out, 3);
    put_u16(out, channels);
    put_u32(out, rate);
    put_u32(out, rate * channels * 4);
    put_u16(out, static_cast<std::uint16_t>(channels * 4));
    put_u16(out, 32);
    out += "data";
    put_u32(out, data_bytes);
    std::size_t const at = out.size();
    out.resize(at + data_bytes);
    std::memcpy(out.data() + at, samples.data(), data_bytes);
    return out;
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
