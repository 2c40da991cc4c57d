// A 32-bit float as the JSON number of its shortest decimal form (0.2f is
// written 0.2, not 0.20000000298023224).
#pragma once

#include <charconv>
#include <cstdlib>
#include <string>

namespace palavo::agent::providers::detail {

inline double json_float(float value)
{
    char text[64];
    auto [end, ec] = std::to_chars(std::begin(text), std::end(text), value);
    if (ec != std::errc())
        return static_cast<double>(value);
    return std::strtod(std::string(text, end).c_str(), nullptr);
}

} // namespace palavo::agent::providers::detail
