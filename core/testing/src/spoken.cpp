/*
 * Turns text into speech samples by running espeak-ng to make a WAV file and sox to convert it,
 * both inside a temporary folder.
 */
#include <palavo/testing/spoken.h>

#include <palavo/testing/testing.h>

#include <cstring>

namespace palavo::testing {

// Returns an empty vector if either program fails. The silence is counted in samples: 8000 at a
// rate of 16000 adds half a second.
std::vector<float> spoken_samples(std::string const& text, std::uint32_t rate, std::size_t trailing_silence, std::string const& voice)
{
    TempDir dir;
    auto const raw = dir / "spoken.wav";
    auto const samples_file = dir / "spoken.f32";
    if (run_process({ "espeak-ng", "-v", voice, "-w", raw.string(), text }).status != 0)
        return {};
    if (run_process({ "sox", raw.string(), "-t", "f32", "-r", std::to_string(rate), "-c", "1", samples_file.string() }).status != 0)
        return {};
    // The f32 output has no header, so the file is nothing but mono 32-bit floats and can be
    // copied straight into the vector.
    auto const bytes = read_file(samples_file);
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    samples.resize(samples.size() + trailing_silence, 0.0f);
    return samples;
}

} // namespace palavo::testing
