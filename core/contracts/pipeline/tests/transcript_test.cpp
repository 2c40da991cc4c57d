/*
 * Pins the JSON form of transcript segments and the flags derived for a transcription verdict.
 * Segments are written with a fixed key order and read back leniently as to order and extra keys,
 * but strictly as to missing, duplicate or out-of-range fields, with exact error messages. Verdict
 * tests vary speech percentage and log probability around the limits where flags appear.
 */
#include <palavo/pipeline_contracts/transcript.h>
#include <palavo/pipeline_contracts/transcript_json.h>

#include <cmath>

#include <gtest/gtest.h>

namespace palavo::pipeline {
namespace {

TEST(TranscriptSegment, WritesKeysInOrder)
{
    TranscriptSegment segment { "ala", 0.1f, 1.5f, std::nullopt };
    // Missing confidence is written as null, not left out. The floats appear in short form: 0.1f
    // widened to double would print as 0.10000000149011612.
    EXPECT_EQ(to_json(segment), R"({"text":"ala","start_ts":0.1,"end_ts":1.5,"confidence":null})");
    segment.confidence = WordConfidence { WordConfidenceSource::WhisperTokenLogprob, -734, 2 };
    EXPECT_EQ(to_json(segment),
        R"({"text":"ala","start_ts":0.1,"end_ts":1.5,"confidence":{"source":"whisper_token_logprob","milli_value":-734,"token_count":2}})");
    auto pretty = to_json(segment, JsonStyle::pretty);
    EXPECT_NE(pretty.find('\n'), std::string::npos);
    EXPECT_EQ(transcript_segment_from_json(pretty).value(), segment);
}

// Records that embed a segment take its value, not a re-read of its text: the
// two agree, ill-formed UTF-8 included (each ill-formed run one U+FFFD).
TEST(TranscriptSegment, ValueIsWhatTheTextSays)
{
    // The literals are split after some escapes because a hex escape takes in all hex digits that
    // follow, and "b" and "a" are such digits. The samples include stray and truncated sequences,
    // overlong forms, a surrogate and a code point above U+10FFFF.
    char const* texts[] = { "ala", "a\x80" "b", "\xE2\x82", "\xE2\x82" "a", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80",
        "\xC0\xAF", "\xF0\x9F\x98", "ok \xE2\x82\xAC \xFF" };
    for (auto const* text : texts) {
        TranscriptSegment segment { text, 0.1f, 1.5f, WordConfidence { WordConfidenceSource::WhisperTokenLogprob, -734, 2 } };
        auto value = to_value(segment);
        EXPECT_EQ(value, ::palavo::json::Json::parse(to_json(segment))) << text;
        // The replace handler substitutes U+FFFD where the default one would throw on ill-formed
        // text; -1 keeps the output on one line.
        EXPECT_EQ(value["text"].dump(), ::palavo::json::Json(std::string(text)).dump(-1, ' ', false,
            ::palavo::json::Json::error_handler_t::replace)) << text;
    }
}

TEST(TranscriptSegment, ReadsLeniently)
{
    // Key order is free, the unknown "extra" is skipped, whole numbers are accepted as floats, and
    // a missing confidence reads as none.
    auto read = transcript_segment_from_json(R"({"end_ts":2,"extra":[1],"start_ts":1,"text":"x"})");
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->end_ts, 2.0f);
    EXPECT_FALSE(read->confidence);
    // Confidence may also come as an array, taken by position: source, milli value, token count.
    auto with_array = transcript_segment_from_json(
        R"({"text":"x","start_ts":0,"end_ts":1,"confidence":["apple_segment_confidence",900,1]})");
    ASSERT_TRUE(with_array);
    EXPECT_EQ(with_array->confidence, (WordConfidence { WordConfidenceSource::AppleSegmentConfidence, 900, 1 }));
}

TEST(TranscriptSegment, RefusesBadInput)
{
    struct Case {
        // A `std::string`, since one case contains a NUL byte at which a C string would end. The
        // object before that byte is complete and 36 bytes long, hence offset 36 in its message.
        std::string json;
        char const* message;
    };
    // 1e39 fits a double but exceeds the largest f32, about 3.4e38, and is refused rather than
    // read as infinity.
    Case cases[] = {
        { R"({"text":"x","start_ts":0})", "missing field `end_ts`" },
        { R"({"start_ts":0,"end_ts":1})", "missing field `text`" },
        { R"({"text":"x","text":"y","start_ts":0,"end_ts":1})", "duplicate field `text`" },
        { R"("x")", "invalid type: string, expected struct TranscriptSegment" },
        { R"({"text":"x","start_ts":"0","end_ts":1})", "invalid type: string, expected f32 for `start_ts`" },
        { R"({"text":"x","start_ts":0,"end_ts":1,"confidence":{"source":"whisper_token_logprob","milli_value":1}})",
            "missing field `token_count`" },
        { R"({"text":"x","start_ts":0,"end_ts":1,"confidence":{"source":"nope","milli_value":1,"token_count":1}})",
            "unknown variant `nope`, expected one of `whisper_token_logprob`, `apple_segment_confidence`, "
            "`vendor_word_probability`" },
        { R"({"text":"x","start_ts":0,"end_ts":1,"confidence":{"source":"whisper_token_logprob","milli_value":1,"token_count":70000}})",
            "invalid value: integer `70000` out of range for `token_count`" },
        { R"({"text":"x")", "invalid JSON" },
        { R"({"text":"x","start_ts":0,"end_ts":1e39})", "invalid value: floating point `1e+39` out of range for f32 `end_ts`" },
        { std::string(R"({"text":"x","start_ts":0,"end_ts":1})") + '\0' + "garbage", "invalid JSON: NUL byte at offset 36" },
    };
    for (auto const& c : cases) {
        auto read = transcript_segment_from_json(c.json);
        ASSERT_FALSE(read) << c.json;
        EXPECT_EQ(read.error().root_cause(), c.message) << c.json;
    }
}

TEST(TranscriptionVerdict, DerivesFlags)
{
    // Varies just the two inputs under test and leaves everything else at its defaults.
    auto verdict_with = [](float speech_pct, std::optional<float> logprob) {
        RawTranscript transcript;
        transcript.avg_logprob = logprob;
        VadSummary vad;
        vad.speech_pct = speech_pct;
        return TranscriptionVerdict::from_parts("t", transcript, vad, {}, std::nullopt);
    };
    // The limit is inclusive: 6.0 raises the flag and 6.01 does not.
    EXPECT_TRUE(has_flag(verdict_with(6.0f, std::nullopt).confidence_flags, TranscriptionConfidenceFlag::VeryLowSpeech));
    EXPECT_TRUE(verdict_with(6.01f, std::nullopt).confidence_flags.empty());
    // NaN compares false with any limit, so an unmeasurable speech percentage raises no flag.
    EXPECT_TRUE(verdict_with(NAN, -0.5f).confidence_flags.empty());
    auto both = verdict_with(0.0f, -1.0f).confidence_flags;
    // The vector comparison also fixes the order, low speech ahead of log probability.
    EXPECT_EQ(both, (std::vector { TranscriptionConfidenceFlag::VeryLowSpeech, TranscriptionConfidenceFlag::PossibleHallucinationLogprob }));
    // Without a voice detection summary no flag is raised; its absence does not count as zero
    // speech.
    auto no_vad = TranscriptionVerdict::from_parts("t", RawTranscript {}, std::nullopt, {}, std::nullopt);
    EXPECT_TRUE(no_vad.confidence_flags.empty());
}

TEST(TranscriptionConfidenceFlag, TokensRoundTrip)
{
    // Covers values 0 to 8; a flag numbered 9 or higher is tested only if this bound is raised.
    for (int i = 0; i < 9; ++i) {
        auto flag = TranscriptionConfidenceFlag(i);
        EXPECT_EQ(parse_confidence_flag(as_str(flag)), flag);
    }
    EXPECT_EQ(as_str(TranscriptionConfidenceFlag::FinalPassLengthRegression), "final_pass_length_regression");
    EXPECT_FALSE(parse_confidence_flag("Very_low_speech"));
}

} // namespace
} // namespace palavo::pipeline
