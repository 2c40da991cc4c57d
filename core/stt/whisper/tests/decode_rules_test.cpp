#include "engine_fixture.h"

#include <palavo/whisper/decode_rules.h>

#include <cmath>

#include <gmock/gmock.h>

namespace palavo::whisper {
namespace {

using namespace test;

TEST(TokenBudget, TwentyTokensPerSecondAtLeastSixtyFour)
{
    for (auto [samples, budget] : std::vector<std::pair<std::size_t, std::size_t>> {
             { 1, 64 }, { 16000, 64 }, { 51200, 64 }, { 51201, 65 }, { 160000, 200 }, { 160160, 201 },
             { 480000, 600 } })
        EXPECT_EQ(token_budget(samples), budget) << samples;
}

TEST(CompressionRatio, GzipLevelSixAndNoInfinityOnFailure)
{
    EXPECT_EQ(compression_ratio(""), 0.0f);
    std::string repeated(400, 'a');
    auto size = gzip_size(repeated);
    ASSERT_TRUE(size);
    // gzip: a 10-byte header and an 8-byte trailer around the deflate stream.
    EXPECT_GT(*size, 18u);
    EXPECT_LT(*size, 40u);
    EXPECT_FLOAT_EQ(*compression_ratio(repeated), 400.0f / float(*size));
    EXPECT_LT(*compression_ratio("Ala ma kota."), 1.0f);
    // A compressor failure leaves the ratio absent rather than infinite.
    EXPECT_FALSE(compression_ratio_of(12, std::nullopt));
    EXPECT_FALSE(compression_ratio_of(12, 0));
    EXPECT_EQ(compression_ratio_of(0, std::nullopt), 0.0f);
}

TEST(TokenChoice, GreedyTakesTheFirstGreatestAndEndOfTextWhenNothingIsLeft)
{
    std::vector<float> logits = { 1, 3, 3, minus_inf };
    EXPECT_EQ(choose_greedy(logits, 3), 1u);
    std::vector<float> none(4, minus_inf);
    EXPECT_EQ(choose_greedy(none, 2), 2u);
    EXPECT_TRUE(std::isnan(token_logprob(none, 2)));
    std::vector<float> nan_logits = { std::nanf(""), std::nanf("") };
    EXPECT_EQ(choose_greedy(nan_logits, 1), 1u);
    EXPECT_NEAR(token_logprob(std::vector<float> { 0, 0 }, 0), std::log(0.5f), 1e-6);
    // Sampling: the first index whose running probability exceeds the draw.
    std::vector<float> two = { 0, 0 };
    EXPECT_EQ(choose_sampled(two, 1.0f, 0.25), 0u);
    EXPECT_EQ(choose_sampled(two, 1.0f, 0.75), 1u);
    EXPECT_EQ(choose_sampled(two, 1.0f, 1.5), 0u);
}

TEST(DecodePrompt, InitialPromptTableWithWarnings)
{
    auto& log = captured_log();
    PromptTokens tokens { 100, 101, 102, 103, 104 };
    std::vector<std::uint32_t> const base = { 100, 101, 102 };
    struct Case {
        char const* name;
        std::optional<std::vector<std::uint32_t>> ids;
        std::optional<std::uint32_t> start_of_prev;
        std::size_t positions;
        std::vector<std::uint32_t> expected;
        char const* warning;
    };
    std::vector<Case> cases = {
        { "kept", std::vector<std::uint32_t> { 7, 8 }, 104, 448, { 104, 7, 8, 100, 101, 102 }, nullptr },
        { "out of vocabulary", std::vector<std::uint32_t> { 7, 500 }, 104, 448, base,
            "Ignoring Whisper initial prompt containing out-of-vocabulary IDs" },
        { "did not encode", std::nullopt, 104, 448, base, nullptr },
        { "encoded to nothing", std::vector<std::uint32_t> {}, 104, 448, base, nullptr },
        { "no start-of-previous", std::vector<std::uint32_t> { 7 }, std::nullopt, 448, base,
            "Ignoring Whisper initial prompt: tokenizer missing <|startofprev|>" },
        { "tight context", std::vector<std::uint32_t> { 7, 8, 9 }, 104, 7, { 104, 7, 8, 100, 101, 102 }, nullptr },
        { "no room", std::vector<std::uint32_t> { 7, 8, 9 }, 104, 5, base, nullptr },
    };
    for (auto const& c : cases) {
        log.clear();
        auto with = tokens;
        with.start_of_prev = c.start_of_prev;
        EXPECT_EQ(build_decode_prompt(with, true, "text", c.ids, 400, c.positions), c.expected) << c.name;
        EXPECT_EQ(log.count("Ignoring Whisper initial prompt"), c.warning ? 1u : 0u) << c.name;
        if (c.warning) {
            EXPECT_EQ(log.count(c.warning), 1u) << c.name;
        }
    }
    // Without timestamps the no-timestamps token closes the prompt; without a
    // language it is left out.
    PromptTokens bare { 100, std::nullopt, 102, 103, 104 };
    EXPECT_EQ(build_decode_prompt(bare, false, std::nullopt, std::nullopt, 400, 448),
        (std::vector<std::uint32_t> { 100, 102, 103 }));
}

TEST(LogitRules, ARuleOnlyTouchesWhatItForbids)
{
    // 10 text tokens (0..9, end-of-text 8), timestamps 10..12 standing for a range of three.
    LogitRules rules { 8, 9, std::nullopt, { 1 }, true, TimestampRange { 10, 12 } };
    auto apply = [&](std::vector<std::uint32_t> generated, std::vector<float> logits) {
        apply_logit_rules(logits, generated, rules);
        std::vector<bool> allowed;
        for (float v : logits)
            allowed.push_back(v != minus_inf);
        return allowed;
    };
    using B = std::vector<bool>;
    std::vector<float> text_heavy = { 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 0, 0, 0 };
    // First step: only timestamps.
    EXPECT_EQ(apply({}, text_heavy), (B { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1 }));
    // After one timestamp: text (no space yet); end-of-text is allowed after the first step.
    EXPECT_EQ(apply({ 11 }, text_heavy), (B { 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0 }));
    // Text then timestamp 11: a closing timestamp ≥ 11 or end-of-text, and no
    // special token between end-of-text and the timestamps (9 here).
    EXPECT_EQ(apply({ 10, 3, 11 }, text_heavy), (B { 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 1 }));
    // Two timestamps: text (spaces allowed from the fifth step on).
    EXPECT_EQ(apply({ 10, 3, 4, 11, 11 }, text_heavy), (B { 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0 }));
    // After text following timestamp 11: only later timestamps.
    EXPECT_EQ(apply({ 10, 3, 4, 11, 11, 5 }, text_heavy), (B { 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1 }));
    // Timestamps together likelier than the best text token: text is forbidden.
    std::vector<float> close = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.5f, 0, 0, 0 };
    EXPECT_EQ(apply({ 10, 3, 4 }, close), (B { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1 }));
}

} // namespace
} // namespace palavo::whisper
