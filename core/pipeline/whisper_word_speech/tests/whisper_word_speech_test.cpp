/*
 * Feeds windows of one or two hand-built words to judge_whisper_words_tuned and compares the
 * decision it returns for each word: speech, refused with a reason, or unmeasured. The words start
 * with evidence that favours speech and the tests then change a few fields, so a different
 * decision can be traced to those fields. Later tests call the functions for repeat keys, syllable
 * counts and energy valleys directly.
 */
#include <palavo/whisper_word_speech/whisper_word_speech.h>

#include <limits>

#include <gtest/gtest.h>

namespace palavo::whisper_word_speech {
namespace {

    using ledger::RefuseReasonCode;
    using Decision = WhisperWordSpeechDecision;

    // At 16000 Hz one millisecond is 16 samples, so 8000 samples last 500 ms.
    // repeat_own_voiced_segment is not set here, so a test that depends on it must set it itself.
    WhisperWordSpeech word(std::string text, std::uint64_t start, std::uint64_t end)
    {
        WhisperWordSpeech w;
        w.text = std::move(text);
        w.sample_start = start;
        w.sample_end = end;
        w.sample_rate_hz = 16000;
        w.silero_speech = true;
        w.energy_voiced = true;
        w.near_speech = true;
        w.voiced_hops = VoicedHops::AboveFloor;
        return w;
    }

    TEST(WhisperWordSpeech, EvidenceUnderTheWordDecidesBeforeRepeats)
    {
        struct Case {
            std::optional<bool> silero;
            std::optional<bool> energy;
            Decision expected;
        };
        // In these rows silero_speech decides whenever it holds a value, and energy_voiced counts
        // only when it is missing. With neither, the word is unmeasured rather than refused.
        Case const cases[] = {
            { false, true, Decision::refuse(RefuseReasonCode::SpanWithoutOwnSpeech) },
            { false, std::nullopt, Decision::refuse(RefuseReasonCode::SpanWithoutOwnSpeech) },
            { std::nullopt, false, Decision::refuse(RefuseReasonCode::NoVoicedHopInPin) },
            { std::nullopt, std::nullopt, Decision::unmeasured() },
            { std::nullopt, true, Decision::speech() },
            { true, false, Decision::speech() },
        };
        for (auto const& c : cases) {
            auto w = word("tak", 0, 8000);
            w.silero_speech = c.silero;
            w.energy_voiced = c.energy;
            EXPECT_EQ(judge_whisper_words_tuned({ w }, {}), std::vector<Decision> { c.expected });
        }
    }

    TEST(WhisperWordSpeech, RepeatNeedsItsOwnVoicedSegmentAndTimeForItsSyllables)
    {
        auto first = word("tak", 0, 8000);
        // One vowel run in "tak" sets the limit at 100 ms under default tuning: 1584 / 16 = 99 ms
        // is refused despite its own voiced segment, while 1600 / 16 = 100 ms passes, so the limit
        // is inclusive.
        auto second = word("tak", 8000, 8000 + 1584); // 99 ms
        second.repeat_own_voiced_segment = true;
        EXPECT_EQ(judge_whisper_words_tuned({ first, second }, {}),
            (std::vector<Decision> { Decision::speech(), Decision::refuse(RefuseReasonCode::IdenticalRepeatWithoutOwnVoicedSegment) }));
        second.sample_end = 8000 + 1600; // 100 ms
        EXPECT_EQ(judge_whisper_words_tuned({ first, second }, {}), (std::vector<Decision> { Decision::speech(), Decision::speech() }));

        // The length now suffices, so the flag alone decides: false refuses, unset leaves the word
        // unmeasured.
        second.repeat_own_voiced_segment = false;
        EXPECT_EQ(judge_whisper_words_tuned({ first, second }, {})[1],
            Decision::refuse(RefuseReasonCode::IdenticalRepeatWithoutOwnVoicedSegment));
        second.repeat_own_voiced_segment.reset();
        EXPECT_EQ(judge_whisper_words_tuned({ first, second }, {})[1], Decision::unmeasured());

        // A repeat whose length cannot be measured.
        second.repeat_own_voiced_segment = true;
        second.sample_rate_hz = 0;
        EXPECT_EQ(judge_whisper_words_tuned({ first, second }, {})[1], Decision::unmeasured());
        // The rate is restored first so that the empty sample range alone causes the next result;
        // zero length counts as unknown, not as too short.
        second.sample_rate_hz = 16000;
        second.sample_end = second.sample_start;
        EXPECT_EQ(judge_whisper_words_tuned({ first, second }, {})[1], Decision::unmeasured());

        // Three syllables need 300 ms; a tuning near the u64 limit saturates instead of wrapping.
        auto a = word("ciebie", 0, 100);
        // "ciebie" has two vowel runs, so 200 ms are needed: 16000 * 199 / 1000 = 3184 samples
        // fall 1 ms short, and 3200 just pass.
        auto b = word("Ciebie", 100, 100 + 16000 * 199 / 1000);
        b.repeat_own_voiced_segment = true;
        EXPECT_EQ(judge_whisper_words_tuned({ a, b }, {})[1].kind, Decision::Kind::Refuse);
        b.sample_end = 100 + 3200;
        EXPECT_EQ(judge_whisper_words_tuned({ a, b }, {})[1], Decision::speech());
        WhisperWordSpeechTuning huge;
        // This is 2^63; two syllables double it to 2^64, which would wrap to 0 and let b pass.
        huge.whisper_repeat_min_ms_per_syllable = std::numeric_limits<std::uint64_t>::max() / 2 + 1;
        EXPECT_EQ(judge_whisper_words_tuned({ a, b }, huge)[1].kind, Decision::Kind::Refuse);
    }

    TEST(WhisperWordSpeech, OnlyLowerCasedSingleWordsRepeat)
    {
        // The second word lasts 100 samples (6.25 ms) and has no voiced segment of its own, so it
        // is refused if it counts as a repeat; a speech result means the repeat rule did not
        // apply.
        auto short_second = [](std::string first, std::string second) {
            auto a = word(std::move(first), 0, 8000);
            auto b = word(std::move(second), 8000, 8100);
            b.repeat_own_voiced_segment = false;
            return judge_whisper_words_tuned({ a, b }, {})[1];
        };
        EXPECT_EQ(short_second("tak", "Tak").kind, Decision::Kind::Refuse);
        EXPECT_EQ(short_second("tak", " tak "), short_second("tak", "tak"));
        // The comma stays in the key, so the two words differ; text with an inner space, or none
        // at all, never matches even itself.
        EXPECT_EQ(short_second("tak", "tak,"), Decision::speech());
        EXPECT_EQ(short_second("tak tak", "tak tak"), Decision::speech());
        EXPECT_EQ(short_second("", ""), Decision::speech());

        // The first word of a window is never a repeat.
        auto only = word("tak", 0, 10);
        EXPECT_EQ(judge_whisper_words_tuned({ only }, {}), std::vector<Decision> { Decision::speech() });
        EXPECT_TRUE(judge_whisper_words_tuned({}, {}).empty());

        EXPECT_EQ(repeat_key("  Żółw\t"), std::optional<std::string>("żółw"));
        EXPECT_EQ(repeat_key("a b"), std::nullopt);
        EXPECT_EQ(repeat_key(" "), std::nullopt);
    }

    TEST(WhisperWordSpeech, SyllablesAreVowelRunsAfterLowerCasing)
    {
        struct Case {
            char const* text;
            std::uint64_t groups;
        };
        // "y" counts as a vowel and adjacent vowels as one group: "AUTO" gives "au" and "o". The
        // last literal is split because "a" would otherwise be read as another hex digit of the
        // escape.
        Case const cases[] = {
            { "nie", 1 }, { "ciebie", 2 }, { "xyz", 1 }, { "brr", 0 }, { "AUTO", 2 }, { "Ósemka", 3 },
            { "mąka", 2 }, { "", 0 }, { "\xff\xfe" "a", 1 },
        };
        for (auto const& c : cases)
            EXPECT_EQ(syllable_groups(c.text), c.groups) << c.text;
        // Capitals are not vowels here, so callers must lower-case first.
        EXPECT_FALSE(is_vowel(U'A'));
        EXPECT_FALSE(is_vowel(U'\u00D3'));
        EXPECT_TRUE(is_vowel(U'\u0119'));
    }

    TEST(WhisperWordSpeech, EnergyValleyIsAnUnvoicedPartOfTheWindow)
    {
        using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
        EXPECT_FALSE(window_has_energy_valley(Ranges { { 0, 100 } }, 10, 90));
        EXPECT_TRUE(window_has_energy_valley(Ranges { { 0, 40 }, { 50, 100 } }, 10, 90));
        // Ranges that touch leave no gap, and overlapping ones, as in the last check, cover the
        // window together.
        EXPECT_FALSE(window_has_energy_valley(Ranges { { 0, 50 }, { 50, 100 } }, 10, 90));
        EXPECT_TRUE(window_has_energy_valley(Ranges {}, 10, 90));
        EXPECT_FALSE(window_has_energy_valley(Ranges {}, 90, 10)); // an empty window has no valley
        EXPECT_TRUE(window_has_energy_valley(Ranges { { 200, 300 } }, 10, 90));
        EXPECT_FALSE(window_has_energy_valley(Ranges { { 0, 60 }, { 20, 90 } }, 10, 90));
    }

    TEST(WhisperWordSpeech, DistanceDebugForm)
    {
        EXPECT_EQ(debug_string(SileroSpeechDistance::unmeasured()), "Unmeasured");
        EXPECT_EQ(debug_string(SileroSpeechDistance::no_speech_heard()), "NoSpeechHeard");
        EXPECT_EQ(debug_string(SileroSpeechDistance::at_ms(120)), "Ms(120)");
    }

} // namespace
} // namespace palavo::whisper_word_speech
