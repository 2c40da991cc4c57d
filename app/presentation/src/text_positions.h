// Character (code point) positions over UTF-8 text, as the document's
// markers and uncertain spans count them. Ill-formed bytes count as one
// U+FFFD each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace palavo::presentation {

// The byte offset where each character starts, plus the text's length at the end.
std::vector<std::size_t> character_offsets(std::string_view text);
std::size_t character_count(std::string_view text);
// The character starting at `offset` (U+FFFD for an ill-formed sequence).
std::int32_t character_at(std::string_view text, std::size_t offset);
bool is_alphanumeric(std::int32_t character);
bool is_whitespace(std::int32_t character);
// UTF-16 code units of the first `characters` characters.
std::uint32_t utf16_units(std::string_view text, std::size_t characters);

} // namespace palavo::presentation
