// UTF-8 helpers shared by the tokenizer and the bundle checks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <palavo/base/utf8.h>

namespace palavo::whisper::utf8 {

// Decodes one code point at `i`; returns its length, or 0 when the bytes there
// are not valid UTF-8 (overlong forms and surrogates included).
inline std::size_t decode(std::string_view text, std::size_t i, std::uint32_t& cp)
{
    char32_t code;
    auto const length = decode_utf8(text, i, code);
    if (length > 0)
        cp = code;
    return length;
}

inline void append(std::string& out, std::uint32_t cp) { append_utf8(out, char32_t(cp)); }

} // namespace palavo::whisper::utf8
