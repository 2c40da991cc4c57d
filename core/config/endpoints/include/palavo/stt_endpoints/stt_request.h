// The vocabulary hint a cloud transcription request carries to endpoints that
// take one (the WAV it uploads is audio::pcm16_wav).
//
//   if (auto part = stt_vocabulary_form_part(endpoint)) form.push_back(*part);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <palavo/base/error.h>

namespace palavo::stt {

// "programming" for an endpoint that parses and has a host other than the
// OpenAI API host; none otherwise.
std::optional<std::string_view> stt_vocabulary(std::string_view endpoint);

// The multipart text part "vocabulary" carrying that label, when the endpoint takes one.
struct SttFormPart {
    std::string name;
    std::string value;
    bool operator==(SttFormPart const&) const = default;
};
std::optional<SttFormPart> stt_vocabulary_form_part(std::string_view endpoint);

} // namespace palavo::stt
