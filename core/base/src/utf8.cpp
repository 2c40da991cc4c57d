#include <palavo/base/utf8.h>

namespace palavo {

bool is_valid_utf8(std::string_view bytes)
{
    auto const* p = reinterpret_cast<unsigned char const*>(bytes.data());
    auto const* end = p + bytes.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int length;
        unsigned min;
        unsigned code;
        if ((c & 0xe0) == 0xc0) {
            length = 2, min = 0x80, code = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            length = 3, min = 0x800, code = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            length = 4, min = 0x10000, code = c & 0x07;
        } else {
            return false;
        }
        if (end - p < length)
            return false;
        for (int i = 1; i < length; ++i) {
            if ((p[i] & 0xc0) != 0x80)
                return false;
            code = (code << 6) | (p[i] & 0x3f);
        }
        if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
            return false;
        p += length;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes)
{
    if (is_valid_utf8(bytes))
        return std::string(bytes);
    constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    auto const* p = reinterpret_cast<unsigned char const*>(bytes.data());
    std::size_t const size = bytes.size();
    std::size_t i = 0;
    while (i < size) {
        unsigned char lead = p[i];
        if (lead < 0x80) {
            out.push_back(char(lead));
            ++i;
            continue;
        }
        // How many continuation bytes the lead needs and the range of the
        // first one, which rules out overlongs, surrogates and code points past U+10FFFF.
        std::size_t needed = 0;
        unsigned char lower = 0x80;
        unsigned char upper = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            needed = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            needed = 2;
            lower = lead == 0xE0 ? 0xA0 : 0x80;
            upper = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            needed = 3;
            lower = lead == 0xF0 ? 0x90 : 0x80;
            upper = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            out.append(replacement);
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        std::size_t seen = 0;
        while (seen < needed && end < size && p[end] >= lower && p[end] <= upper) {
            lower = 0x80;
            upper = 0xBF;
            ++seen;
            ++end;
        }
        if (seen == needed)
            out.append(bytes.substr(i, end - i));
        else
            out.append(replacement);
        i = end;
    }
    return out;
}

} // namespace palavo
