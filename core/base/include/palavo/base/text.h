// Small ASCII text helpers shared by parsers.
#pragma once

#include <string>
#include <string_view>

namespace palavo {

// Without leading and trailing ASCII white space.
std::string_view trim(std::string_view text);
bool is_blank(std::string_view text);
std::string ascii_lower(std::string_view text);
// Runs of ASCII white space folded to one space, none at either end.
std::string collapse_whitespace(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b);
// Every occurrence of `from` (not empty) replaced by `to`, left to right; the
// replacement text is not searched again.
std::string replace_all(std::string text, std::string_view from, std::string_view to);

// The text with the user information ("user:pass@") removed from every URL in
// it ("scheme://user:pass@host/x" becomes "scheme://host/x"), for log lines.
std::string without_url_userinfo(std::string_view text);

} // namespace palavo
