// Small text helpers of the settings code.
#pragma once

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

} // namespace palavo::config::text
