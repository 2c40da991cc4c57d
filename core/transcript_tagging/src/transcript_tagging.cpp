/*
 * Builds the tagged transcript by successive replacements in a copy of the template, asking the
 * labelling function for the confidence word on the way. The transcript goes in last, so a
 * "{mode}" spoken in it stays as written.
 */
#include <palavo/transcript_tagging/transcript_tagging.h>

#include <palavo/base/text.h>

namespace palavo::transcript_tagging {

std::string_view confidence_label(std::optional<float> mean_logprob)
{
    if (!mean_logprob)
        return "unknown";
    // NaN fails both comparisons and so ends as "medium".
    if (*mean_logprob >= -0.45f)
        return "high";
    if (*mean_logprob <= -1.2f)
        return "low";
    return "medium";
}

std::string wrap_transcript_with_quality(std::string_view text, std::string_view template_text, std::string_view mode,
    std::string_view lang, std::optional<float> mean_logprob, std::span<std::string const> flags)
{
    if (is_blank(text))
        return {};
    std::string joined;
    for (auto const& flag : flags) {
        // An empty flag at the front leaves nothing to separate, so it adds no comma.
        if (!joined.empty())
            joined += ',';
        joined += flag;
    }
    std::string result(template_text);
    result = replace_all(std::move(result), "{mode}", mode);
    result = replace_all(std::move(result), "{lang}", lang);
    result = replace_all(std::move(result), "{conf}", confidence_label(mean_logprob));
    result = replace_all(std::move(result), "{flags}", joined);
    if (result.find("{text}") != std::string::npos) {
        result = replace_all(std::move(result), "{text}", text);
        return result;
    }
    // An empty filled template gets no newline, and the text comes back alone.
    if (!result.empty() && result.back() != '\n')
        result += '\n';
    result += text;
    return result;
}

} // namespace palavo::transcript_tagging
