// UTF-8 text counted and cut by code points. Every byte that is not a
// continuation byte (10xxxxxx) starts one, so text that may be ill-formed is
// counted without a check, as each of its bytes would be shown.
#pragma once

#include <cstddef>
#include <string_view>

namespace palavo {

constexpr bool starts_code_point(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; }

// How many code points the text holds.
constexpr std::size_t code_point_count(std::string_view text)
{
    std::size_t count = 0;
    for (char byte : text)
        count += starts_code_point(byte);
    return count;
}

// The text up to its `count`-th code point (all of it when it holds no more).
constexpr std::string_view code_point_prefix(std::string_view text, std::size_t count)
{
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (starts_code_point(text[i]) && seen++ == count)
            return text.substr(0, i);
    }
    return text;
}

} // namespace palavo
