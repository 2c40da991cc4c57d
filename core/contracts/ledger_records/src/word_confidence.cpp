/*
 * Decides whether a word's confidence is low enough to count as uncertain, using one threshold per
 * confidence source. The thresholds come from environment variables, parsed strictly, and
 * word_confidence_thresholds reads them once per process, so later changes to the environment have
 * no effect there. Text that does not parse is treated like an unset variable.
 */
#include <palavo/acoustic_ledger/word_confidence.h>

#include <charconv>
#include <cmath>

#include <palavo/base/env.h>
#include <palavo/base/utf8.h>

namespace palavo::ledger {

// A milli_value of -734 becomes -0.734, which is not below the default log-probability threshold
// of -1.0. Apple confidence has no default threshold, so without a configured one such words are
// not uncertain.
bool WordConfidence::is_uncertain(WordConfidenceThresholds const& thresholds) const
{
    float const value = float(milli_value) / 1000.0f;
    switch (source) {
    case WordConfidenceSource::WhisperTokenLogprob: return value < thresholds.whisper_logprob;
    case WordConfidenceSource::AppleSegmentConfidence: return thresholds.apple_confidence && value < *thresholds.apple_confidence;
    case WordConfidenceSource::VendorWordProbability: return value < thresholds.vendor_probability;
    }
    return false;
}

std::optional<float> parse_threshold(std::string_view text)
{
    // A leading '+' is valid decimal syntax that from_chars does not take.
    if (text.starts_with('+') && text.size() > 1 && text[1] != '-' && text[1] != '+')
        text.remove_prefix(1);
    float value = 0;
    auto const* end = text.data() + text.size();
    auto [stop, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
    // from_chars stops at the first character it cannot use, so "0.5x" is caught by comparing stop
    // with end. It also accepts "inf" and "nan", which isfinite turns away.
    if (text.empty() || ec != std::errc {} || stop != end || !std::isfinite(value))
        return std::nullopt;
    return value;
}

WordConfidenceThresholds thresholds_from_env(std::function<std::optional<std::string>(std::string_view)> const& lookup)
{
    auto read = [&](std::string_view name) -> std::optional<float> {
        auto text = lookup(name);
        if (!text || !is_valid_utf8(*text))
            return std::nullopt;
        return parse_threshold(*text);
    };
    WordConfidenceThresholds thresholds;
    thresholds.apple_confidence = read("PALAVO_WORD_CONFIDENCE_APPLE_CONFIDENCE");
    thresholds.whisper_logprob = read("PALAVO_WORD_CONFIDENCE_WHISPER_LOGPROB").value_or(-1.0f);
    thresholds.vendor_probability = read("PALAVO_WORD_CONFIDENCE_VENDOR_PROBABILITY").value_or(0.5f);
    return thresholds;
}

WordConfidenceThresholds word_confidence_thresholds()
{
    // A function-local static: concurrent first callers see one initialisation.
    static WordConfidenceThresholds const thresholds = thresholds_from_env(env_utf8);
    return thresholds;
}

} // namespace palavo::ledger
