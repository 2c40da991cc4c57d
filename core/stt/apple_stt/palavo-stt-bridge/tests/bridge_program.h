// The built bridge program and its answers, for the tests that run it or read its output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <palavo/base/lines.h>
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

// Every line of an output of JSON lines, parsed.
inline std::vector<json> json_lines(std::string_view text)
{
    std::vector<json> lines;
    for (auto line : palavo::split_lines(text))
        lines.push_back(json::parse(line));
    return lines;
}

} // namespace palavo::stt_bridge::tests
