/*
 * Builds the detector configuration from environment variables, falling back to the built-in value
 * when one is absent or malformed.
 */
#include <palavo/vad/vad_config.h>

#include <palavo/base/env.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace palavo::vad {

namespace {

// NaN is tested first because std::max would return it unchanged.
float non_negative(float value) { return std::isnan(value) ? 0.0f : std::max(value, 0.0f); }

} // namespace

float env_f32(char const* name, float fallback)
{
    auto raw = env_utf8(name);
    if (!raw)
        return fallback;
    std::string_view text(*raw);
    constexpr std::string_view space = " \t\n\r\f\v";
    auto const begin = text.find_first_not_of(space);
    if (begin == std::string_view::npos)
        return fallback;
    text = text.substr(begin, text.find_last_not_of(space) - begin + 1);
    // std::from_chars rejects a leading plus, so "+0.5" is parsed as "0.5". "+-1" keeps its plus
    // and therefore yields the fallback.
    if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+')
        text.remove_prefix(1);
    float value = 0.0f;
    auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be a number: "0.5s" stops before the end and gives the fallback.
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
