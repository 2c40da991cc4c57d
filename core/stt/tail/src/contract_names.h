// The names of the tail contracts' tokens, in the order of their values: the
// names `as_str` gives and the only ones the JSON reader takes.
#pragma once

#include <string_view>

namespace palavo::stt::contract_names {

inline constexpr std::string_view segment_grains[] { "phrase", "word" };
inline constexpr std::string_view evidence_sources[] { "apple_speech", "whisper", "apple_dictation" };
inline constexpr std::string_view stabilities[] { "final" };
inline constexpr std::string_view timing_qualities[] { "exact_sample_range", "compacted_speech_relative", "synthetic" };

} // namespace palavo::stt::contract_names
