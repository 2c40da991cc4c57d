/*
 * Builds the WAV bytes of an upload in memory and decides from the endpoint's host whether a
 * vocabulary label goes with it. pcm16_wav checks rate and size before it writes the header, and
 * checks each sample as it is encoded, so a bad sample discards the bytes built so far.
 */
#include <palavo/stt_endpoints/stt_request.h>

#include <palavo/base/text.h>
#include <palavo/stt_endpoints/url.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace palavo::stt {

namespace {

constexpr std::string_view openai_api_host = "api.openai.com";

void put_u16(std::string& out, std::uint16_t value)
{
    out += static_cast<char>(value & 0xff);
    out += static_cast<char>(value >> 8);
}

void put_u32(std::string& out, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out += static_cast<char>((value >> shift) & 0xff);
}

} // namespace

Result<std::string> pcm16_wav(std::span<float const> samples, std::uint32_t sample_rate)
{
    if (sample_rate == 0)
        return err(ErrorKind::invalid_argument, "WAV sample rate must be positive");
    // The RIFF size field holds 36 + data_bytes in 32 bits, so the data may take at most
    // 4294967295 - 36 bytes.
    constexpr std::uint64_t max_data = std::numeric_limits<std::uint32_t>::max() - 36;
    std::uint64_t data_bytes = static_cast<std::uint64_t>(samples.size()) * 2;
    if (data_bytes > max_data)
        return err(ErrorKind::too_large, "WAV input of {} samples is too large", samples.size());
    std::string out;
    out.reserve(44 + data_bytes);
    out += "RIFF";
    put_u32(out, static_cast<std::uint32_t>(36 + data_bytes));
    out += "WAVEfmt ";
    put_u32(out, 16);
    put_u16(out, 1); // PCM
    put_u16(out, 1); // mono
    put_u32(out, sample_rate);
    // Bytes per second; computed in 64 bits and capped, as a rate of 3000000000 doubled would
    // wrap.
    put_u32(out, static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t(sample_rate) * 2, std::numeric_limits<std::uint32_t>::max())));
    put_u16(out, 2);
    put_u16(out, 16);
    out += "data";
    put_u32(out, static_cast<std::uint32_t>(data_bytes));
    for (float sample : samples) {
        // Must come before the clamp, which lets NaN through and would turn infinity into full
        // scale.
        if (!std::isfinite(sample))
            return err(ErrorKind::invalid_argument, "WAV input holds a non-finite sample");
        auto scaled = static_cast<std::int16_t>(std::lround(std::clamp(sample, -1.0f, 1.0f) * 32767.0f));
        put_u16(out, static_cast<std::uint16_t>(scaled));
    }
    return out;
}

std::optional<std::string_view> stt_vocabulary(std::string_view endpoint)
{
    auto url = Url::parse(trim(endpoint));
    if (!url || !url->host)
        return std::nullopt;
    // The whole host is compared without regard to case, so a subdomain counts as another host.
    if (iequals_ascii(*url->host, openai_api_host))
        return std::nullopt;
    return "programming";
}

std::optional<SttFormPart> stt_vocabulary_form_part(std::string_view endpoint)
{
    auto label = stt_vocabulary(endpoint);
    if (!label)
        return std::nullopt;
    return SttFormPart { "vocabulary", std::string(*label) };
}

} // namespace palavo::stt
