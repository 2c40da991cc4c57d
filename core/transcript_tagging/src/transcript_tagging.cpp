#include <palavo/transcript_tagging/transcript_tagging.h>

#include <palavo/base/text.h>

namespace palavo::transcript_tagging {

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to)
{
    std::size_t position = 0;
    while ((position = text.find(from, position)) != std::string::npos) {
        text.replace(position, from.size(), to);
        position += to.size();
    }
}

} // namespace

std::string_view confidence_label(std::optional<float> mean_logprob)
{
    if (!mean_logprob)
        return "unknown";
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
        if (!joined.empty())
            joined += ',';
        joined += flag;
    }
    std::string result(template_text);
    replace_all(result, "{mode}", mode);
    replace_all(result, "{lang}", lang);
    replace_all(result, "{conf}", confidence_label(mean_logprob));
    replace_all(result, "{flags}", joined);
    if (result.find("{text}") != std::string::npos) {
        replace_all(result, "{text}", text);
        return result;
    }
    if (!result.empty() && result.back() != '\n')
        result += '\n';
    result += text;
    return result;
}

} // namespace palavo::transcript_tagging
