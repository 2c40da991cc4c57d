/*
 * Tests conversion of mono float audio to 16 kHz: input that needs no work, output length and
 * values, and the refusal of outputs over a fixed budget. The refusal test runs in a child process
 * because it lowers the address space limit, which would otherwise bind every later test.
 */
#include <palavo/audio/resample.h>
#include <palavo/testing/testing.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace palavo::audio;

TEST(Resample, PassesThroughWhatNeedsNoWork)
{
    std::vector<float> ten { 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 1.0f };
    EXPECT_EQ(resample_to_16k(ten, 16000).value(), ten);
    // A rate of 0 is treated like 16000: the samples come back unchanged.
    EXPECT_EQ(resample_to_16k(ten, 0).value(), ten);
    EXPECT_TRUE(resample_to_16k({}, 44100).value().empty());
}

TEST(Resample, ProducesTheWholeStreamAt16k)
{
    std::vector<float> ramp(441);
    for (std::size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = float(i) / 441.0f;
    auto out = resample_to_16k(ramp, 44100);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->size(), 160u);
    // A linear ramp stays linear: output k sits at input k x 44100 / 16000.
    EXPECT_NEAR((*out)[100], 100.0f * 44100.0f / 16000.0f / 441.0f, 1e-4);

    std::vector<float> loud(480, 0.25f);
    auto down = resample_to_16k(loud, 48000);
    ASSERT_TRUE(down);
    EXPECT_EQ(down->size(), 160u);
    for (auto s : *down)
        EXPECT_FLOAT_EQ(s, 0.25f);
}

TEST(Resample, OutputLengthIsExactAndNeverOverflows)
{
    EXPECT_EQ(resampled_length(518400000, 48000), 172800000u);
    EXPECT_EQ(resampled_length(345600000, 8000), 691200000u);
    EXPECT_EQ(resampled_length(441, 44100), 160u);
    // The length rounds up: 1 x 16000 / 44100 is about 0.36, which still gives one sample.
    EXPECT_EQ(resampled_length(1, 44100), 1u);
    // 268435456 samples at 8 kHz double to 536870912, exactly the budget.
    EXPECT_EQ(resampled_length(268435456, 8000), sample_output_budget);
    EXPECT_EQ(resampled_length(~std::uint64_t(0), 1), ~std::uint64_t(0));
}

// Twelve hours at 8 kHz would need 691,200,000 output samples. The refusal must
// come before any allocation: the input is mapped but never touched, and the
// address space left cannot hold the 2.7 GB output.
TEST(Resample, RefusesOutputBeyondTheBudgetWithoutAllocating)
{
    int status = palavo::testing::run_in_child([] {
        constexpr std::size_t n = 345600000;
        void* input = ::mmap(nullptr, n * sizeof(float), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (input == MAP_FAILED)
            return 2;
        std::ifstream statm("/proc/self/statm");
        std::uint64_t pages = 0;
        statm >> pages;
        rlimit limit {};
        // The page count was read after the input was mapped, so the limit covers that mapping and
        // leaves 1 GiB for anything new. Setting the limit before the mapping could make mmap
        // itself fail.
        limit.rlim_cur = limit.rlim_max = pages * std::uint64_t(::sysconf(_SC_PAGESIZE)) + (1ull << 30);
        if (::setrlimit(RLIMIT_AS, &limit) != 0)
            return 3;
        auto result = resample_to_16k(std::span(static_cast<float const*>(input), n), 8000);
        EXPECT_FALSE(result);
        if (result)
            return 1;
        EXPECT_EQ(result.error().to_string(), "resampling 345600000 samples from 8000 Hz to 16 kHz exceeds the 536870912 sample output budget");
        EXPECT_EQ(result.error().debug_string(), "OutputTooLarge { input_samples: 345600000, input_rate: 8000 }");
        EXPECT_EQ(result.error().input_samples, n);
        return 0;
    });
    EXPECT_EQ(status, 0);
}
