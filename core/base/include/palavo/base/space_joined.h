// Texts one after another with a space between two, the way a label is made
// of its words.
#pragma once

#include <functional>
#include <string>

namespace palavo {

// `text_of(item)` (a function or a member) for each item; a space goes only
// after text already there, so an empty first text adds none.
template<typename Items, typename TextOf>
std::string space_joined(Items const& items, TextOf const& text_of)
{
    std::string out;
    for (auto const& item : items) {
        if (!out.empty())
            out += ' ';
        out += std::invoke(text_of, item);
    }
    return out;
}

} // namespace palavo
