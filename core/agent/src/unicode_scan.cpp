/*
 * Walks UTF-8 text one scalar at a time in either direction, and classifies, changes the case of
 * and encodes single scalars with ICU.
 */
#include "unicode_scan.h"

#include <palavo/base/utf8.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace palavo::agent::detail {

char32_t next_scalar(std::string_view text, std::size_t& at)
{
    auto const step = utf8_step(text, at);
    at = step.next;
    return step.code;
}

char32_t previous_scalar(std::string_view text, std::size_t& at)
{
    auto const step = utf8_step_back(text, at);
    at = step.next;
    return step.code;
}

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(UChar32(c), UCHAR_ALPHABETIC); }

bool is_alphanumeric(char32_t c)
{
    if (is_alphabetic(c))
        return true;
    auto type = u_charType(UChar32(c));
    // Wider than the decimal digits: "²" is U_OTHER_NUMBER and so counts as alphanumeric.
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

char32_t lower_scalar(char32_t c) { return char32_t(u_tolower(UChar32(c))); }

char32_t upper_scalar(char32_t c) { return char32_t(u_toupper(UChar32(c))); }

std::string encode_scalar(char32_t c)
{
    uint8_t bytes[4];
    int32_t length = 0;
    UBool error = false;
    // Sets error instead of writing when c is a surrogate or lies above U+10FFFF; the caller then
    // gets U+FFFD.
    U8_APPEND(bytes, length, 4, UChar32(c), error);
    if (error)
        return "\uFFFD";
    return std::string(reinterpret_cast<char const*>(bytes), std::size_t(length));
}

} // namespace palavo::agent::detail
