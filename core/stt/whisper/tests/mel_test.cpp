/*
 * Checks the log-mel front end on signals whose result can be worked out by hand. pcm_to_mel
 * mostly gets identity filters, so an output row is a single spectrum bin and the expected value
 * follows from arithmetic. Features are stored row by row, at row × frames + frame, with the frame
 * count taken from mel_frame_count. The energy timeline test then checks voice ranges and
 * per-frame means on made-up values.
 */
#include <palavo/testing/testing.h>
#include <palavo/whisper/bundle.h>
#include <palavo/whisper/mel.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

namespace palavo::whisper {
namespace {

// One row per spectrum bin, each selecting exactly that bin.
std::vector<float> identity_filters(std::size_t rows)
{
    // Needs rows ≤ mel_spectrum_bins, as row r puts its 1 in column r.
    std::vector<float> filters(rows * mel_spectrum_bins, 0.0f);
    for (std::size_t r = 0; r < rows; ++r)
        filters[r * mel_spectrum_bins + r] = 1.0f;
    return filters;
}

TEST(LogMel, PadsToWholeBlocksBeyondTheContent)
{
    struct Case {
        std::size_t samples, frames;
    };
    // The counts fit samples / 160 rounded down, plus 1500, rounded up to a multiple of 1500:
    // 240160 samples give 1501 + 1500 = 3001, hence 4500.
    for (auto [samples, frames] : std::vector<Case> { { 480000, 4500 }, { 480001, 4500 }, { 100, 1500 }, { 0, 1500 },
             { 240000, 3000 }, { 240160, 4500 } }) {
        EXPECT_EQ(mel_frame_count(samples), frames) << samples;
        std::vector<float> audio(samples, 0.0f);
        EXPECT_EQ(pcm_to_mel(4, audio, identity_filters(4)).size(), 4 * frames) << samples;
    }
}

TEST(LogMel, SilenceAndMissingFiltersGiveTheFloor)
{
    std::vector<float> silence(16000, 0.0f);
    // -1.5 is a log10 power of -10 after the × 0.25 + 1 mapping that the DC test uses.
    for (auto const& features : { pcm_to_mel(80, silence, {}), pcm_to_mel(4, silence, identity_filters(4)) })
        for (float v : features)
            ASSERT_FLOAT_EQ(v, -1.5f);
}

TEST(LogMel, DcSignalFillsTheLowestBinsAndClampsEightDecades)
{
    std::vector<float> dc(16000, 1.0f);
    auto const frames = mel_frame_count(dc.size());
    auto features = pcm_to_mel(8, dc, identity_filters(8));
    // A full frame of ones: the periodic Hann window sums to 200, so power[0] =
    // 200² and the first side bin carries (−100)², doubled.
    float const top = std::log10(40000.0f);
    float const side = std::log10(20000.0f);
    // Values more than eight decades below the peak are raised to this: (4.602 - 8) × 0.25 + 1 ≈
    // 0.15, against about 2.15 for the top bin.
    float const floor = (top - 8.0f) * 0.25f + 1.0f;
    std::size_t const t = 10;
    EXPECT_NEAR(features[0 * frames + t], top * 0.25f + 1.0f, 1e-4f);
    EXPECT_NEAR(features[1 * frames + t], side * 0.25f + 1.0f, 1e-4f);
    for (std::size_t r = 2; r < 8; ++r)
        EXPECT_NEAR(features[r * frames + t], floor, 1e-4f) << r;
    // Padding frames after the content sit at the clamp.
    EXPECT_NEAR(features[0 * frames + 200], floor, 1e-6f);
    // The last computed frame holds few samples (100 frames computed: 16000 / 160).
    EXPECT_LT(features[0 * frames + 99], features[0 * frames + t]);
}

TEST(LogMel, SinusoidPeaksAtItsBin)
{
    std::vector<float> tone(8000);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.5f * std::sin(2.0f * std::numbers::pi_v<float> * 2000.0f * float(i) / 16000.0f);
    auto const frames = mel_frame_count(tone.size());
    auto features = pcm_to_mel(201, tone, identity_filters(201));
    std::size_t best = 0;
    for (std::size_t r = 0; r < 201; ++r)
        if (features[r * frames + 20] > features[best * frames + 20])
            best = r;
    EXPECT_EQ(best, 50u) << "2000 Hz is spectrum bin 50 at 40 Hz per bin";

    PALAVO_REQUIRE_DATA(mel_path, "whisper/mel_filters.npz");
    auto filters = load_mel_filters(mel_path, 80);
    ASSERT_TRUE(filters);
    // The expected row is read from the filters themselves: the one that weighs bin 50 most, the
    // lowest on a tie.
    std::size_t expected = 0;
    for (std::size_t r = 0; r < 80; ++r)
        if ((*filters)[r * 201 + 50] > (*filters)[expected * 201 + 50])
            expected = r;
    auto mel = pcm_to_mel(80, tone, *filters);
    std::size_t peak = 0;
    for (std::size_t r = 0; r < 80; ++r)
        if (mel[r * frames + 20] > mel[peak * frames + 20])
            peak = r;
    EXPECT_EQ(peak, expected);
}

TEST(EnergyTimeline, UsesVoiceBinsAndWholeFrames)
{
    EXPECT_EQ(voice_bins(80), (std::pair<std::size_t, std::size_t> { 11, 53 }));
    EXPECT_EQ(voice_bins(0), (std::pair<std::size_t, std::size_t> { 0, 0 }));
    EXPECT_EQ(voice_bins(1), (std::pair<std::size_t, std::size_t> { 0, 1 }));

    // 799 values over 80 bins make 9 whole frames (720 values) and the rest is dropped. With a row
    // stride of 9, i % 9 is the frame index, so the bins of frame t all hold t.
    std::vector<float> values(799);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = float(i % 9);
    auto timeline = energy_timeline(values, 80, 10.0f);
    ASSERT_EQ(timeline.total.size(), 9u);
    EXPECT_EQ(timeline.frame_ms, 10.0f);
    // frame 2: bins b hold (b × 9 + 2) % 9 = 2
    EXPECT_FLOAT_EQ(timeline.total[2], 2.0f);
    EXPECT_FLOAT_EQ(timeline.voice[2], 2.0f);
    auto none = energy_timeline(std::vector<float>(79, 1.0f), 80, 10.0f);
    EXPECT_TRUE(none.total.empty());
    EXPECT_TRUE(none.voice.empty());
    // A frame index equal to the frame count and an empty bin range both give 0.
    EXPECT_EQ(frame_mean(values, 9, 0, 80, 9), 0.0f);
    EXPECT_EQ(frame_mean(values, 9, 5, 5, 0), 0.0f);
}

} // namespace
} // namespace palavo::whisper
