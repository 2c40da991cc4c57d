// Small text helpers of the settings code.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <palavo/base/text.h>

namespace palavo::config::text {

// The base helpers, under the names this code uses.
using ::palavo::ascii_lower;
using ::palavo::trim;
using ::palavo::debug_quoted;
// A number as diagnostics show it: "NaN", "inf", "-inf", else the shortest
// round-trip form with ".0" added when it has no fraction or exponent.
std::string debug_float(double value);
// The text trimmed; none when there is none or nothing is left.
std::optional<std::string> trimmed_non_empty(std::optional<std::string_view> text);

} // namespace palavo::config::text
