// Runs one Silero window in a fresh process, for the tests that watch what the
// process leaves behind. Exit status 0 after a prediction.
#include <palavo/vad/silero_vad.h>

#include <cstdio>
#include <vector>

int main()
{
    auto vad = palavo::vad::SileroVad::new_embedded(palavo::vad::VadConfig::defaults());
    if (!vad) {
        std::fprintf(stderr, "%s\n", vad.error().to_string().c_str());
        return 1;
    }
    std::vector<float> const silence(512, 0.0f);
    auto probability = vad->predict(silence);
    if (!probability) {
        std::fprintf(stderr, "%s\n", probability.error().to_string().c_str());
        return 1;
    }
    std::puts("ok");
    return 0;
}
