// A closed enumeration's texts as one table: a row per value, in the order of
// the enumeration, so that the text, the debug name and the reading of a text
// come from the same place.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace palavo::config {

template<typename T>
struct Row {
    T value;
    std::string_view text;
    std::string_view debug;
};

// Whether row i holds the value i (what indexing a table by value relies on).
template<typename T, std::size_t N>
constexpr bool rows_in_order(Row<T> const (&rows)[N])
{
    for (std::size_t i = 0; i < N; ++i) {
        if (static_cast<std::size_t>(rows[i].value) != i)
            return false;
    }
    return true;
}

template<typename T>
std::string_view text_of(std::span<Row<T> const> rows, T value)
{
    return rows[static_cast<std::size_t>(value)].text;
}

template<typename T>
std::string_view debug_of(std::span<Row<T> const> rows, T value)
{
    return rows[static_cast<std::size_t>(value)].debug;
}

// The first row whose text is exactly `text`.
template<typename T>
std::optional<T> exact(std::span<Row<T> const> rows, std::string_view text)
{
    for (auto const& row : rows) {
        if (row.text == text)
            return row.value;
    }
    return std::nullopt;
}

} // namespace palavo::config
