// The lines of a text, as views into it.
#pragma once

#include <string_view>
#include <vector>

namespace palavo {

// Every line without its "\n" ("\r" stays). A final "\n" ends the last line
// rather than starting an empty one, and an empty text has no lines:
// "a\n\nb\n" → "a", "", "b".
std::vector<std::string_view> split_lines(std::string_view text);

} // namespace palavo
