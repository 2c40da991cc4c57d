// Golden written forms of the shell's records: each value is written, read
// back and written again, and both writings are compared with the golden hex.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "frame/codec.h"

namespace palavo::bridge::wire_goldens {

inline std::string hex(std::vector<std::uint8_t> const& bytes)
{
    std::string out;
    for (auto byte : bytes)
        out += fmt::format("{:02x}", byte);
    return out;
}

struct Golden {
    char const* what;
    std::vector<std::uint8_t> written;
    std::vector<std::uint8_t> rewritten; // read back, then written again
    char const* expected;
};

template<typename T>
Golden golden(char const* what, T const& value, char const* expected)
{
    auto written = lower_bytes(value);
    auto read = lift_bytes<T>(written);
    return { what, written, read ? lower_bytes(*read) : std::vector<std::uint8_t> {}, expected };
}

inline void expect_goldens(std::vector<Golden> const& goldens)
{
    for (auto const& g : goldens) {
        EXPECT_EQ(hex(g.written), g.expected) << g.what;
        EXPECT_EQ(g.rewritten, g.written) << g.what;
    }
}

} // namespace palavo::bridge::wire_goldens
