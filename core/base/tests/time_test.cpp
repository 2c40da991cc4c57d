/*
 * Checks that Unix milliseconds convert there and back unchanged, and that fractions are padded to
 * three or six digits, even zero.
 */
#include <palavo/base/time.h>

#include <gtest/gtest.h>

using namespace palavo;

TEST(Time, Rfc3339Forms)
{
    // 2026-12-16T12:00:00.5Z
    auto time = from_unix_ms(1797422400500);
    EXPECT_EQ(format_rfc3339_ms(time), "2026-12-16T12:00:00.500Z");
    EXPECT_EQ(format_rfc3339_us(time), "2026-12-16T12:00:00.500000Z");
    EXPECT_EQ(unix_ms(time), 1797422400500);
    EXPECT_EQ(format_rfc3339_ms(from_unix_ms(0)), "1970-01-01T00:00:00.000Z");
}
