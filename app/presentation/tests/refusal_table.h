// A reader's refusals as a table: each text, and the error it is refused with word for word.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include <palavo/base/error.h>
#include <palavo/testing/testing.h>

namespace palavo::presentation::testing {

struct Refusal {
    std::string text;
    char const* error;
};

// The cases of a table made from one good text: `good` with its first `from` replaced by `to`.
inline auto edits_of(std::string good)
{
    return [good = std::move(good)](std::string_view from, std::string_view to) { return ::palavo::testing::replaced(good, from, to); };
}

// Every text is refused by `read` as invalid input, with exactly its error
// (the places before it included).
template<typename Read>
void expect_refusals(std::span<Refusal const> cases, Read read)
{
    for (auto const& c : cases) {
        auto const result = read(c.text);
        ASSERT_FALSE(result) << c.text;
        EXPECT_EQ(result.error().kind(), ErrorKind::invalid_argument) << c.text;
        EXPECT_EQ(result.error().to_string(), c.error) << c.text;
    }
}

} // namespace palavo::presentation::testing
