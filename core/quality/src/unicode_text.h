// Code-point level text helpers of the lexicon, all on ICU so that the folding
// here and the case-insensitive regular expressions of the lexicon agree on one
// Unicode version. A "character" in this library is one Unicode code point.
// Ill-formed UTF-8 reads as U+FFFD, one character per maximal ill-formed run.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/base/unicode.h>

namespace palavo::quality::text {

std::u32string code_points(std::string_view utf8);
void append_utf8(std::string& out, char32_t code_point);
std::size_t char_count(std::string_view utf8);

// Lower-casing one code point at a time with ICU's full mapping in the root
// locale and no context: "ΣΟΦΟΣ" becomes "σοφοσ", "İ" becomes "i̇".
std::string lower(std::string_view utf8);

// The Alphabetic property; numeric is the general categories Nd, Nl and No.
bool is_alphabetic(char32_t code_point);
bool is_numeric(char32_t code_point);
bool is_alphanumeric(char32_t code_point);
// The White_Space property.
bool is_white_space(char32_t code_point);

// Without leading and trailing White_Space characters (base's trim is ASCII only).
using ::palavo::trim_unicode;
// The pieces between runs of White_Space characters.
std::vector<std::string_view> split_white_space(std::string_view utf8);
std::string join(std::vector<std::string_view> const& words, std::string_view separator);

// Levenshtein distance over code points; insertion, deletion and substitution cost 1.
std::size_t levenshtein(std::u32string_view a, std::u32string_view b);

} // namespace palavo::quality::text
