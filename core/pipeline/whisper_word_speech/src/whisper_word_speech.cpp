/*
 * Judges each Whisper word from measurements taken elsewhere and returns one decision per word,
 * keeping no state between calls. Silero's answer comes first, and voiced energy counts only where
 * Silero has none. A word that passes is then compared with the word before it, and a repeat must
 * have its own voiced segment and last long enough for its syllables. The text helpers serve that
 * repeat check, while the valley test works on sample ranges alone.
 */
#include <palavo/whisper_word_speech/whisper_word_speech.h>

#include <algorithm>
#include <limits>


#include <palavo/acoustic_ledger/label_text.h>
#include <palavo/base/unicode.h>
#include <palavo/base/utf8.h>

namespace palavo::whisper_word_speech {

using ledger::RefuseReasonCode;

std::string debug_string(SileroSpeechDistance const& distance)
{
    switch (distance.kind) {
    case SileroSpeechDistance::Kind::Unmeasured:
        return "Unmeasured";
    case SileroSpeechDistance::Kind::NoSpeechHeard:
        return "NoSpeechHeard";
    case SileroSpeechDistance::Kind::Ms:
        return "Ms(" + std::to_string(distance.ms) + ")";
    }
    return "Unmeasured";
}

std::optional<std::string> repeat_key(std::string_view text)
{
    auto words = ledger::label_words(text);
    // Empty text and text of several words have no key, so they never count as repeats.
    if (words.size() != 1)
        return std::nullopt;
    return to_lower(words.front());
}

bool is_vowel(char32_t c)
{
    switch (c) {
    case U'a':
    case U'e':
    case U'i':
    case U'o':
    case U'u':
    case U'y':
    case U'\u00F3':
    case U'\u0105':
    case U'\u0119':
        return true;
    default:
        return false;
    }
}

std::uint64_t syllable_groups(std::string_view text)
{
    std::string const lower = to_lower(text);
    std::uint64_t groups = 0;
    bool in_run = false;
    for (std::size_t i = 0; i < lower.size();) {
        auto const step = utf8_step(lower, i);
        i = step.next;
        bool const vowel = is_vowel(step.code);
        // Counts only the step into a vowel run: "aeroplan" has the runs ae, o and a, which makes
        // 3.
        if (vowel && !in_run)
            ++groups;
        in_run = vowel;
    }
    return groups;
}

bool window_has_energy_valley(std::vector<std::pair<std::uint64_t, std::uint64_t>> const& voiced,
    std::uint64_t window_start, std::uint64_t window_end)
{
    // An empty or reversed window has length 0 and therefore no valley.
    std::uint64_t const length = window_end > window_start ? window_end - window_start : 0;
    std::uint64_t covered = 0;
    for (auto const& [start, end] : voiced) {
        std::uint64_t const lo = std::max(window_start, start);
        std::uint64_t const hi = std::min(window_end, end);
        // A range outside the window gives hi below lo, and the unsigned difference would wrap to
        // a huge overlap.
        if (hi < lo)
            continue;
        // Overlapping ranges may sum past the window; once it is covered the answer is settled.
        covered += hi - lo;
        if (covered >= length)
            return false;
    }
    return covered < length;
}

namespace {

    std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b)
    {
        std::uint64_t product = 0;
        // Saturates, so an extreme tuning value demands an unreachable duration and not a wrapped,
        // short one.
        if (__builtin_mul_overflow(a, b, &product))
            return std::numeric_limits<std::uint64_t>::max();
        return product;
    }

    WhisperWordSpeechDecision judge_one(std::vector<WhisperWordSpeech> const& words, std::size_t i,
        WhisperWordSpeechTuning const& tuning)
    {
        auto const& word = words[i];
        // Comparing an optional with false is true only for a measured "no"; an absent flag falls
        // through to the energy check.
        if (word.silero_speech == false)
            return WhisperWordSpeechDecision::refuse(RefuseReasonCode::SpanWithoutOwnSpeech);
        if (!word.silero_speech) {
            if (word.energy_voiced == false)
                return WhisperWordSpeechDecision::refuse(RefuseReasonCode::NoVoicedHopInPin);
            if (!word.energy_voiced)
                return WhisperWordSpeechDecision::unmeasured();
        }
        auto const key = repeat_key(word.text);
        // Compared with the previous word's text whatever was decided about that word, so in a row
        // of three the third is still a repeat.
        if (!key || i == 0 || repeat_key(words[i - 1].text) != key)
            return WhisperWordSpeechDecision::speech();
        if (!word.repeat_own_voiced_segment)
            return WhisperWordSpeechDecision::unmeasured();
        if (!*word.repeat_own_voiced_segment)
            return WhisperWordSpeechDecision::refuse(RefuseReasonCode::IdenticalRepeatWithoutOwnVoicedSegment);
        if (word.sample_rate_hz == 0 || word.sample_end <= word.sample_start)
            return WhisperWordSpeechDecision::unmeasured();
        // A word without vowels still counts as one syllable.
        std::uint64_t const syllables = std::max<std::uint64_t>(1, syllable_groups(word.text));
        // 128-bit so that a huge span cannot wrap into a short one.
        auto const duration_ms = static_cast<std::uint64_t>(
            static_cast<unsigned __int128>(word.sample_end - word.sample_start) * 1000 / word.sample_rate_hz);
        // With 100 ms per syllable, a repeated "mama" needs 200 ms: 3000 samples at 16000 Hz are
        // 187 ms and refused, 3200 are exactly 200 ms and pass.
        if (duration_ms < saturating_mul(syllables, tuning.whisper_repeat_min_ms_per_syllable))
            return WhisperWordSpeechDecision::refuse(RefuseReasonCode::IdenticalRepeatWithoutOwnVoicedSegment);
        return WhisperWordSpeechDecision::speech();
    }

} // namespace

std::vector<WhisperWordSpeechDecision> judge_whisper_words_tuned(std::vector<WhisperWordSpeech> const& words,
    WhisperWordSpeechTuning const& tuning)
{
    std::vector<WhisperWordSpeechDecision> decisions;
    decisions.reserve(words.size());
    for (std::size_t i = 0; i < words.size(); ++i)
        decisions.push_back(judge_one(words, i, tuning));
    return decisions;
}

} // namespace palavo::whisper_word_speech
