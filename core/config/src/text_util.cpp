/*
 * Renders doubles for diagnostics, with fixed words for values that have no digits.
 */
#include "text_util.h"

#include <palavo/base/text.h>

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace palavo::config::text {

std::string debug_float(double value)
{
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "inf" : "-inf";
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string out(buffer, end);
    // 5 prints as "5" and becomes "5.0"; "1e+300" has an exponent and stays.
    if (out.find_first_of(".eE") == std::string::npos)
        out += ".0";
    return out;
}

} // namespace palavo::config::text
