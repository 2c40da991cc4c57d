// An enumeration's names as one list, so the same list gives a value's name and
// a name's value and the two directions cannot drift apart: a list in the order
// of the values for an enumeration that counts from zero, a table of pairs for
// one that does not.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace palavo {

// `otherwise` for a value past the list (only a cast can make one).
template<typename E, std::size_t N>
constexpr std::string_view enum_name(std::string_view const (&names)[N], E value, std::string_view otherwise)
{
    auto index = static_cast<std::size_t>(value);
    return index < N ? names[index] : otherwise;
}

// The value named `text`, names and text compared by `same` (exact by default).
template<typename E, std::size_t N, typename Same>
constexpr std::optional<E> enum_named(std::string_view const (&names)[N], std::string_view text, Same same)
{
    for (std::size_t index = 0; index < N; ++index) {
        if (same(names[index], text))
            return static_cast<E>(index);
    }
    return std::nullopt;
}
template<typename E, std::size_t N>
constexpr std::optional<E> enum_named(std::string_view const (&names)[N], std::string_view text)
{
    return enum_named<E>(names, text, [](std::string_view a, std::string_view b) { return a == b; });
}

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
