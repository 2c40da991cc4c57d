#include <palavo/base/saturating.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace palavo {
namespace {

constexpr auto top = std::numeric_limits<std::uint64_t>::max();

TEST(SaturatingAdd, StopsAtTheTop)
{
    struct Case {
        std::uint64_t a, b, sum;
    };
    Case const cases[] = {
        { 0, 0, 0 },
        { 2, 3, 5 },
        { top - 1, 1, top },
        { top - 1, 2, top },
        { 1, top, top },
        { top, top, top },
    };
    for (auto const& c : cases)
        EXPECT_EQ(saturating_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
    static_assert(saturating_add(top, 1) == top);
}

} // namespace
} // namespace palavo
