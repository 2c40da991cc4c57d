/*
 * Finds white space and scalar boundaries in UTF-8 text from the raw bytes, without decoding or
 * validating it. The trimming and collapsing functions step through the text with
 * whitespace_length_at, while the cutting functions rely on continuation bytes having the form
 * 10xxxxxx. Nothing here keeps state, and the string_view results point into the caller's text,
 * which must outlive them.
 */
#include "text_scan.h"

namespace palavo::agent::detail {

namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xc0) == 0x80; }

} // namespace

// `at` must be less than text.size(), because the first byte is read before any length check.
std::size_t whitespace_length_at(std::string_view text, std::size_t at)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char c = byte(at);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d))
        return 1;
    std::size_t left = text.size() - at;
    if (c == 0xc2 && left >= 2)
        return byte(at + 1) == 0x85 || byte(at + 1) == 0xa0 ? 2 : 0; // U+0085, U+00A0
    // The remaining candidates are three bytes long, so this check must come before c1 and c2 are
    // read.
    if (left < 3)
        return 0;
    unsigned char c1 = byte(at + 1);
    unsigned char c2 = byte(at + 2);
    if (c == 0xe1)
        return c1 == 0x9a && c2 == 0x80 ? 3 : 0; // U+1680
    if (c == 0xe2 && c1 == 0x80)                 // U+2000..U+200A, U+2028, U+2029, U+202F
        return (c2 >= 0x80 && c2 <= 0x8a) || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf ? 3 : 0;
    if (c == 0xe2 && c1 == 0x81)
        return c2 == 0x9f ? 3 : 0; // U+205F
    if (c == 0xe3)
        return c1 == 0x80 && c2 == 0x80 ? 3 : 0; // U+3000
    return 0;
}

std::string_view trim_start_whitespace(std::string_view text)
{
    std::size_t at = 0;
    while (at < text.size()) {
        auto length = whitespace_length_at(text, at);
        if (length == 0)
            break;
        at += length;
    }
    return text.substr(at);
}

std::string collapse_whitespace(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    bool pending_space = false;
    while (at < text.size()) {
        if (auto length = whitespace_length_at(text, at); length > 0) {
            // The space is only noted here and written before the next other character, so
            // trailing white space leaves nothing. While `out` is empty nothing is noted, which
            // drops leading white space: "  a  b " gives "a b".
            pending_space = !out.empty();
            at += length;
            continue;
        }
        if (pending_space) {
            out += ' ';
            pending_space = false;
        }
        out += text[at++];
    }
    return out;
}

std::string_view trim_whitespace(std::string_view text)
{
    text = trim_start_whitespace(text);
    // Scan forward so that multi-byte white space at the end is recognised;
    // `end` is the end of the last character that is not white space.
    std::size_t end = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        auto length = whitespace_length_at(text, at);
        if (length > 0) {
            at += length;
            continue;
        }
        ++at;
        while (at < text.size() && is_continuation(static_cast<unsigned char>(text[at])))
            ++at;
        end = at;
    }
    return text.substr(0, end);
}

ScalarCut cut_scalars(std::string_view text, std::size_t count)
{
    ScalarCut cut;
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_continuation(static_cast<unsigned char>(text[i])))
            continue;
        if (seen == count) {
            // `rest` still being 0 marks the first scalar value past the cut. For "żółw" with
            // count 2, i is 4 here, and the loop ends with bytes 4 and rest 2.
            if (cut.rest == 0)
                cut.bytes = i;
            ++cut.rest;
        } else {
            ++seen;
        }
    }
    if (cut.rest == 0)
        cut.bytes = text.size();
    return cut;
}

std::size_t char_boundary_at_or_before(std::string_view text, std::size_t limit)
{
    // Returning early keeps text[limit] in range below. In "aż", three bytes long, limit 2 falls
    // inside the ż and moves back to 1.
    if (limit >= text.size())
        return text.size();
    while (limit > 0 && is_continuation(static_cast<unsigned char>(text[limit])))
        --limit;
    return limit;
}

} // namespace palavo::agent::detail
