#include "unicode_scan.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

namespace palavo::agent::detail {

// ICU's macros index with 32 bits; a scalar value spans at most four bytes,
// so each step works on a window of four around the position.
char32_t next_scalar(std::string_view text, std::size_t& at)
{
    auto window = text.substr(at, 4);
    UChar32 c;
    int32_t i = 0;
    U8_NEXT(reinterpret_cast<uint8_t const*>(window.data()), i, static_cast<int32_t>(window.size()), c);
    at += static_cast<std::size_t>(i);
    return c < 0 ? U'\uFFFD' : char32_t(c);
}

char32_t previous_scalar(std::string_view text, std::size_t& at)
{
    std::size_t start = at < 4 ? 0 : at - 4;
    auto window = text.substr(start, at - start);
    UChar32 c;
    auto i = static_cast<int32_t>(window.size());
    U8_PREV(reinterpret_cast<uint8_t const*>(window.data()), 0, i, c);
    at = start + static_cast<std::size_t>(i);
    return c < 0 ? U'\uFFFD' : char32_t(c);
}

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(UChar32(c), UCHAR_ALPHABETIC); }

bool is_alphanumeric(char32_t c)
{
    if (is_alphabetic(c))
        return true;
    auto type = u_charType(UChar32(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

char32_t lower_scalar(char32_t c) { return char32_t(u_tolower(UChar32(c))); }

char32_t upper_scalar(char32_t c) { return char32_t(u_toupper(UChar32(c))); }

std::string encode_scalar(char32_t c)
{
    uint8_t bytes[4];
    int32_t length = 0;
    UBool error = false;
    U8_APPEND(bytes, length, 4, UChar32(c), error);
    if (error)
        return "\uFFFD";
    return std::string(reinterpret_cast<char const*>(bytes), std::size_t(length));
}

std::size_t grapheme_floor(std::string_view text, std::size_t max_bytes)
{
    if (text.size() <= max_bytes)
        return text.size();
    // Whether a cluster ends at an offset depends on the text before it and
    // on the one character after it only.
    text = text.substr(0, max_bytes + 16);
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status))
            made.reset();
        return made;
    }();
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    std::size_t cut = 0;
    if (U_SUCCESS(status) && iterator) {
        iterator->setText(utext, status);
        if (U_SUCCESS(status)) {
            auto boundary = iterator->preceding(static_cast<int32_t>(max_bytes + 1));
            cut = boundary == icu::BreakIterator::DONE ? 0 : static_cast<std::size_t>(boundary);
        }
        // The iterator keeps its own clone of the text; point it away before closing ours.
        iterator->setText(icu::UnicodeString());
    } else {
        // Without ICU's rule data the best left is a code point boundary.
        cut = max_bytes;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80)
            --cut;
    }
    utext_close(utext);
    return cut;
}

} // namespace palavo::agent::detail
