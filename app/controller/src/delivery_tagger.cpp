/*
 * Collects recognition facts while a take runs and uses them to tag the finished text at delivery.
 * begin resets the facts, on_event folds in the final segments, and render cleans the text, sets
 * its quotes and wraps it with a snapshot of the facts. One mutex guards them, so events and
 * rendering may run on different threads.
 */
#include <palavo/controller/delivery_tagger.h>

#include <palavo/base/text.h>
#include <palavo/controller/context_bucket.h>
#include <palavo/transcript_tagging/transcript_tagging.h>
#include <palavo/util/quotes.h>

#include <algorithm>

namespace palavo::controller {

void TranscriptDeliveryTagger::begin(std::optional<std::string> mode_label, std::optional<std::string> language)
{
    std::lock_guard lock(m_mutex);
    m_facts = Facts {};
    m_facts.mode_label = std::move(mode_label);
    m_facts.language = std::move(language);
}

void TranscriptDeliveryTagger::on_event(pipeline::EngineEvent const& event)
{
    auto const* final = event.get_if<pipeline::events::UtteranceFinal>();
    if (!final)
        return;
    std::lock_guard lock(m_mutex);
    ++m_facts.segments;
    // One segment's value says something of the take; an average over
    // several would pretend to more than was measured.
    m_facts.mean_logprob = m_facts.segments == 1 ? std::optional<float>(final->avg_logprob) : std::nullopt;
    m_facts.speech_share = final->vad_speech_pct;
    // Flags gather over all segments without duplicates, in order of first appearance, whereas
    // speech_share keeps the last segment's value.
    for (auto flag : final->confidence_flags)
        if (std::ranges::find(m_facts.flags, flag) == m_facts.flags.end())
            m_facts.flags.push_back(flag);
}

TranscriptDeliveryTagger::Facts TranscriptDeliveryTagger::facts() const
{
    std::lock_guard lock(m_mutex);
    return m_facts;
}

std::string TranscriptDeliveryTagger::render(std::string_view text, config::Config const& config, std::optional<std::string_view> label) const
{
    // Agent text is only trimmed: no marker stripping, quote conversion or tagging.
    if (label == "agent")
        return std::string(trim(text));
    auto stripped = strip_markers_for_delivery(text);
    auto const code = config::as_str(config.whisper_language);
    auto style = util::quote_style_for_language(code);
    if (style == util::QuoteStyle::Auto)
        style = util::guess_quote_style(stripped);
    auto converted = std::string(trim(util::typographic_quotes(stripped, style == util::QuoteStyle::English)));
    // Blank text leaves here, so no wrapper is put around nothing.
    if (converted.empty() || !config.transcript_tagging_enabled)
        return converted;
    // facts() copies under the lock, so the wrapping below runs without it.
    auto facts = this->facts();
    // An explicit label beats the mode given to begin.
    std::string mode = label ? std::string(*label) : facts.mode_label.value_or("unknown");
    std::string language = facts.language.value_or(std::string(code));
    std::vector<std::string> flags;
    for (auto flag : facts.flags)
        flags.emplace_back(pipeline::as_str(flag));
    return transcript_tagging::wrap_transcript_with_quality(converted, config.transcript_tag_template, mode, language, facts.mean_logprob, flags);
}

} // namespace palavo::controller
