// An enumeration whose values count from zero, named by one list in the order
// of its values: the same list gives a value's name and a name's value, so the
// two directions cannot drift apart.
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

} // namespace palavo
