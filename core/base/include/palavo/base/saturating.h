// Counters, sample positions and clocks that stop at the top instead of
// wrapping round to a small number.
#pragma once

#include <cstdint>
#include <limits>

namespace palavo {

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b)
{
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

} // namespace palavo
