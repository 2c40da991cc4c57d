// Whether each word of a completed Whisper window stands on speech. Whisper
// can emit words where nobody spoke and repeat the word before; the live
// session measures every word against the capture's evidence and this
// judgement turns the measurements into one decision per word. Pure: the
// measuring and what happens to the decisions belong to the session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <palavo/acoustic_ledger/receipts.h>

namespace palavo::whisper_word_speech {

// How far a word is from speech Silero detected.
struct SileroSpeechDistance {
    enum class Kind : unsigned char { Unmeasured, NoSpeechHeard, Ms };
    Kind kind { Kind::Unmeasured };
    std::uint64_t ms { 0 }; // only for Ms

    static SileroSpeechDistance unmeasured() { return {}; }
    static SileroSpeechDistance no_speech_heard() { return { Kind::NoSpeechHeard, 0 }; }
    static SileroSpeechDistance at_ms(std::uint64_t ms) { return { Kind::Ms, ms }; }

    bool operator==(SileroSpeechDistance const&) const = default;
};
// "Unmeasured", "NoSpeechHeard" or "Ms(120)".
std::string debug_string(SileroSpeechDistance const& distance);

// The capture's voiced energy hops on a word's span.
enum class VoicedHops : unsigned char {
    None = 0,
    BelowFloor = 1, // hops, but the energy does not rise above the existence floor
    AboveFloor = 2,
    NotMeasured = 3,
};

// The measurements of one Whisper word; an absent flag could not be measured.
struct WhisperWordSpeech {
    SileroSpeechDistance silero_distance;
    std::string text;
    std::uint64_t sample_start { 0 };
    std::uint64_t sample_end { 0 };
    std::uint32_t sample_rate_hz { 0 }; // 0 when unknown
    std::optional<bool> silero_speech;
    std::optional<bool> energy_voiced;
    std::optional<bool> near_speech;
    // Only for a word that repeats the previous one.
    std::optional<bool> repeat_own_voiced_segment;
    VoicedHops voiced_hops { VoicedHops::NotMeasured };

    bool operator==(WhisperWordSpeech const&) const = default;
};

struct WhisperWordSpeechTuning {
    // Used by the session's measuring (how far around a word "near" reaches).
    std::uint64_t whisper_word_speech_near_ms { 500 };
    std::uint64_t whisper_repeat_min_ms_per_syllable { 100 };

    bool operator==(WhisperWordSpeechTuning const&) const = default;
};

struct WhisperWordSpeechDecision {
    enum class Kind : unsigned char { Refuse, Speech, Unmeasured };
    Kind kind { Kind::Speech };
    // Only for Refuse: span_without_own_speech, no_voiced_hop_in_pin or
    // identical_repeat_without_own_voiced_segment.
    ledger::RefuseReason reason;

    static WhisperWordSpeechDecision speech() { return {}; }
    static WhisperWordSpeechDecision unmeasured() { return { Kind::Unmeasured, {} }; }
    static WhisperWordSpeechDecision refuse(ledger::RefuseReasonCode code) { return { Kind::Refuse, code }; }

    bool operator==(WhisperWordSpeechDecision const&) const = default;
};

// One decision per word, in word order.
std::vector<WhisperWordSpeechDecision> judge_whisper_words_tuned(std::vector<WhisperWordSpeech> const& words,
    WhisperWordSpeechTuning const& tuning);

// The lower-cased word when `text` holds exactly one white-space separated word.
std::optional<std::string> repeat_key(std::string_view text);
// a e i o u y ó ą ę, lower case only.
bool is_vowel(char32_t character);
// Maximal runs of vowels in the lower-cased text.
std::uint64_t syllable_groups(std::string_view text);
// Whether the voiced ranges leave part of [window_start, window_end] unvoiced:
// their summed overlap with the window is shorter than the window.
bool window_has_energy_valley(std::vector<std::pair<std::uint64_t, std::uint64_t>> const& voiced,
    std::uint64_t window_start, std::uint64_t window_end);

} // namespace palavo::whisper_word_speech
