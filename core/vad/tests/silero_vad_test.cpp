/*
 * Exercises speech scoring from the embedded model bytes up to the environment-driven settings.
 * SileroVad takes exactly 512 samples at 16 kHz per call and carries a recurrent state and a
 * 64-sample context from one window to the next, so results depend on the order of calls until
 * reset. AccumulatingVad sits in front of it: it accepts blocks of other lengths and rates, and
 * scores a window whenever enough converted samples have gathered.
 */
#include <palavo/vad/silero_vad.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include <palavo/base/crypto.h>
#include <palavo/testing/testing.h>

namespace palavo::vad {
namespace {

// Gaussian noise with amplitude as its standard deviation, so single samples can exceed it. The
// fixed seed makes repeated calls return the same samples.
std::vector<float> noise(std::size_t n, float amplitude, unsigned seed)
{
    std::mt19937 random(seed);
    std::normal_distribution<float> normal(0.0f, amplitude);
    std::vector<float> samples(n);
    for (auto& sample : samples)
        sample = normal(random);
    return samples;
}

TEST(SileroModel, EmbeddedBytesAreThePinnedModel)
{
    auto const model = embedded_silero_model();
    // Size and digest are pinned together; replacing the model means updating both.
    EXPECT_EQ(model.size(), 2'327'524u);
    EXPECT_EQ(sha256_hex(std::string_view(reinterpret_cast<char const*>(model.data()), model.size())),
        "1a153a22f4509e292a94e67d6f9b85e8deb25b4988682b7e174c65279d8788e3");
}

TEST(SileroVad, RefusesWrongLengthAndNonfiniteInputKeepingState)
{
    auto vad = SileroVad::new_embedded(VadConfig::defaults()).value();
    auto const warm = noise(512, 0.1f, 1);
    // A successful window first makes the state nonzero. With a fresh detector, a refusal that
    // wiped the state would go unnoticed.
    ASSERT_TRUE(vad.predict(warm));
    // These are copies, so later predict calls cannot alter the values compared at the end.
    auto const state = std::vector<float>(vad.state().begin(), vad.state().end());
    auto const context = std::vector<float>(vad.context().begin(), vad.context().end());
    ASSERT_TRUE(std::ranges::any_of(state, [](float v) { return v != 0.0f; }));

    for (std::size_t length : { 0u, 511u, 513u }) {
        auto refused = vad.predict(std::vector<float>(length, 0.0f));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().to_string(), "Silero requires exactly 512 samples at 16000 Hz");
    }
    for (float bad : { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity() }) {
        auto samples = noise(512, 0.1f, 2);
        // The bad value sits in mid-window, so checking just the ends of the input would not catch
        // it.
        samples[300] = bad;
        auto refused = vad.predict(samples);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().to_string(), "Silero input contains nonfinite PCM");
    }
    EXPECT_EQ(std::vector<float>(vad.state().begin(), vad.state().end()), state);
    EXPECT_EQ(std::vector<float>(vad.context().begin(), vad.context().end()), context);
}

TEST(SileroVad, ContextFollowsTheLastWindowAndResetZeroes)
{
    auto vad = SileroVad::new_embedded(VadConfig::defaults()).value();
    std::vector<float> window(512);
    // Each sample is different, so the context can match only samples 448 to 511, in order.
    for (std::size_t i = 0; i < window.size(); ++i)
        window[i] = static_cast<float>(i) * 1e-5f;
    auto probability = vad.predict(window);
    ASSERT_TRUE(probability);
    EXPECT_GE(*probability, 0.0f);
    EXPECT_LE(*probability, 1.0f);
    EXPECT_TRUE(std::ranges::equal(vad.context(), std::span(window).last(64)));
    vad.reset();
    EXPECT_TRUE(std::ranges::all_of(vad.context(), [](float v) { return v == 0.0f; }));
    EXPECT_TRUE(std::ranges::all_of(vad.state(), [](float v) { return v == 0.0f; }));
}

TEST(SileroVad, SameInputSameProbabilityAcrossDetectorsAndThreads)
{
    auto const samples = noise(512 * 8, 0.05f, 3);
    // Each call builds its own detector, then runs eight windows through it in sequence, so the
    // comparison also covers the state carried between windows.
    auto score = [&] {
        auto vad = SileroVad::new_embedded(VadConfig::defaults()).value();
        std::vector<float> out;
        for (std::size_t i = 0; i < 8; ++i)
            out.push_back(vad.predict(std::span(samples).subspan(i * 512, 512)).value());
        return out;
    };
    auto const expected = score();
    std::vector<std::vector<float>> results(4);
    std::vector<std::thread> threads;
    // The results vector has its full size before the threads start, and each thread writes its
    // own element; the noise is only read. The joins must come before the comparison.
    for (auto& result : results)
        threads.emplace_back([&] { result = score(); });
    for (auto& thread : threads)
        thread.join();
    for (auto const& result : results)
        EXPECT_EQ(result, expected);
}

TEST(AccumulatingVad, ScoresWholeWindowsOnly)
{
    EXPECT_FALSE(AccumulatingVad::create(0));
    auto vad = AccumulatingVad::create(16000).value();
    std::vector<float> trace;
    auto const samples = noise(512, 0.1f, 4);
    // With 511 samples no window is complete, so the returned value is the initial last
    // probability, 0. The one remaining sample completes the window and yields the first trace
    // entry.
    EXPECT_EQ(vad.feed_trace(std::span(samples).first(511), trace), 0.0f);
    EXPECT_TRUE(trace.empty());
    float const p = vad.feed_trace(std::span(samples).last(1), trace);
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(p, trace[0]);
    EXPECT_EQ(vad.last_probability(), p);

    // 48 kHz: output 511 sits at input 1533, so the 1534th sample completes a window.
    auto at48 = AccumulatingVad::create(48000).value();
    std::vector<float> trace48;
    at48.feed_trace(noise(1533, 0.1f, 5), trace48);
    EXPECT_TRUE(trace48.empty());
    at48.feed_trace(noise(1, 0.1f, 6), trace48);
    EXPECT_EQ(trace48.size(), 1u);
    // Reset also clears the remembered probability, not just the buffered audio.
    at48.reset();
    EXPECT_EQ(at48.last_probability(), 0.0f);
}

TEST(AccumulatingVad, FailedWindowKeepsTheLastProbability)
{
    auto vad = AccumulatingVad::create(16000).value();
    float const first = vad.feed(noise(512, 0.1f, 8));
    auto broken = noise(512, 0.1f, 9);
    broken[0] = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> trace;
    // A window that cannot be scored adds no trace entry, and the caller gets the previous
    // probability back instead of an error or NaN.
    EXPECT_EQ(vad.feed_trace(broken, trace), first);
    EXPECT_TRUE(trace.empty());
}

TEST(VadConfig, EnvironmentValues)
{
    using palavo::testing::ScopedEnv;
    {
        // Both variables are unset so that values from the surrounding environment cannot hide the
        // built-in defaults.
        ScopedEnv gap("PALAVO_UTTERANCE_GAP_SEC", std::nullopt);
        ScopedEnv tail("PALAVO_TAIL_SILENCE_SEC", std::nullopt);
        auto const config = VadConfig::defaults();
        EXPECT_EQ(config.threshold, 0.5f);
        EXPECT_EQ(config.min_speech_sec, 0.064f);
        EXPECT_EQ(config.min_silence_sec, 0.3f);
        EXPECT_EQ(config.max_speech_sec, 30.0f);
        EXPECT_EQ(config.speech_pad_sec, 0.064f);
        EXPECT_EQ(config.utterance_gap_sec, 0.5f);
        EXPECT_EQ(config.tail_silence_sec, 2.0f);
    }
    struct Case {
        char const* text;
        float gap;
    };
    // Text that is not a number, such as "abc" or an empty value, falls back to the default 0.5,
    // while "-1" and "nan" do parse and end up as 0. Surrounding blanks, a plus sign and exponents
    // are accepted: "1e1" gives 10.
    for (auto [text, gap] : { Case { "-1", 0.0f }, Case { "abc", 0.5f }, Case { " 0.75\t", 0.75f }, Case { "nan", 0.0f },
             Case { "1e1", 10.0f }, Case { "+0.25", 0.25f }, Case { "", 0.5f }, Case { "0.5x", 0.5f }, Case { "\xff", 0.5f } }) {
        ScopedEnv gap_env("PALAVO_UTTERANCE_GAP_SEC", text);
        EXPECT_EQ(VadConfig::defaults().utterance_gap_sec, gap) << '"' << text << '"';
    }
    ScopedEnv tail("PALAVO_TAIL_SILENCE_SEC", "3.5");
    EXPECT_EQ(VadConfig::defaults().tail_silence_sec, 3.5f);
}

} // namespace
} // namespace palavo::vad
