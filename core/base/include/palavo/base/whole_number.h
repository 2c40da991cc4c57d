// A number written as the whole of a text.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace palavo {

// By std::from_chars' rules: decimal digits, a leading '-' only for a signed
// type (a float also in its general form, "inf" and "nan"), nothing before or
// after; out of T's range is no number.
template<typename T>
std::optional<T> whole_number(std::string_view text)
{
    T value {};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace palavo
