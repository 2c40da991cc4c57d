#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace palavo {

// Whether the bytes are well-formed UTF-8 (no overlongs, surrogates or code points past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);
// The length of the longest well-formed prefix: where the first ill-formed
// (or truncated) sequence starts, or the whole length.
std::size_t valid_utf8_prefix(std::string_view bytes);

// The bytes as well-formed UTF-8: each maximal ill-formed subsequence becomes
// one U+FFFD, the rule of the Unicode standard and of WHATWG's decoder. A lone
// continuation byte is a subsequence of its own (three 0x80 bytes read as three
// U+FFFD), a truncated sequence is one ("\xE2\x82" then "a" reads U+FFFD "a"),
// and the byte that broke a sequence is read again as a new start.
std::string utf8_lossy(std::string_view bytes);

// The length of the well-formed sequence that starts at `at` (below the
// text's size), its code point in `code`; 0 when the bytes there are
// ill-formed or cut short (overlongs, surrogates and code points past
// U+10FFFF included), and `code` is then left unset.
std::size_t decode_utf8(std::string_view text, std::size_t at, char32_t& code);

// One step of a walk over text that may be ill-formed: the code point at `at`
// (below the text's size) and where the next one starts. An ill-formed
// sequence (a lead byte with the well-formed start of its sequence, or a
// stray byte) is one step that reads U+FFFD, with `well_formed` false.
struct Utf8Step {
    char32_t code;
    std::size_t next;
    bool well_formed;
};
Utf8Step utf8_step(std::string_view text, std::size_t at);
// The same step backwards from `at` (above 0): the code point that ends there,
// and in `next` where it starts.
Utf8Step utf8_step_back(std::string_view text, std::size_t at);

// The length of the sequence a lead byte of well-formed text starts (1 to 4),
// for stepping over text already known to be well-formed.
constexpr std::size_t utf8_sequence_length(unsigned char lead)
{
    return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}

// Appends the UTF-8 form of a code point (the caller passes a scalar value:
// at most U+10FFFF, no surrogate).
void append_utf8(std::string& out, char32_t code);

} // namespace palavo
