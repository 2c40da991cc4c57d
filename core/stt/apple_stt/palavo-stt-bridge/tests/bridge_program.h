// The built bridge program and its one-line answers, for the tests that run it.
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <palavo/testing/testing.h>

namespace palavo::stt_bridge::tests {

using nlohmann::json;
using palavo::testing::run_process;

inline std::string bridge()
{
    return (palavo::testing::binary_dir() / "bin" / "palavo-stt-bridge").string();
}

// The answer when standard output holds exactly one line, ended by a line feed.
inline json only_line(std::string const& out)
{
    EXPECT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
    return json::parse(out);
}

} // namespace palavo::stt_bridge::tests
