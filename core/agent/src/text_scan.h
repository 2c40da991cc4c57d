// Scanning UTF-8 text by Unicode white space and scalar values, for the
// redactors and the secret-path test. Ill-formed bytes never count as white
// space; a scalar value starts at every byte that is not a continuation byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace palavo::agent::detail {

// The byte length of the white-space character (Unicode White_Space) that
// starts at `at`, or 0 when the character there is not white space.
std::size_t whitespace_length_at(std::string_view text, std::size_t at);

// Each run of white space as one space, none at either end.
std::string collapse_whitespace(std::string_view text);

// `text` without leading, trailing or both ends' white space.
std::string_view trim_start_whitespace(std::string_view text);
std::string_view trim_whitespace(std::string_view text);

// The byte offset of the end of the first `count` scalar values (the whole
// length when the text has fewer), and how many scalar values follow it.
struct ScalarCut {
    std::size_t bytes { 0 };
    std::size_t rest { 0 };
};
ScalarCut cut_scalars(std::string_view text, std::size_t count);

// The largest offset at or before `limit` that does not split a UTF-8 sequence.
std::size_t char_boundary_at_or_before(std::string_view text, std::size_t limit);

} // namespace palavo::agent::detail
