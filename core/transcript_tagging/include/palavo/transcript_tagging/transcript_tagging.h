// The optional quality tag wrapped around a delivered transcript.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace palavo::transcript_tagging {

// "high" at mean log-probability >= -0.45, "low" at <= -1.2, else "medium";
// "unknown" without one.
std::string_view confidence_label(std::optional<float> mean_logprob);

// Fills "{mode}", "{lang}", "{conf}" and "{flags}" (the flags' text forms joined
// by ","), then puts the text at "{text}" or, without that placeholder, after
// the filled template on a new line. A blank text gives "".
std::string wrap_transcript_with_quality(std::string_view text, std::string_view template_text, std::string_view mode,
    std::string_view lang, std::optional<float> mean_logprob, std::span<std::string const> flags);

} // namespace palavo::transcript_tagging
