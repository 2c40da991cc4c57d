// Synthetic speech for tests: espeak-ng's voice, converted by sox.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace palavo::testing {

// `text` spoken at `rate` Hz (mono), then `trailing_silence` samples of
// silence; empty when espeak-ng or sox is missing or fails.
std::vector<float> spoken_samples(std::string const& text, std::uint32_t rate, std::size_t trailing_silence = 0,
    std::string const& voice = "en-us");

} // namespace palavo::testing
