// Small text helpers of the settings code.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <palavo/base/text.h>
#include <palavo/base/whole_number.h>

namespace palavo::config::text {

// The base helpers, under the names this code uses.
using ::palavo::ascii_lower;
using ::palavo::trim;
using ::palavo::debug_quoted;
using ::palavo::trimmed_non_empty;
// A number as diagnostics show it: "NaN", "inf", "-inf", else the shortest
// round-trip form with ".0" added when it has no fraction or exponent.
std::string debug_float(double value);

// Plain decimal digits with an optional leading '+' (and '-' when signed); no blanks.
template<typename T>
std::optional<T> parse_integer(std::string_view text)
{
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty() || text.front() == '+')
        return std::nullopt;
    if constexpr (std::is_unsigned_v<T>) {
        if (text.front() == '-')
            return std::nullopt;
    }
    return whole_number<T>(text);
}

} // namespace palavo::config::text
