/*
 * Checks the streaming conversion to 16 kHz by pushing samples through resample, draining the rest
 * with finish, and comparing counts and values with hand-worked results. Output k is read at input
 * position k * rate / 16000, so n input samples yield n * 16000 / rate outputs, rounded up.
 * Samples near the end may come out only on finish, which is why length checks on a complete
 * stream add both parts.
 */
#include <palavo/vad/resampler.h>

#include <random>

#include <gtest/gtest.h>

namespace palavo::vad {
namespace {

TEST(Resampler, RefusesRateZero)
{
    auto resampler = Resampler::create(0);
    ASSERT_FALSE(resampler);
    EXPECT_NE(resampler.error().to_string().find("vad_invalid_sample_rate"), std::string::npos);
    EXPECT_TRUE(resampler.error().is(ErrorKind::invalid_argument));
}

TEST(Resampler, KnownChunkLengths)
{
    auto at48 = Resampler::create(48000).value();
    EXPECT_EQ(at48.resample(std::vector<float>(480, 0.25f)).size(), 160u);

    auto at44 = Resampler::create(44100).value();
    // Only the sum of body and tail is fixed here; how the 160 outputs divide between the two
    // calls is left open.
    auto const body = at44.resample(std::vector<float>(441, 0.25f));
    auto const tail = at44.finish();
    EXPECT_EQ(body.size() + tail.size(), 160u);

    auto fresh = Resampler::create(48000).value();
    EXPECT_TRUE(fresh.resample({}).empty());
    EXPECT_TRUE(fresh.finish().empty());
}

TEST(Resampler, InterpolatesLinearly)
{
    // A ramp stays a ramp: output k sits at input position k * rate / 16000.
    std::vector<float> ramp(96);
    for (std::size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<float>(i);
    auto at24 = Resampler::create(24000).value();
    auto out = at24.resample(ramp);
    at24.finish_into(out);
    ASSERT_EQ(out.size(), 64u);
    for (std::size_t k = 0; k + 1 < out.size(); ++k)
        EXPECT_FLOAT_EQ(out[k], 1.5f * static_cast<float>(k)) << k;
    // The last position (94.5) lies past nothing: the tail holds the final sample.
    EXPECT_FLOAT_EQ(out.back(), 94.5f);

    auto at8 = Resampler::create(8000).value();
    auto up = at8.resample(std::vector<float> { 0.0f, 2.0f, 4.0f });
    at8.finish_into(up);
    // At 8 kHz the outputs sit at positions 0, 0.5, 1, 1.5, 2 and 2.5. The last one has no right
    // neighbour, so it repeats the final 4.
    EXPECT_EQ(up, (std::vector<float> { 0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 4.0f }));
}

TEST(Resampler, RandomChunkingsGiveCeilingLengthAndSameSamples)
{
    std::mt19937 random(7);
    for (std::uint32_t rate : { 8000u, 11025u, 16000u, 22050u, 44100u, 48000u, 96000u, 192000u, 12345u }) {
        for (int round = 0; round < 6; ++round) {
            std::size_t const n = std::uniform_int_distribution<std::size_t>(0, 20000)(random);
            std::vector<float> input(n);
            for (auto& sample : input)
                sample = std::uniform_real_distribution<float>(-1.0f, 1.0f)(random);

            auto whole = Resampler::create(rate).value();
            auto expected = whole.resample(input);
            whole.finish_into(expected);

            auto chunked = Resampler::create(rate).value();
            std::vector<float> out;
            std::size_t offset = 0;
            while (offset < n) {
                // A length of 0 can be drawn, so empty chunks in mid-stream are exercised too.
                std::size_t const length = std::min(n - offset, std::uniform_int_distribution<std::size_t>(0, 1500)(random));
                chunked.resample_into(std::span(input).subspan(offset, length), out);
                offset += length;
            }
            chunked.finish_into(out);

            EXPECT_EQ(out.size(), resampled_length(n, rate).value()) << rate << " Hz, " << n << " samples";
            // Equality is exact, with no tolerance: where a chunk ends must not alter even the
            // rounding of a sample.
            EXPECT_EQ(out, expected) << rate << " Hz, " << n << " samples";
        }
    }
}

TEST(Resampler, VeryLowRatesUpsampleByWholeMultiples)
{
    // 16000 outputs per input sample at 1 Hz; the held tail repeats the last one.
    auto at1 = Resampler::create(1).value();
    auto out = at1.resample(std::vector<float> { 1.0f, 3.0f });
    at1.finish_into(out);
    ASSERT_EQ(out.size(), 32000u);
    // Output 8000 sits at position 0.5, halfway between 1 and 3.
    EXPECT_FLOAT_EQ(out[8000], 2.0f);
    EXPECT_FLOAT_EQ(out[31999], 3.0f);
}

TEST(Resampler, ResetStartsANewStream)
{
    auto resampler = Resampler::create(44100).value();
    std::vector<float> first(1000, 0.5f);
    auto a = resampler.resample(first);
    // There is no finish before the reset. 1000 samples at 44100 Hz stop between two outputs, so a
    // leftover position would shift the second run, and a leftover counter would report 2000
    // consumed.
    resampler.reset();
    auto b = resampler.resample(first);
    EXPECT_EQ(a, b);
    EXPECT_EQ(resampler.consumed(), 1000u);
}

TEST(Resampler, LengthArithmetic)
{
    EXPECT_EQ(resampled_length(518'400'000, 48000), 172'800'000u);
    EXPECT_EQ(resampled_length(345'600'000, 8000), 691'200'000u);
    EXPECT_EQ(resampled_length(441, 44100), 160u);
    // 442 * 16000 / 44100 is about 160.4, and a partial output counts as a whole one.
    EXPECT_EQ(resampled_length(442, 44100), 161u);
    EXPECT_EQ(resampled_length(0, 44100), 0u);
    EXPECT_FALSE(resampled_length(10, 0));
    // UINT64_MAX samples at 1 Hz would need 16000 times as many outputs, which 64 bits cannot
    // hold, so an error is expected instead of a wrapped length.
    EXPECT_FALSE(resampled_length(UINT64_MAX, 1));
}

} // namespace
} // namespace palavo::vad
