/*
 * Converts transcript segments to and from JSON, maps confidence flags to their text tokens, and
 * builds a verdict from the parts of a finished transcription. Reading goes through the strict
 * parser first, then checks one field at a time and returns at the first error. Both directions of
 * the flag mapping share one table, so a token is written and read the same way.
 */
#include <palavo/pipeline_contracts/transcript.h>

#include <array>
#include <limits>

#include <palavo/acoustic_ledger/json_value.h>

namespace palavo::pipeline {

namespace json = ledger::json;
using json::Json;

namespace {

// The position in this table is the flag's numeric value, so the order must match the enum.
// Inserting or moving a token on one side only would shift the meaning of those after it.
constexpr std::array<std::string_view, 9> flag_tokens {
    "very_low_speech",
    "possible_hallucination_logprob",
    "local_final_pass_unavailable",
    "cloud_fallback_used",
    "streaming_preview_used_as_verdict",
    "unverified_stream",
    "cloud_primary_missing",
    "ai_noop_detected",
    "final_pass_length_regression",
};

std::unexpected<Error> invalid_type(Json const& value, std::string_view expected) { return json::invalid_type(value, expected); }

Result<float> seconds_from(Json const& value, std::string_view field)
{
    return ::palavo::json::f32_of(value, field);
}

} // namespace

std::string to_json(TranscriptSegment const& segment, JsonStyle style)
{
    Json object = Json::object();
    object["text"] = segment.text;
    object["start_ts"] = json::float_value(segment.start_ts);
    object["end_ts"] = json::float_value(segment.end_ts);
    object["confidence"] = json::to_value(segment.confidence);
    // Replace invalid UTF-8 rather than throw: the text comes from recognisers.
    return json::dump(object, style);
}

Result<TranscriptSegment> transcript_segment_from_json(std::string_view text)
{
    auto value = TRY(json::parse_strict(text));
    if (!value.is_object())
        return invalid_type(value, "struct TranscriptSegment");
    TranscriptSegment segment;
    // Fields are checked in the order text, start_ts, end_ts, confidence, so `{}` reports only the
    // missing `text`. Keys other than these are ignored.
    auto text_it = value.find("text");
    if (text_it == value.end())
        return err(ErrorKind::invalid_argument, "missing field `text`");
    if (!text_it->is_string())
        return invalid_type(*text_it, "a string for `text`");
    segment.text = text_it->get<std::string>();
    auto start_it = value.find("start_ts");
    if (start_it == value.end())
        return err(ErrorKind::invalid_argument, "missing field `start_ts`");
    segment.start_ts = TRY(seconds_from(*start_it, "start_ts"));
    auto end_it = value.find("end_ts");
    if (end_it == value.end())
        return err(ErrorKind::invalid_argument, "missing field `end_ts`");
    segment.end_ts = TRY(seconds_from(*end_it, "end_ts"));
    // Confidence is optional: an absent key and an explicit null both leave the member at its
    // default, while a present value that fails to convert fails the whole segment.
    if (auto it = value.find("confidence"); it != value.end() && !it->is_null())
        segment.confidence = TRY_CONTEXT(json::from_value<WordConfidence>(*it), "confidence");
    return segment;
}

std::string_view as_str(TranscriptionConfidenceFlag flag)
{
    // A value outside the table, negative ones included since they wrap to a huge index, gives an
    // empty view.
    auto index = std::size_t(flag);
    return index < flag_tokens.size() ? flag_tokens[index] : std::string_view {};
}

std::optional<TranscriptionConfidenceFlag> parse_confidence_flag(std::string_view text)
{
    // Matching is exact and case-sensitive; an unknown token gives nullopt, not an error.
    for (std::size_t i = 0; i < flag_tokens.size(); ++i) {
        if (flag_tokens[i] == text)
            return TranscriptionConfidenceFlag(i);
    }
    return std::nullopt;
}

bool has_flag(std::vector<TranscriptionConfidenceFlag> const& flags, TranscriptionConfidenceFlag flag)
{
    return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

TranscriptionVerdict TranscriptionVerdict::from_parts(std::string text, RawTranscript transcript,
    std::optional<VadSummary> vad, EngineIdentity engine, std::optional<SkippedFinalPass> skipped_final_pass)
{
    TranscriptionVerdict verdict;
    // Comparisons with NaN are false, so a non-number sets no flag.
    if (vad && vad->speech_pct <= 6.0f)
        verdict.confidence_flags.push_back(TranscriptionConfidenceFlag::VeryLowSpeech);
    // Both limits are inclusive: a logprob of -1.0 sets the flag and -0.9 does not. A missing
    // measurement sets none.
    if (transcript.avg_logprob && *transcript.avg_logprob <= -1.0f)
        verdict.confidence_flags.push_back(TranscriptionConfidenceFlag::PossibleHallucinationLogprob);
    // The moves come after the checks above, which still read `vad` and `transcript`.
    verdict.text = std::move(text);
    verdict.transcript = std::move(transcript);
    verdict.vad = std::move(vad);
    verdict.engine = engine;
    verdict.skipped_final_pass = std::move(skipped_final_pass);
    return verdict;
}

} // namespace palavo::pipeline
