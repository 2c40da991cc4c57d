// Small text helpers of the settings code.
#pragma once

#include <string>
#include <string_view>

namespace palavo::config::text {

// The base helpers, under the names this code uses.
std::string_view trim(std::string_view text);
std::string ascii_lower(std::string_view text);
// The text in double quotes with \", \\, \n, \r, \t, \0 and \u{..} escapes for
// other control characters: the quoted form that messages show ("{:?}").
std::string debug_quoted(std::string_view text);

} // namespace palavo::config::text
