// Checks the record tests of the presentation share: an object's keys in
// their order and a refused read's text.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace palavo::presentation::testing {

template<typename J>
std::vector<std::string> keys_of(J const& object)
{
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

std::string error_of(auto const& result)
{
    EXPECT_FALSE(result.has_value());
    return result ? std::string() : result.error().to_string();
}

} // namespace palavo::presentation::testing
