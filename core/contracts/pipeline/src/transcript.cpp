/*
 * Converts transcript segments to and from JSON, maps confidence flags to their tokens and
 * assembles the verdict of a file transcription. Writer and reader address the segment's keys
 * through one shared name table, and both directions of the flag mapping use another, so each pair
 * stays in step. Parsing hands the first error back to the caller and returns no partial segment.
 */
#include <palavo/pipeline_contracts/transcript.h>
#include <palavo/pipeline_contracts/transcript_json.h>

#include <array>
#include <limits>

#include <palavo/acoustic_ledger/json_value.h>
#include <palavo/base/utf8.h>

namespace palavo::pipeline {

namespace json = ledger::json;
using json::Json;

namespace {

// The segment's fields in the order they are written.
constexpr std::array<std::string_view, 4> segment_fields { "text", "start_ts", "end_ts", "confidence" };

// The position of a token is the numeric value of its flag, so the order must follow the enum.
// as_str indexes with the flag, and parse_confidence_flag casts the index back.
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

Result<float> seconds_from(Json const& value, std::string_view field)
{
    return ::palavo::json::f32_of(value, field);
}

} // namespace

Json to_value(TranscriptSegment const& segment)
{
    static constexpr auto const& names = segment_fields;
    Json object = Json::object();
    // Ill-formed UTF-8 is replaced before the text enters the JSON value, so a recogniser's stray
    // bytes do not reach the dump.
    object[names[0]] = utf8_lossy(segment.text);
    object[names[1]] = json::float_value(segment.start_ts);
    object[names[2]] = json::float_value(segment.end_ts);
    object[names[3]] = json::to_value(segment.confidence);
    return object;
}

std::string to_json(TranscriptSegment const& segment, JsonStyle style) { return json::dump(to_value(segment), style); }

Result<TranscriptSegment> transcript_segment_from_json(std::string_view text)
{
    static constexpr auto const& names = segment_fields;
    auto value = TRY(json::parse_strict(text));
    // The numbers passed to required and optional below are positions in this name table: 0 is
    // "text" and 3 is "confidence". Reordering the table means changing them and the indices in
    // to_value.
    auto f = TRY(::palavo::json::FieldReader::of(value, "TranscriptSegment", names, { .array_form = false }));
    TranscriptSegment segment;
    // The inner TRY returns when the key is missing, the outer one when its value cannot be read
    // as text. The two time fields follow the same pattern.
    segment.text = TRY(::palavo::json::text_for(*TRY(f.required(0)), names[0]));
    segment.start_ts = TRY(seconds_from(*TRY(f.required(1)), names[1]));
    segment.end_ts = TRY(seconds_from(*TRY(f.required(2)), names[2]));
    segment.confidence = TRY(f.optional(3, json::from_value<WordConfidence>));
    return segment;
}

std::string_view as_str(TranscriptionConfidenceFlag flag)
{
    // A value beyond the table gives an empty view instead of reading past its end.
    auto index = std::size_t(flag);
    return index < flag_tokens.size() ? flag_tokens[index] : std::string_view {};
}

// The match is exact and case-sensitive, and an unknown token gives no flag.
std::optional<TranscriptionConfidenceFlag> parse_confidence_flag(std::string_view text)
{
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
    // The flags are derived first, while vad and transcript still hold their values; both are
    // moved into the verdict further down.
    TranscriptionVerdict verdict;
    // Comparisons with NaN are false, so a non-number sets no flag.
    if (vad && vad->speech_pct <= 6.0f)
        verdict.confidence_flags.push_back(TranscriptionConfidenceFlag::VeryLowSpeech);
    // Both limits are inclusive and an absent measurement sets no flag. A speech percentage of 6.0
    // with an average of -1.2 gives both flags, low speech first; an average of -0.9 would leave
    // only the first.
    if (transcript.avg_logprob && *transcript.avg_logprob <= -1.0f)
        verdict.confidence_flags.push_back(TranscriptionConfidenceFlag::PossibleHallucinationLogprob);
    verdict.text = std::move(text);
    verdict.transcript = std::move(transcript);
    verdict.vad = std::move(vad);
    verdict.engine = engine;
    verdict.skipped_final_pass = std::move(skipped_final_pass);
    return verdict;
}

} // namespace palavo::pipeline
