// UTF-8 text cut by characters (code points), for display forms that show a
// bounded start of a text: every byte that is not a continuation byte starts
// a character. Well-formedness is not checked.
#pragma once

#include <cstddef>
#include <string_view>

namespace palavo {

// The first `count` characters of the text (all of it when shorter).
constexpr std::string_view first_chars(std::string_view text, std::size_t count)
{
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (seen == count)
                return text.substr(0, i);
            ++seen;
        }
    }
    return text;
}

} // namespace palavo
