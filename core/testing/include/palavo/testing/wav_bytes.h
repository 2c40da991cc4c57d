// WAV files written byte by byte for tests, so that a test can build the
// headers the product's writer never would (float samples, odd chunks).
//
//   write_file(path, wav_bytes(1, 16, 16000, 1, std::string(320, '\0'))); // 10 ms of 16-bit silence
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace palavo::testing {

inline void put_le32(std::string& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline void put_le16(std::string& out, std::uint16_t v)
{
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

// A RIFF WAVE of `data` behind a 16-byte "fmt " chunk (`format` 1 is integer
// PCM, 3 is float); `extra` chunks stand between "fmt " and "data", and the
// "data" chunk declares `data.size()` bytes.
inline std::string wav_bytes(std::uint16_t format, std::uint16_t bits, std::uint32_t rate, std::uint16_t channels,
    std::string_view data, std::string_view extra = {})
{
    auto const block = static_cast<std::uint16_t>(channels * (bits / 8));
    std::string out = "RIFF";
    put_le32(out, static_cast<std::uint32_t>(36 + extra.size() + data.size()));
    out += "WAVEfmt ";
    put_le32(out, 16);
    put_le16(out, format);
    put_le16(out, channels);
    put_le32(out, rate);
    put_le32(out, rate * block);
    put_le16(out, block);
    put_le16(out, bits);
    out += extra;
    out += "data";
    put_le32(out, static_cast<std::uint32_t>(data.size()));
    out += data;
    return out;
}

} // namespace palavo::testing
