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
    auto c = std::uint8_t(text[i]);
    std::size_t extra;
    if (c < 0x80) {
        cp = c;
        return 1;
    } else if ((c & 0xe0) == 0xc0) {
        extra = 1;
        cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
        extra = 2;
        cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
        extra = 3;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + extra >= text.size())
        return 0;
    for (std::size_t k = 1; k <= extra; ++k) {
        auto cc = std::uint8_t(text[i + k]);
        if ((cc & 0xc0) != 0x80)
            return 0;
        cp = (cp << 6) | (cc & 0x3f);
    }
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10ffff
        || (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return extra + 1;
}

inline void append(std::string& out, std::uint32_t cp) { append_utf8(out, char32_t(cp)); }

} // namespace palavo::whisper::utf8
