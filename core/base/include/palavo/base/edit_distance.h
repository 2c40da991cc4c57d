// Levenshtein distance with unit costs over two rows of counters: time n × m,
// memory m. Elements compare with ==, so one loop serves code points, words
// or interned ids.
//
//   auto d = edit_distance<char32_t>(U"kitten", U"sitting"); // 3
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

namespace palavo {

template <typename T>
std::size_t edit_distance(std::span<T const> a, std::span<T const> b)
{
    std::size_t const m = b.size();
    std::vector<std::size_t> previous(m + 1);
    std::vector<std::size_t> current(m + 1);
    for (std::size_t j = 0; j <= m; ++j)
        previous[j] = j;
    for (std::size_t i = 0; i < a.size(); ++i) {
        current[0] = i + 1;
        auto const& x = a[i];
        for (std::size_t j = 0; j < m; ++j) {
            if (x == b[j])
                current[j + 1] = previous[j];
            else
                current[j + 1] = 1 + std::min({ previous[j + 1], previous[j], current[j] });
        }
        previous.swap(current);
    }
    return previous[m];
}

} // namespace palavo
