/*
 * Checks that the smallest log probability in a span is given just for a non-empty span that lies
 * wholly inside the values and holds no NaN.
 */
#include <palavo/acoustic_ledger/logprob_span.h>

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace palavo::ledger {
namespace {

TEST(MinLogprobInSpan, Table)
{
    std::vector<float> const values = { -0.1f, -2.5f, -0.3f, -1.0f };
    struct Case {
        std::size_t start, count;
        std::optional<float> expected;
    };
    // A span that runs past the end is not shortened: start 3 with count 2 would need index 4 of
    // four values. In the last row start plus count wraps round to 0, so a bounds check on that
    // sum would let it through.
    for (auto [start, count, expected] : std::vector<Case> {
             { 0, 4, -2.5f },
             { 2, 2, -1.0f },
             { 3, 1, -1.0f },
             { 0, 0, std::nullopt },
             { 3, 2, std::nullopt },
             { 4, 1, std::nullopt },
             { 5, 1, std::nullopt },
             { 1, std::numeric_limits<std::size_t>::max(), std::nullopt },
         })
        EXPECT_EQ(min_logprob_in_span(values, start, count), expected) << start << "+" << count;
}

TEST(MinLogprobInSpan, NanHasNoMinimumButMinusInfinityIsOne)
{
    std::vector<float> const values = { -0.1f, std::nanf(""), -std::numeric_limits<float>::infinity() };
    EXPECT_FALSE(min_logprob_in_span(values, 0, 2));
    EXPECT_EQ(min_logprob_in_span(values, 2, 1), -std::numeric_limits<float>::infinity());
}

} // namespace
} // namespace palavo::ledger
