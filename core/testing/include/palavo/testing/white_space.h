// Checks a trim that takes every Unicode White_Space character (the ASCII six
// and the nineteen others) from either end and leaves all else, ill-formed
// bytes included.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace palavo::testing {

// `trim(text)` gives the trimmed text (anything comparable with a string).
template<typename Trim>
void expect_trims_white_space(Trim trim)
{
    for (std::string_view space : { " ", "\t", "\n", "\v", "\f", "\r", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80",
             "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
             "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
             "\xE3\x80\x80" }) {
        auto const padded = std::string(space) + "a" + std::string(space) + std::string(space);
        EXPECT_EQ(trim(padded), "a") << padded;
    }
    EXPECT_EQ(trim("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a"); // zero width space
    EXPECT_EQ(trim("\xE1\xA0\x8E" "a"), "\xE1\xA0\x8E" "a"); // Mongolian vowel separator
    EXPECT_EQ(trim(" a\x80 "), "a\x80");
    EXPECT_EQ(trim("a \xE3\x80"), "a \xE3\x80");
    EXPECT_EQ(trim("\xFF\xC2\xA0"), "\xFF");
    EXPECT_EQ(trim("\xC2\xA0\xFF"), "\xFF");
}

} // namespace palavo::testing
