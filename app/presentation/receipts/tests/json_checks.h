// Checks the record tests of the presentation share: an object's keys in
// their order and a refused read's text.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <palavo/testing/json_keys.h>

namespace palavo::presentation::testing {

using palavo::testing::keys_of;

std::string error_of(auto const& result)
{
    EXPECT_FALSE(result.has_value());
    return result ? std::string() : result.error().to_string();
}

// A refusal made by damaging a good value, and its error word for word.
template<typename J>
struct Damage {
    std::function<void(J&)> damage;
    std::string_view error;
};

// Each damaged copy of `good` is refused by `read` (given its text) with exactly its error.
template<typename J, std::size_t N, typename Read>
void expect_damage_refusals(J const& good, Damage<J> const (&cases)[N], Read read)
{
    for (auto const& c : cases) {
        auto damaged = good;
        c.damage(damaged);
        EXPECT_EQ(error_of(read(damaged.dump())), c.error);
    }
}

} // namespace palavo::presentation::testing
