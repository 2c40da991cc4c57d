/*
 * Checks when a word's confidence counts as uncertain, how thresholds are parsed from environment
 * text, and how the weakest log-probability of a token span is found. The threshold tests pass an
 * in-memory map through `thresholds_of`, so they do not depend on the process environment.
 * `ReadOncePerProcess` sets the real variable instead, because the reader it checks takes no
 * lookup function.
 */
#include <palavo/acoustic_ledger/logprob_span.h>
#include <palavo/acoustic_ledger/word_confidence.h>

#include <map>

#include <gtest/gtest.h>

namespace palavo::ledger {
namespace {

WordConfidenceThresholds thresholds_of(std::map<std::string, std::string> const& env)
{
    // A name missing from the map yields nullopt, which stands for an unset variable; an empty
    // string stays a set one.
    return thresholds_from_env([&](std::string_view name) -> std::optional<std::string> {
        auto it = env.find(std::string(name));
        return it == env.end() ? std::nullopt : std::optional(it->second);
    });
}

bool uncertain(WordConfidenceSource source, std::int32_t milli, WordConfidenceThresholds const& thresholds)
{
    return WordConfidence { source, milli, 1 }.is_uncertain(thresholds);
}

TEST(WordConfidence, DefaultThresholdsAreStrict)
{
    auto const defaults = thresholds_of({});
    EXPECT_EQ(defaults, WordConfidenceThresholds {});
    // Scores are in thousandths: -1000 is -1.0, exactly the default limit, and only a score below
    // the limit is uncertain.
    EXPECT_FALSE(uncertain(WordConfidenceSource::WhisperTokenLogprob, -1000, defaults));
    EXPECT_TRUE(uncertain(WordConfidenceSource::WhisperTokenLogprob, -1001, defaults));
    EXPECT_TRUE(uncertain(WordConfidenceSource::VendorWordProbability, 499, defaults));
    EXPECT_FALSE(uncertain(WordConfidenceSource::VendorWordProbability, 500, defaults));
    EXPECT_FALSE(uncertain(WordConfidenceSource::AppleSegmentConfidence, -100000, defaults));

    auto const apple = thresholds_of({ { "PALAVO_WORD_CONFIDENCE_APPLE_CONFIDENCE", "0.8" } });
    EXPECT_TRUE(uncertain(WordConfidenceSource::AppleSegmentConfidence, 799, apple));
    EXPECT_FALSE(uncertain(WordConfidenceSource::AppleSegmentConfidence, 800, apple));
}

TEST(WordConfidence, EnvironmentValues)
{
    struct Case {
        char const* text;
        float whisper;
    };
    // The whole text must be one finite float, or the default -1.0 stays: spaces, a bare exponent
    // and 1e39, beyond the float range, are refused.
    Case const cases[] = {
        { "-2", -2.0f }, { "abc", -1.0f }, { "inf", -1.0f }, { "NaN", -1.0f }, { " 0.3", -1.0f }, { "0.3 ", -1.0f },
        { "", -1.0f }, { "1e", -1.0f }, { "-1.5e0", -1.5f }, { "+0.25", 0.25f }, { "7", 7.0f }, { "1e39", -1.0f },
    };
    for (auto const& c : cases)
        EXPECT_EQ(thresholds_of({ { "PALAVO_WORD_CONFIDENCE_WHISPER_LOGPROB", c.text } }).whisper_logprob, c.whisper) << c.text;
    EXPECT_EQ(thresholds_of({ { "PALAVO_WORD_CONFIDENCE_VENDOR_PROBABILITY", "\xff" } }).vendor_probability, 0.5f);
}

TEST(WordConfidence, ReadOncePerProcess)
{
    ::setenv("PALAVO_WORD_CONFIDENCE_WHISPER_LOGPROB", "-2", 1);
    // The first call in the process fixes the result, so -2 must be set before it.
    auto const first = word_confidence_thresholds();
    ::setenv("PALAVO_WORD_CONFIDENCE_WHISPER_LOGPROB", "-3", 1);
    EXPECT_EQ(word_confidence_thresholds(), first);
    EXPECT_EQ(first.whisper_logprob, -2.0f);
    ::unsetenv("PALAVO_WORD_CONFIDENCE_WHISPER_LOGPROB");
}

TEST(WordConfidence, WeakestToken)
{
    std::vector<float> const values = { -0.1f, -2.5f, -0.3f };
    EXPECT_EQ(min_logprob_in_span(values, 0, 3), -2.5f);
    // The end index is exclusive: 1..2 reads only the value at 1, and 2..2 reads none.
    EXPECT_EQ(min_logprob_in_span(values, 1, 2), -2.5f);
    EXPECT_EQ(min_logprob_in_span(values, 2, 2), std::nullopt);
    EXPECT_EQ(min_logprob_in_span(values, 0, 0), std::nullopt);
}

} // namespace
} // namespace palavo::ledger
