#include <palavo/pipeline_contracts/transcript.h>

#include <array>
#include <limits>

#include "strict_json.h"

namespace palavo::pipeline {

using json_detail::Json;

namespace {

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

Json confidence_json(std::optional<WordConfidence> const& confidence)
{
    if (!confidence)
        return nullptr;
    Json object = Json::object();
    object["source"] = std::string(ledger::as_str(confidence->source));
    object["milli_value"] = confidence->milli_value;
    object["token_count"] = confidence->token_count;
    return object;
}

std::unexpected<Error> invalid_type(Json const& value, std::string_view expected)
{
    return err(ErrorKind::invalid_argument, "invalid type: {}, expected {}", json_detail::type_name(value), expected);
}

template<typename T>
Result<T> integer_in_range(Json const& value, std::string_view field)
{
    if (!value.is_number_integer())
        return invalid_type(value, fmt::format("{} for `{}`", std::is_signed_v<T> ? "i32" : "u16", field));
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v > std::uint64_t(std::numeric_limits<T>::max()))
            return err(ErrorKind::invalid_argument, "invalid value: integer `{}` out of range for `{}`", v, field);
        return T(v);
    }
    auto v = value.get<std::int64_t>();
    if (v < std::int64_t(std::numeric_limits<T>::min()) || v > std::int64_t(std::numeric_limits<T>::max()))
        return err(ErrorKind::invalid_argument, "invalid value: integer `{}` out of range for `{}`", v, field);
    return T(v);
}

Result<WordConfidenceSource> confidence_source(Json const& value)
{
    if (!value.is_string())
        return invalid_type(value, "variant identifier");
    auto text = value.get<std::string>();
    if (auto source = ledger::parse_word_confidence_source(text))
        return *source;
    return err(ErrorKind::invalid_argument,
        "unknown variant `{}`, expected one of `whisper_token_logprob`, `apple_segment_confidence`, "
        "`vendor_word_probability`",
        text);
}

Result<WordConfidence> confidence_from(Json const& value)
{
    Json const* source = nullptr;
    Json const* milli = nullptr;
    Json const* tokens = nullptr;
    if (value.is_array()) {
        if (value.size() != 3)
            return err(ErrorKind::invalid_argument, "invalid length {}, expected struct WordConfidence with 3 elements", value.size());
        source = &value[0];
        milli = &value[1];
        tokens = &value[2];
    } else if (value.is_object()) {
        auto find = [&](char const* key) -> Json const* {
            auto it = value.find(key);
            return it == value.end() ? nullptr : &*it;
        };
        source = find("source");
        milli = find("milli_value");
        tokens = find("token_count");
        if (!source)
            return err(ErrorKind::invalid_argument, "missing field `source`");
        if (!milli)
            return err(ErrorKind::invalid_argument, "missing field `milli_value`");
        if (!tokens)
            return err(ErrorKind::invalid_argument, "missing field `token_count`");
    } else {
        return invalid_type(value, "struct WordConfidence");
    }
    WordConfidence confidence;
    confidence.source = TRY(confidence_source(*source));
    confidence.milli_value = TRY(integer_in_range<std::int32_t>(*milli, "milli_value"));
    confidence.token_count = TRY(integer_in_range<std::uint16_t>(*tokens, "token_count"));
    return confidence;
}

Result<float> seconds_from(Json const& value, std::string_view field)
{
    if (!value.is_number())
        return invalid_type(value, fmt::format("f32 for `{}`", field));
    return value.get<float>();
}

} // namespace

std::string to_json(TranscriptSegment const& segment, JsonStyle style)
{
    Json object = Json::object();
    object["text"] = segment.text;
    object["start_ts"] = json_detail::float_value(segment.start_ts);
    object["end_ts"] = json_detail::float_value(segment.end_ts);
    object["confidence"] = confidence_json(segment.confidence);
    // Replace invalid UTF-8 rather than throw: the text comes from recognisers.
    return object.dump(style == JsonStyle::pretty ? 2 : -1, ' ', false, Json::error_handler_t::replace);
}

Result<TranscriptSegment> transcript_segment_from_json(std::string_view text)
{
    auto value = TRY(json_detail::parse_strict(text));
    if (!value.is_object())
        return invalid_type(value, "struct TranscriptSegment");
    TranscriptSegment segment;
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
    if (auto it = value.find("confidence"); it != value.end() && !it->is_null())
        segment.confidence = TRY_CONTEXT(confidence_from(*it), "confidence");
    return segment;
}

std::string_view as_str(TranscriptionConfidenceFlag flag)
{
    auto index = std::size_t(flag);
    return index < flag_tokens.size() ? flag_tokens[index] : std::string_view {};
}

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
    TranscriptionVerdict verdict;
    // Comparisons with NaN are false, so a non-number sets no flag.
    if (vad && vad->speech_pct <= 6.0f)
        verdict.confidence_flags.push_back(TranscriptionConfidenceFlag::VeryLowSpeech);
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
