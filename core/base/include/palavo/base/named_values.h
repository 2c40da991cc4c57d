// The names of an enumeration's values as one table, so a reader of names
// walks the same list its writer was made from.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace palavo {

template<typename E>
struct Named {
    std::string_view name;
    E value;
};

// The value `name` stands for in `table` (exact bytes); none for a name the
// table does not hold.
template<typename E, std::size_t N>
constexpr std::optional<E> value_named(Named<E> const (&table)[N], std::string_view name)
{
    for (auto const& entry : table)
        if (entry.name == name)
            return entry.value;
    return std::nullopt;
}

} // namespace palavo
