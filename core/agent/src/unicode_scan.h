// Unicode character classes (ICU) for the thread titles and
// the thread index's search text. Ill-formed UTF-8 reads as U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace palavo::agent::detail {

// The scalar value starting at `at`; `at` moves past it.
char32_t next_scalar(std::string_view text, std::size_t& at);
// The scalar value ending at `at`; `at` moves to its start.
char32_t previous_scalar(std::string_view text, std::size_t& at);

// Unicode Alphabetic.
bool is_alphabetic(char32_t c);
// Alphabetic or a number (Nd, Nl, No).
bool is_alphanumeric(char32_t c);
// The simple lower-case and upper-case mappings.
char32_t lower_scalar(char32_t c);
char32_t upper_scalar(char32_t c);
// The scalar value as UTF-8.
std::string encode_scalar(char32_t c);

} // namespace palavo::agent::detail
