// Pieces of a cloud transcription request: the 16-bit WAV an upload carries
// and the vocabulary hint of endpoints that take one.
//
//   auto wav = TRY(pcm16_wav(samples, 16000));
//   if (auto part = stt_vocabulary_form_part(endpoint)) form.push_back(*part);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <palavo/base/error.h>

namespace palavo::stt {

// RIFF/WAVE bytes: a 44-byte header, then 16-bit little-endian PCM, mono.
// Samples are clamped to [-1, 1], scaled by 32767 and rounded half away from
// zero; a non-finite sample, a zero rate or more samples than a
// WAV can hold is refused.
Result<std::string> pcm16_wav(std::span<float const> samples, std::uint32_t sample_rate);

// "programming" for an endpoint that parses and whose host is not the OpenAI
// API host; none otherwise.
std::optional<std::string_view> stt_vocabulary(std::string_view endpoint);

// The multipart text part "vocabulary" carrying that label, when the endpoint takes one.
struct SttFormPart {
    std::string name;
    std::string value;
    bool operator==(SttFormPart const&) const = default;
};
std::optional<SttFormPart> stt_vocabulary_form_part(std::string_view endpoint);

} // namespace palavo::stt
