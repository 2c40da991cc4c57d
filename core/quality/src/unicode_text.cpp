/*
 * Walks UTF-8 one code point at a time and builds counting, lower-casing, word splitting and edit
 * distance on that walk. Decoding goes through next_code_point, which moves a byte offset forward,
 * so the loops here share one idea of where a character ends. Encoding goes back through
 * append_utf8. Classification and non-ASCII case mapping are left to ICU, and no state is kept
 * between calls.
 */
#include "unicode_text.h"

#include <algorithm>
#include <cstdint>
#include <span>

#include <palavo/base/utf8.h>
#include <palavo/quality/accuracy_metrics.h>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace palavo::quality::text {

namespace {

// Decodes the code point at `offset` and advances it; ill-formed input gives U+FFFD.
char32_t next_code_point(std::string_view utf8, std::size_t& offset)
{
    // The offset must be below the size of the text; the calling loops test that before each call.
    auto const step = utf8_step(utf8, offset);
    offset = step.next;
    return step.code;
}

// Lower-cases a single code point through UTF-16, because u_strToLower works on UTF-16 strings.
// Seeing one character at a time is what keeps the mapping free of context.
void append_lower(std::string& out, char32_t code_point)
{
    // A code point above U+FFFF takes two UTF-16 units, so two is the most that is written here.
    UChar source[2];
    std::int32_t source_length = 0;
    U16_APPEND_UNSAFE(source, source_length, static_cast<UChar32>(code_point));
    UChar lowered[8];
    UErrorCode status = U_ZERO_ERROR;
    auto length = u_strToLower(lowered, 8, source, source_length, "", &status);
    // On an ICU failure the character is kept in its original case, so no text is lost.
    if (U_FAILURE(status)) {
        append_utf8(out, code_point);
        return;
    }
    // The result may hold several code points: U+0130 gives U+0069 and U+0307, so the loop runs
    // twice.
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        U16_NEXT(lowered, i, length, c);
        append_utf8(out, static_cast<char32_t>(c));
    }
}

} // namespace

std::u32string code_points(std::string_view utf8)
{
    std::u32string out;
    // A code point takes at least one byte, so the byte count is an upper bound and the string
    // never regrows.
    out.reserve(utf8.size());
    for (std::size_t offset = 0; offset < utf8.size();)
        out.push_back(next_code_point(utf8, offset));
    return out;
}

void append_utf8(std::string& out, char32_t code_point)
{
    std::uint8_t buffer[4];
    std::int32_t length = 0;
    UBool error = false;
    U8_APPEND(buffer, length, 4, static_cast<UChar32>(code_point), error);
    // Surrogates and values above U+10FFFF have no UTF-8 form; they are written as the three bytes
    // of U+FFFD.
    if (error) {
        out += "\xEF\xBF\xBD";
        return;
    }
    out.append(reinterpret_cast<char const*>(buffer), static_cast<std::size_t>(length));
}

std::size_t char_count(std::string_view utf8)
{
    // Gives the same number as code_points(utf8).size() without building the string: "aż" is three
    // bytes and counts 2.
    std::size_t count = 0;
    for (std::size_t offset = 0; offset < utf8.size(); ++count)
        next_code_point(utf8, offset);
    return count;
}

std::string lower(std::string_view utf8)
{
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t offset = 0; offset < utf8.size();) {
        // Without the unsigned cast, a platform with signed char would see bytes from 0x80 up as
        // negative and treat them as ASCII.
        auto byte = static_cast<unsigned char>(utf8[offset]);
        if (byte < 0x80) {
            out.push_back(byte >= 'A' && byte <= 'Z' ? char(byte + ('a' - 'A')) : char(byte));
            ++offset;
            continue;
        }
        append_lower(out, next_code_point(utf8, offset));
    }
    return out;
}

bool is_alphabetic(char32_t code_point)
{
    return u_hasBinaryProperty(static_cast<UChar32>(code_point), UCHAR_ALPHABETIC);
}

bool is_numeric(char32_t code_point)
{
    auto type = u_charType(static_cast<UChar32>(code_point));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t code_point)
{
    return is_alphabetic(code_point) || is_numeric(code_point);
}

bool is_white_space(char32_t code_point)
{
    return u_isUWhiteSpace(static_cast<UChar32>(code_point));
}

// The returned views point into the caller's text, which must outlive them. Blank or empty input
// gives no words.
std::vector<std::string_view> split_white_space(std::string_view utf8)
{
    std::vector<std::string_view> words;
    // npos means that no word is open, so a run of several spaces closes a word once and adds no
    // empty pieces.
    std::size_t word_start = std::string_view::npos;
    for (std::size_t offset = 0; offset < utf8.size();) {
        // Decoding moves the offset past the character, so its start is saved first; a word ends
        // there, before the white space.
        auto start = offset;
        auto code_point = next_code_point(utf8, offset);
        if (is_white_space(code_point)) {
            if (word_start != std::string_view::npos)
                words.push_back(utf8.substr(word_start, start - word_start));
            word_start = std::string_view::npos;
        } else if (word_start == std::string_view::npos) {
            word_start = start;
        }
    }
    // Text that does not end in white space leaves its last word open.
    if (word_start != std::string_view::npos)
        words.push_back(utf8.substr(word_start));
    return words;
}

std::string join(std::vector<std::string_view> const& words, std::string_view separator)
{
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0)
            out += separator;
        out += words[i];
    }
    return out;
}

// With one side empty, the distance is the number of characters to insert or delete. The distance
// is symmetric, so swapping the two local views leaves the result unchanged.
std::size_t levenshtein(std::u32string_view a, std::u32string_view b)
{
    if (a.empty())
        return b.size();
    if (b.empty())
        return a.size();
    // The rows run over the shorter side.
    if (a.size() < b.size())
        std::swap(a, b);
    return metrics::edit_distance<char32_t>(std::span(a), std::span(b));
}

} // namespace palavo::quality::text
