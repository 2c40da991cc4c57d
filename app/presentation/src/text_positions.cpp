/*
 * Measures UTF-8 text in code points by stepping through it with step_at, which gives each
 * character's value and the byte offset of the next one.
 */
#include "text_positions.h"

#include <palavo/base/utf8.h>

#include <algorithm>

#include <unicode/uchar.h>

namespace palavo::presentation {

namespace {

struct Step {
    UChar32 value;
    std::size_t next;
};

Step step_at(std::string_view text, std::size_t offset)
{
    auto const step = utf8_step(text, offset);
    return { static_cast<UChar32>(step.code), step.next };
}

} // namespace

std::vector<std::size_t> character_offsets(std::string_view text)
{
    std::vector<std::size_t> offsets;
    // Bytes are an upper bound for characters, and the extra slot holds the end offset, so an
    // empty text yields just {0}.
    offsets.reserve(text.size() + 1);
    for (std::size_t i = 0; i < text.size(); i = step_at(text, i).next)
        offsets.push_back(i);
    offsets.push_back(text.size());
    return offsets;
}

std::size_t character_count(std::string_view text)
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); i = step_at(text, i).next)
        ++count;
    return count;
}

std::int32_t character_at(std::string_view text, std::size_t offset) { return step_at(text, offset).value; }

bool is_alphanumeric(std::int32_t character) { return u_isalnum(character); }
bool is_whitespace(std::int32_t character) { return u_isUWhiteSpace(character); }

// Characters above U+FFFF take a surrogate pair: "a😀" with 2 characters gives 1 + 2 = 3 units. A
// count beyond the text stops at its end.
std::uint32_t utf16_units(std::string_view text, std::size_t characters)
{
    std::uint32_t units = 0;
    std::size_t i = 0;
    for (std::size_t n = 0; n < characters && i < text.size(); ++n) {
        auto const step = step_at(text, i);
        units += step.value > 0xFFFF ? 2 : 1;
        i = step.next;
    }
    return units;
}

} // namespace palavo::presentation
