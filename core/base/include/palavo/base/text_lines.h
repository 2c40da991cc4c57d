// A text's lines, split at each '\n' (the '\n' not kept).
#pragma once

#include <string_view>
#include <vector>

namespace palavo {

// What a text ending in '\n' (or an empty text) gives last: an empty line, or nothing.
enum class FinalEmptyLine : bool { drop, keep };

inline std::vector<std::string_view> split_lines(std::string_view text, FinalEmptyLine final_empty)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string_view::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (start < text.size() || final_empty == FinalEmptyLine::keep)
        lines.push_back(text.substr(start));
    return lines;
}

} // namespace palavo
