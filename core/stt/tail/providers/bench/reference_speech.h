// The reference speech for the tail benchmarks, as mono 32-bit float samples.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace palavo::stt::bench {

// jfk.wav at `rate`, with sox's `effects` after it ("pad 0 10"), converted by
// sox into `raw`; the program exits when sox fails.
inline std::vector<float> reference_speech(std::filesystem::path const& raw, unsigned rate, std::string_view effects = {})
{
    auto source = std::filesystem::path(PALAVO_SHARED_DATA_DIR) / "audio/jfk.wav";
    auto command = "sox '" + source.string() + "' -r " + std::to_string(rate)
        + " -c 1 -e floating-point -b 32 -t raw '" + raw.string() + "'";
    if (!effects.empty())
        command += " " + std::string(effects);
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "sox could not convert %s\n", source.c_str());
        std::exit(1);
    }
    std::ifstream in(raw, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> out(bytes.size() / sizeof(float));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

} // namespace palavo::stt::bench
