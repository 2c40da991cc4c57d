/*
 * Checks, decodes, encodes and repairs UTF-8. The strict path finds how far a text is well formed
 * by decoding one sequence at a time and skipping ASCII in blocks. The lossy path copies valid
 * text unchanged, and otherwise runs it through a decoder that keeps an unfinished sequence
 * between calls, so input may be cut anywhere as long as finish comes last. The two step functions
 * use ICU to move one character forwards or back.
 */
#include <palavo/base/utf8.h>
#include <palavo/base/utf8_decoder.h>

#include <cstdint>
#include <cstring>

#include <unicode/utf8.h>

namespace palavo {

std::size_t valid_utf8_prefix(std::string_view bytes)
{
    auto const* begin = reinterpret_cast<unsigned char const*>(bytes.data());
    auto const* p = begin;
    auto const* end = p + bytes.size();
    while (p < end) {
        // Eight ASCII bytes at a time: most text is mostly ASCII.
        std::uint64_t word;
        // The high bit of each byte marks non-ASCII, so one mask tests all eight in either byte
        // order. memcpy allows the load at an unaligned address.
        while (end - p >= 8 && (std::memcpy(&word, p, 8), (word & 0x8080808080808080ULL) == 0))
            p += 8;
        if (p == end)
            break;
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        char32_t code;
        auto const length = decode_utf8(bytes, std::size_t(p - begin), code);
        // p still stands at the start of the bad sequence, so "ab" followed by a truncated E2 82
        // gives 2.
        if (length == 0)
            return std::size_t(p - begin);
        p += length;
    }
    return bytes.size();
}

// Returns the sequence's length, or 0 if it is ill formed or cut short, in which case code is left
// untouched. The caller must pass an offset inside the text.
std::size_t decode_utf8(std::string_view text, std::size_t at, char32_t& code)
{
    auto const lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    std::size_t length;
    char32_t min;
    char32_t value;
    if ((lead & 0xe0) == 0xc0) {
        length = 2, min = 0x80, value = lead & 0x1f;
    } else if ((lead & 0xf0) == 0xe0) {
        length = 3, min = 0x800, value = lead & 0x0f;
    } else if ((lead & 0xf8) == 0xf0) {
        length = 4, min = 0x10000, value = lead & 0x07;
    } else {
        return 0;
    }
    // Subtracting keeps the comparison from overflowing, as at is below the size.
    if (text.size() - at < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        auto const next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xc0) != 0x80)
            return 0;
        value = (value << 6) | (next & 0x3f);
    }
    // min is the smallest value that needs this length, which rules out overlong forms: C0 AF
    // decodes to 0x2F, below 0x80.
    if (value < min || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
        return 0;
    code = value;
    return length;
}

Utf8Step utf8_step(std::string_view text, std::size_t at)
{
    // ICU indexes with 32 bits; a sequence spans at most four bytes, so the
    // step reads a window of four at `at` whatever the text's size.
    auto const window = text.substr(at, 4);
    std::int32_t i = 0;
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<std::uint8_t const*>(window.data()), i, static_cast<std::int32_t>(window.size()), c);
    // U8_NEXT reports an ill-formed sequence as a negative value, yet moves i past it, so a loop
    // over steps goes on. It reads its first byte unchecked, so at must be below the size.
    bool const well_formed = c >= 0;
    return { well_formed ? char32_t(c) : U'\uFFFD', at + std::size_t(i), well_formed };
}

Utf8Step utf8_step_back(std::string_view text, std::size_t at)
{
    // Looks at no more than the four bytes before at, which must be above 0. The offset returned
    // is where the character before at starts.
    std::size_t const start = at < 4 ? 0 : at - 4;
    auto const window = text.substr(start, at - start);
    auto i = static_cast<std::int32_t>(window.size());
    UChar32 c = 0;
    U8_PREV(reinterpret_cast<std::uint8_t const*>(window.data()), 0, i, c);
    bool const well_formed = c >= 0;
    return { well_formed ? char32_t(c) : U'\uFFFD', start + std::size_t(i), well_formed };
}

bool is_valid_utf8(std::string_view bytes) { return valid_utf8_prefix(bytes) == bytes.size(); }

// The lead byte carries the length and the top bits, and each later byte six more: U+00E9 becomes
// C3 A9.
void append_utf8(std::string& out, char32_t code)
{
    if (code < 0x80) {
        out.push_back(char(code));
    } else if (code < 0x800) {
        out.push_back(char(0xC0 | (code >> 6)));
        out.push_back(char(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(char(0xE0 | (code >> 12)));
        out.push_back(char(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(char(0x80 | (code & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (code >> 18)));
        out.push_back(char(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(char(0x80 | (code & 0x3F)));
    }
}

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

} // namespace

std::string utf8_lossy(std::string_view bytes)
{
    if (is_valid_utf8(bytes))
        return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    Utf8LossyDecoder decoder;
    decoder.feed(bytes, out);
    decoder.finish(out);
    return out;
}

void Utf8LossyDecoder::feed(std::string_view bytes, std::string& out)
{
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (m_need == 0) {
            // Copy the run of ASCII in one go; it is most of any text.
            std::size_t run = i;
            // Only entered with no sequence pending, since an ASCII byte would otherwise have to
            // break that sequence off first.
            while (run < bytes.size() && static_cast<unsigned char>(bytes[run]) < 0x80)
                ++run;
            out.append(bytes.data() + i, run - i);
            i = run;
            if (i == bytes.size())
                break;
        }
        feed_byte(static_cast<unsigned char>(bytes[i]), out);
        ++i;
    }
}

void Utf8LossyDecoder::finish(std::string& out)
{
    // Input that ends inside a sequence yields one replacement for the whole prefix. The reset
    // lets the decoder start on another text.
    if (m_have > 0)
        out.append(replacement);
    m_have = m_need = 0;
}

void Utf8LossyDecoder::feed_byte(unsigned char c, std::string& out)
{
    if (m_need > 0) {
        if (c >= m_low && c <= m_high) {
            m_pending[m_have++] = char(c);
            // Only the first continuation byte has a narrowed range; later ones take the full 80
            // to BF.
            m_low = 0x80;
            m_high = 0xBF;
            if (--m_need == 0) {
                out.append(m_pending, std::size_t(m_have));
                m_have = 0;
            }
            return;
        }
        // The sequence broke off: its prefix is one replacement, and this byte starts afresh.
        out.append(replacement);
        m_have = m_need = 0;
    }
    if (c < 0x80) {
        out.push_back(char(c));
        return;
    }
    // How many continuation bytes the lead needs and the range of the first
    // one, which rules out overlongs, surrogates and code points past U+10FFFF.
    m_low = 0x80;
    m_high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        m_need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        m_need = 2;
        if (c == 0xE0)
            m_low = 0xA0;
        else if (c == 0xED)
            m_high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        m_need = 3;
        if (c == 0xF0)
            m_low = 0x90;
        else if (c == 0xF4)
            m_high = 0x8F;
    } else {
        // Lone continuation bytes, C0, C1 and F5 to FF can't start a sequence, so each becomes a
        // replacement of its own.
        out.append(replacement);
        return;
    }
    m_pending[0] = char(c);
    m_have = 1;
}

} // namespace palavo
