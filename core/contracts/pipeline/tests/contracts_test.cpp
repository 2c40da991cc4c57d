/*
 * Pins the text forms and derived values of the pipeline contracts: reason maps and counters as
 * strings, transcript deltas, tuning derived from a sensitivity, event tags and descriptions, and
 * the conservation receipt. The tests build values directly and compare exact results, so a change
 * of wording, order or rounding fails here. Encoding and decoding are also checked against each
 * other, as are making and applying a delta.
 */
#include <palavo/pipeline_contracts/engine_event.h>
#include <palavo/pipeline_contracts/engine_tuning.h>
#include <palavo/pipeline_contracts/reason_map.h>
#include <palavo/pipeline_contracts/transcript_delta.h>

#include <gtest/gtest.h>

namespace palavo::pipeline {
namespace {

TEST(ReasonMap, Encodes)
{
    EXPECT_EQ(encode_reason_map({}), "-");
    // The entries go in as b, a and come out sorted by reason, so equal maps give equal text.
    EXPECT_EQ(encode_reason_map({ { "b", 2 }, { "a", 1 } }), "a:1,b:2");
    // An absent number is "-" while zero is "0", which keeps the two apart when read back.
    EXPECT_EQ(encode_optional_u64(std::nullopt), "-");
    EXPECT_EQ(encode_optional_u64(0), "0");
    EXPECT_EQ(encode_optional_u64(18446744073709551615ULL), "18446744073709551615");
}

TEST(ReasonMap, DecodesLeniently)
{
    // A malformed entry is dropped alone: "bad" has no colon, "c:x" no number, and "d:4:5" more
    // than a number after its reason. The valid "a:1" survives.
    EXPECT_EQ(decode_reason_map("a:1,bad,c:x,d:4:5"), (ReasonMap { { "a", 1 } }));
    EXPECT_TRUE(decode_reason_map("-").empty());
    EXPECT_TRUE(decode_reason_map("").empty());
    EXPECT_TRUE(decode_reason_map(std::nullopt).empty());
    // Reasons are kept exactly as written; a later duplicate wins.
    EXPECT_EQ(decode_reason_map(" a:1,a:3"), (ReasonMap { { " a", 1 }, { "a", 3 } }));
    // Signs are refused, "+" as well as "-", and so is an empty count.
    EXPECT_EQ(decode_reason_map("a:-1,b:+2,c:"), ReasonMap {});
    auto map = ReasonMap { { "no_measured_speech", 2 }, { "empty_label", 1 } };
    EXPECT_EQ(decode_reason_map(encode_reason_map(map)), map);
}

TEST(Warnings, OnlyTranscriptionFailedIsUserTerminal)
{
    EXPECT_TRUE(warning_is_user_terminal("transcription_failed"));
    // The code must match exactly: a capital letter or a trailing space is enough to make a
    // warning non-terminal.
    for (auto code : { "Transcription_failed", "", "capture_level_low", "transcription_failed " })
        EXPECT_FALSE(warning_is_user_terminal(code)) << code;
}

TEST(TranscriptDelta, FromDiff)
{
    // Equal texts give no delta at all rather than an empty one, so callers must check before
    // dereferencing.
    EXPECT_FALSE(TranscriptDelta::from_diff("abc", "abc"));
    EXPECT_EQ(TranscriptDelta::from_diff("abc", "abd")->text, "\bd");
    EXPECT_EQ(TranscriptDelta::from_diff("ab", "abcd")->text, "cd");
    // Characters are counted, not bytes: "żółw" is 4 characters and 7 bytes.
    EXPECT_EQ(TranscriptDelta::from_diff("żółw", "żó")->text, "\b\b");
    // Two characters sharing a lead byte ("ą" U+0105 and "ć" U+0107) differ as wholes.
    EXPECT_EQ(TranscriptDelta::from_diff("xą", "xć")->text, "\bć");
    EXPECT_EQ(TranscriptDelta::from_diff("abc", "")->text, "\b\b\b");
}

TEST(TranscriptDelta, ApplyReproducesNewText)
{
    // The texts of each pair must differ, because the optional from `from_diff` is dereferenced
    // unchecked below. In the first pair "Zażółć " is kept, five characters are erased and "jaźń"
    // is typed.
    std::pair<std::string, std::string> cases[] = {
        { "Zażółć gęślą", "Zażółć jaźń" }, { "", "nowy" }, { "stary", "" }, { "abc", "abd" },
    };
    for (auto const& [old_text, new_text] : cases) {
        std::string current = old_text;
        TranscriptDelta::from_diff(old_text, new_text)->apply_to(current);
        EXPECT_EQ(current, new_text);
    }
    auto delta = TranscriptDelta::replace(2, "xy");
    EXPECT_EQ(delta.backspaces(), 2u);
    EXPECT_EQ(delta.typed(), "xy");
}

TEST(EngineTuning, LedgerSensitivity)
{
    struct Case {
        std::int32_t sensitivity;
        std::uint64_t near_ms;
        std::uint64_t repeat_ms;
    };
    // Inputs beyond -100 and 100 give the same values as those limits, the extremes of the integer
    // type included. The figures in between fit an offset truncated toward zero: at -1 the near
    // value drops by 2 (250/100) to 498, and the repeat value rises by 0 (60/100), staying at 100.
    Case cases[] = {
        { 0, 500, 100 },
        { 100, 1000, 60 },
        { -100, 250, 160 },
        { 50, 750, 80 },
        { -50, 375, 130 },
        { 250, 1000, 60 },
        { -1, 498, 100 },
        { 1, 505, 100 },
        { std::numeric_limits<std::int32_t>::min(), 250, 160 },
        { std::numeric_limits<std::int32_t>::max(), 1000, 60 },
    };
    for (auto const& c : cases) {
        auto tuning = EngineTuning::with_ledger_sensitivity(c.sensitivity);
        EXPECT_EQ(tuning.whisper_word_speech_near_ms, c.near_ms) << c.sensitivity;
        EXPECT_EQ(tuning.whisper_repeat_min_ms_per_syllable, c.repeat_ms) << c.sensitivity;
        // The remaining checks hold for every case: sensitivity must leave the window, stride and
        // fractions alone.
        EXPECT_EQ(tuning.whisper_window_secs, 9u);
        EXPECT_EQ(tuning.whisper_stride_secs, 3u);
        EXPECT_FLOAT_EQ(tuning.fraction_low, 0.064f);
        EXPECT_FLOAT_EQ(tuning.fraction_mid, 0.2f);
        EXPECT_FLOAT_EQ(tuning.fraction_high, 0.4f);
    }
    EXPECT_EQ(EngineTuning::with_ledger_sensitivity(250), EngineTuning::with_ledger_sensitivity(100));
}

TEST(EngineEvent, TagsFollowDeclarationOrder)
{
    // An event type inserted ahead of one of these shifts its tag and fails the test.
    EXPECT_EQ(EngineEvent(events::IntegrityReport {}).tag(), 0u);
    EXPECT_EQ(EngineEvent(events::SpeechStarted {}).tag(), 8u);
    EXPECT_EQ(EngineEvent(events::Warning { "c", "m" }).tag(), 22u);
    EXPECT_EQ(EngineEvent(events::LedgerSeal {}).kind_name(), "LedgerSeal");
}

TEST(EngineEvent, DisplayForms)
{
    // Twelve different numbers, so two swapped counters would show up in the text.
    events::SessionStats stats { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 };
    EXPECT_EQ(describe(stats),
        "Session stats: utterances=1, hallucinations=2, filtered_empty=3, corrections=4, dropped_chunks=5, "
        "partial_runs=6 (utterance=7, speech=8, watchdog=9, stale=10, coalesced=11, dropped=12)");
    std::string long_text;
    // Each "ł" is two bytes. The description keeps 50 characters, which is 100 bytes; a cut at 50
    // bytes would leave only 25.
    for (int i = 0; i < 60; ++i)
        long_text += "ł";
    auto dropped = describe(events::Dropped { DropKind::SemanticGate, long_text, "gate" });
    std::string fifty;
    for (int i = 0; i < 50; ++i)
        fifty += "ł";
    EXPECT_EQ(dropped, "Engine dropped: SemanticGate — gate (text: '" + fifty + "')");
    EXPECT_EQ(describe(events::NoSpeech { "x" }, TakePhase::stopping), "Engine reported no speech during stop: x");
    EXPECT_EQ(describe(events::Warning { "c", "m" }), "Engine warning [c]: m");
}

TEST(ClosedApplePhrase, DescribesOutcomesInOrder)
{
    ClosedApplePhrase phrase;
    EXPECT_EQ(phrase.describe_outcomes(), "");
    // Listed with untimed first, yet described with admitted first: the order does not follow
    // insertion.
    phrase.outcomes = { { ApplePhraseOutcome::untimed, 1 }, { ApplePhraseOutcome::admitted, 2 } };
    EXPECT_EQ(phrase.describe_outcomes(), "admitted=2,untimed=1");
}

TEST(SessionConservationReceipt, CopiesLedgerCountersAndMarksComplete)
{
    LedgerConservation ledger;
    ledger.decisions_recorded = 4;
    ledger.refusals_by_reason = { { "empty_label", 1 }, { "no_measured_speech", 2 } };
    auto receipt = SessionConservationReceipt::from_ledger("take", 2, ledger, { 1, 2, 3 }, { { "x", 5 } });
    EXPECT_TRUE(receipt.complete);
    EXPECT_EQ(receipt.decisions_recorded, 4u);
    EXPECT_EQ(encode_reason_map(receipt.refusals), "empty_label:1,no_measured_speech:2");
    EXPECT_EQ(encode_reason_map(receipt.session_reasons), "x:5");
}

} // namespace
} // namespace palavo::pipeline

TEST(ReasonMap, ReadsBackReceiptTexts)
{
    using namespace palavo::pipeline;
    // "b:x" and "c" are dropped, ":2" is kept under an empty reason, and "a:3" replaces "a:1".
    EXPECT_EQ(decode_reason_map("a:1,b:x,c,:2,a:3"), (ReasonMap { { "", 2 }, { "a", 3 } }));
    EXPECT_EQ(parse_u64("18446744073709551615"), 18446744073709551615ull);
    // One above the largest 64-bit value gives 0 instead of wrapping or saturating. A result of 0
    // can therefore mean zero, bad input or none; the optional variant returns nullopt for bad
    // text.
    EXPECT_EQ(parse_u64("18446744073709551616"), 0u);
    EXPECT_EQ(parse_u64("-1"), 0u);
    EXPECT_EQ(parse_u64(std::nullopt), 0u);
    EXPECT_EQ(parse_optional_u64("-"), std::nullopt);
    EXPECT_EQ(parse_optional_u64("x"), std::nullopt);
    EXPECT_EQ(parse_optional_u64("42"), std::optional<std::uint64_t>(42));
}
