#include <palavo/vad/vad_config.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace palavo::vad {

namespace {

bool is_utf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        auto const lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t code = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            code = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            code = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            code = lead & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            auto const next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3F);
        }
        char32_t const minimum[] = { 0, 0, 0x80, 0x800, 0x10000 };
        if (code < minimum[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

float non_negative(float value) { return std::isnan(value) ? 0.0f : std::max(value, 0.0f); }

} // namespace

float env_f32(char const* name, float fallback)
{
    char const* raw = std::getenv(name);
    if (raw == nullptr)
        return fallback;
    std::string_view text(raw);
    if (!is_utf8(text))
        return fallback;
    constexpr std::string_view space = " \t\n\r\f\v";
    auto const begin = text.find_first_not_of(space);
    if (begin == std::string_view::npos)
        return fallback;
    text = text.substr(begin, text.find_last_not_of(space) - begin + 1);
    if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+')
        text.remove_prefix(1);
    float value = 0.0f;
    auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc {} || end != text.data() + text.size())
        return fallback;
    return value;
}

VadConfig VadConfig::defaults()
{
    VadConfig config;
    config.utterance_gap_sec = non_negative(env_f32("PALAVO_UTTERANCE_GAP_SEC", 0.5f));
    config.tail_silence_sec = non_negative(env_f32("PALAVO_TAIL_SILENCE_SEC", 2.0f));
    return config;
}

} // namespace palavo::vad
