// Checks an enumeration's names, in one direction or both at once.
#pragma once

#include <initializer_list>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

namespace palavo::testing {

// `name_of(value)` gives each value's name.
template<typename E, typename NameOf>
void expect_names(std::initializer_list<std::pair<E, std::string_view>> names, NameOf name_of)
{
    for (auto const& [value, name] : names)
        EXPECT_EQ(name_of(value), name) << name;
}

// `name_of(value)` gives each value's name and `value_named(name)` gives the value back.
template<typename E, typename NameOf, typename ValueNamed>
void expect_names_both_ways(
    std::initializer_list<std::pair<E, std::string_view>> names, NameOf name_of, ValueNamed value_named)
{
    for (auto const& [value, name] : names) {
        EXPECT_EQ(name_of(value), name) << name;
        EXPECT_EQ(value_named(name), value) << name;
    }
}

} // namespace palavo::testing
