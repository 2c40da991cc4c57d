// Labels as the ledger measures them: Unicode white space decides blankness
// and word boundaries, and characters are code points.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace palavo::ledger {

// Empty after trimming Unicode white space.
bool is_blank_label(std::string_view label);
// The white-space separated words, in order.
std::vector<std::string_view> label_words(std::string_view label);
// How many words `label_words` finds, without gathering them.
std::size_t count_label_words(std::string_view label);
// Code points (Unicode scalar values); a malformed byte counts as one.
std::size_t count_chars(std::string_view label);
// Unicode letters and digits.
std::size_t count_alphanumerics(std::string_view label);

} // namespace palavo::ledger
