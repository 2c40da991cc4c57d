#include <palavo/stt_tail/contracts_json.h>

#include <array>
#include <limits>
#include <utility>

#include <palavo/acoustic_ledger/json_value.h>
#include <palavo/stt_tail/sidecar_wire.h>

namespace palavo::stt {

namespace {

namespace lj = ledger::json;
using Json = lj::Json;

// ---- writing ----

Json optional_float(std::optional<float> value) { return value ? lj::float_value(*value) : Json(nullptr); }

Json range_value(TailSampleRange const& range)
{
    Json out = Json::object();
    out["session"] = range.session;
    out["capture_epoch"] = range.capture_epoch;
    out["sample_start"] = range.sample_start;
    out["sample_end"] = range.sample_end;
    return out;
}

Json identity_value(TailRequestIdentity const& identity)
{
    Json out = Json::object();
    out["request_id"] = identity.request_id;
    out["range"] = range_value(identity.range);
    return out;
}

Json segment_value(TimedTailSegment const& segment)
{
    Json out = Json::object();
    out["text"] = segment.text;
    out["range"] = range_value(segment.range);
    out["grain"] = std::string(as_str(segment.grain));
    out["confidence"] = lj::to_value(segment.confidence);
    return out;
}

Json evidence_value(TailProviderEvidence const& evidence)
{
    Json out = Json::object();
    out["source"] = std::string(as_str(evidence.source));
    out["revision"] = evidence.revision ? Json(*evidence.revision) : Json(nullptr);
    out["stability"] = std::string(as_str(evidence.stability));
    out["timing_quality"] = std::string(as_str(evidence.timing_quality));
    out["avg_logprob"] = optional_float(evidence.avg_logprob);
    out["segment_grain"] = std::string(as_str(evidence.segment_grain));
    out["vad_selected_samples"] = evidence.vad_selected_samples ? Json(*evidence.vad_selected_samples) : Json(nullptr);
    return out;
}

// ---- reading ----

// The keys of one object; unknown keys are left alone.
class Object {
public:
    static Result<Object> of(Json const& value, std::string_view record)
    {
        if (!value.is_object())
            return lj::invalid_type(value, fmt::format("struct {}", record));
        return Object(value);
    }

    // The key's value; none when absent.
    Json const* find(std::string_view key) const
    {
        auto it = m_value->find(std::string(key));
        return it == m_value->end() ? nullptr : &*it;
    }

    Result<Json const*> required(std::string_view key) const
    {
        if (auto const* value = find(key))
            return value;
        return err(ErrorKind::invalid_argument, "missing field `{}`", key);
    }

    // Absent or null is none.
    Json const* present(std::string_view key) const
    {
        auto const* value = find(key);
        return value && !value->is_null() ? value : nullptr;
    }

private:
    explicit Object(Json const& value)
        : m_value(&value)
    {
    }
    Json const* m_value;
};

template<typename T>
Result<T> integer(Json const& value, std::string_view key)
{
    if (!value.is_number_integer())
        return err(ErrorKind::invalid_argument, "invalid type: {}, expected an unsigned integer for `{}`",
            lj::type_name(value), key);
    if (!value.is_number_unsigned())
        return err(ErrorKind::invalid_argument, "invalid value: integer `{}` out of range for `{}`",
            value.get<std::int64_t>(), key);
    auto v = value.get<std::uint64_t>();
    if (v > std::uint64_t(std::numeric_limits<T>::max()))
        return err(ErrorKind::invalid_argument, "invalid value: integer `{}` out of range for `{}`", v, key);
    return T(v);
}

template<typename T>
Result<T> required_integer(Object const& object, std::string_view key)
{
    return integer<T>(*TRY(object.required(key)), key);
}

Result<std::string> string_of(Json const& value, std::string_view key)
{
    if (!value.is_string())
        return err(ErrorKind::invalid_argument, "invalid type: {}, expected a string for `{}`", lj::type_name(value), key);
    return value.get<std::string>();
}

Result<std::string> required_string(Object const& object, std::string_view key)
{
    return string_of(*TRY(object.required(key)), key);
}

Result<std::optional<std::string>> optional_string(Object const& object, std::string_view key)
{
    auto const* value = object.present(key);
    if (!value)
        return std::optional<std::string> {};
    return std::optional<std::string>(TRY(string_of(*value, key)));
}

// A number read as a 32-bit float; one past the float range is refused.
Result<std::optional<float>> optional_float(Object const& object, std::string_view key)
{
    auto const* value = object.present(key);
    if (!value)
        return std::optional<float> {};
    return std::optional<float>(TRY(::palavo::json::f32_of(*value, key)));
}

template<typename E, std::size_t N>
Result<E> token_of(Json const& value, std::string_view key, std::array<std::pair<std::string_view, E>, N> const& names)
{
    auto text = TRY(string_of(value, key));
    for (auto const& [name, item] : names)
        if (name == text)
            return item;
    std::string expected;
    for (auto const& [name, item] : names)
        expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", name);
    return err(ErrorKind::invalid_argument, "unknown variant `{}`, expected one of {}", text, expected);
}

constexpr std::array<std::pair<std::string_view, TailSegmentGrain>, 2> grain_names { {
    { "phrase", TailSegmentGrain::Phrase },
    { "word", TailSegmentGrain::Word },
} };

// Absent (or null) means phrase.
Result<TailSegmentGrain> grain_of(Object const& object, std::string_view key)
{
    auto const* value = object.present(key);
    if (!value)
        return TailSegmentGrain::Phrase;
    return token_of(*value, key, grain_names);
}

Result<TailSampleRange> range_from(Json const& value)
{
    auto object = TRY(Object::of(value, "TailSampleRange"));
    TailSampleRange range;
    range.session = TRY(required_string(object, "session"));
    range.capture_epoch = TRY(required_integer<std::uint64_t>(object, "capture_epoch"));
    range.sample_start = TRY(required_integer<std::uint64_t>(object, "sample_start"));
    range.sample_end = TRY(required_integer<std::uint64_t>(object, "sample_end"));
    return range;
}

Result<TailRequestIdentity> identity_from(Json const& value)
{
    auto object = TRY(Object::of(value, "TailRequestIdentity"));
    TailRequestIdentity identity;
    identity.request_id = TRY(required_integer<std::uint64_t>(object, "request_id"));
    identity.range = TRY_CONTEXT(range_from(*TRY(object.required("range"))), "range");
    return identity;
}

Result<TimedTailSegment> segment_from(Json const& value)
{
    auto object = TRY(Object::of(value, "TimedTailSegment"));
    TimedTailSegment segment;
    segment.text = TRY(required_string(object, "text"));
    segment.range = TRY_CONTEXT(range_from(*TRY(object.required("range"))), "range");
    segment.grain = TRY(grain_of(object, "grain"));
    if (auto const* confidence = object.present("confidence"))
        segment.confidence = TRY_CONTEXT(lj::from_value<WordConfidence>(*confidence), "confidence");
    return segment;
}

Result<TailProviderEvidence> evidence_from(Json const& value)
{
    static constexpr std::array<std::pair<std::string_view, TailEvidenceSource>, 3> sources { {
        { "apple_speech", TailEvidenceSource::AppleSpeech },
        { "whisper", TailEvidenceSource::Whisper },
        { "apple_dictation", TailEvidenceSource::AppleDictation },
    } };
    static constexpr std::array<std::pair<std::string_view, TailEvidenceStability>, 1> stabilities { {
        { "final", TailEvidenceStability::Final },
    } };
    static constexpr std::array<std::pair<std::string_view, TailTimingQuality>, 3> qualities { {
        { "exact_sample_range", TailTimingQuality::ExactSampleRange },
        { "compacted_speech_relative", TailTimingQuality::CompactedSpeechRelative },
        { "synthetic", TailTimingQuality::Synthetic },
    } };
    auto object = TRY(Object::of(value, "TailProviderEvidence"));
    TailProviderEvidence evidence;
    evidence.source = TRY(token_of(*TRY(object.required("source")), "source", sources));
    evidence.revision = TRY(optional_string(object, "revision"));
    evidence.stability = TRY(token_of(*TRY(object.required("stability")), "stability", stabilities));
    evidence.timing_quality = TRY(token_of(*TRY(object.required("timing_quality")), "timing_quality", qualities));
    evidence.avg_logprob = TRY(optional_float(object, "avg_logprob"));
    evidence.segment_grain = TRY(grain_of(object, "segment_grain"));
    if (auto const* samples = object.present("vad_selected_samples"))
        evidence.vad_selected_samples = TRY(integer<std::uint64_t>(*samples, "vad_selected_samples"));
    return evidence;
}

Result<TailProviderId> provider_id_from(Json const& value)
{
    static constexpr std::array<std::pair<std::string_view, TailProviderId>, 5> ids { {
        { "in_process", TailProviderId::InProcess },
        { "sidecar", TailProviderId::Sidecar },
        { "remote", TailProviderId::Remote },
        { "fake", TailProviderId::Fake },
        { "apple_dictation", TailProviderId::AppleDictation },
    } };
    return token_of(value, "provider_id", ids);
}

Json request_value(TailProviderRequest const& request)
{
    Json out = Json::object();
    out["identity"] = identity_value(request.identity);
    out["sample_rate"] = request.sample_rate;
    out["language"] = request.language ? Json(*request.language) : Json(nullptr);
    return out;
}

Json payload_value(TailProviderPayload const& payload)
{
    Json out = Json::object();
    out["identity"] = identity_value(payload.identity);
    out["text"] = payload.text;
    Json segments = Json::array();
    for (auto const& segment : payload.segments)
        segments.push_back(segment_value(segment));
    out["segments"] = std::move(segments);
    out["avg_logprob"] = optional_float(payload.avg_logprob);
    out["compression_ratio"] = optional_float(payload.compression_ratio);
    out["provider_id"] = std::string(tail_provider_id::json_name(payload.provider_id));
    out["elapsed_ms"] = payload.elapsed_ms;
    out["evidence"] = evidence_value(payload.evidence);
    return out;
}

Result<TailProviderRequest> request_from(Json const& value)
{
    auto object = TRY(Object::of(value, "TailProviderRequest"));
    TailProviderRequest request;
    request.identity = TRY_CONTEXT(identity_from(*TRY(object.required("identity"))), "identity");
    request.sample_rate = TRY(required_integer<std::uint32_t>(object, "sample_rate"));
    request.language = TRY(optional_string(object, "language"));
    return request;
}

Result<TailProviderPayload> payload_from(Json const& value)
{
    auto object = TRY(Object::of(value, "TailProviderPayload"));
    TailProviderPayload payload;
    payload.identity = TRY_CONTEXT(identity_from(*TRY(object.required("identity"))), "identity");
    payload.text = TRY(required_string(object, "text"));
    auto const* segments = TRY(object.required("segments"));
    if (!segments->is_array())
        return err(ErrorKind::invalid_argument, "invalid type: {}, expected a sequence for `segments`",
            lj::type_name(*segments));
    // A payload holds at most this many; a longer list is refused before it is copied.
    if (segments->size() > tail_max_segments)
        return err(ErrorKind::invalid_argument, "tail provider returned too many segments");
    for (auto const& segment : *segments)
        payload.segments.push_back(TRY_CONTEXT(segment_from(segment), "segments"));
    payload.avg_logprob = TRY(optional_float(object, "avg_logprob"));
    payload.compression_ratio = TRY(optional_float(object, "compression_ratio"));
    payload.provider_id = TRY(provider_id_from(*TRY(object.required("provider_id"))));
    payload.elapsed_ms = TRY(required_integer<std::uint64_t>(object, "elapsed_ms"));
    payload.evidence = TRY_CONTEXT(evidence_from(*TRY(object.required("evidence"))), "evidence");
    return payload;
}

Result<SidecarWireError> wire_error_from(Json const& value)
{
    static constexpr std::array<std::pair<std::string_view, SidecarWireError>, 3> kinds { {
        { "unauthorized", SidecarWireError::Unauthorized },
        { "protocol", SidecarWireError::Protocol },
        { "provider", SidecarWireError::Provider },
    } };
    return token_of(value, "error", kinds);
}

} // namespace

std::string to_json(TailProviderRequest const& request)
{
    return lj::dump(request_value(request), ledger::JsonStyle::compact);
}

std::string to_json(TailProviderPayload const& payload)
{
    return lj::dump(payload_value(payload), ledger::JsonStyle::compact);
}

Result<TailProviderRequest> tail_request_from_json(std::string_view json)
{
    return request_from(TRY(lj::parse_strict(json)));
}

Result<TailProviderPayload> tail_payload_from_json(std::string_view json)
{
    return payload_from(TRY(lj::parse_strict(json)));
}

std::string_view as_str(SidecarWireError error)
{
    switch (error) {
    case SidecarWireError::Unauthorized:
        return "unauthorized";
    case SidecarWireError::Protocol:
        return "protocol";
    case SidecarWireError::Provider:
        return "provider";
    }
    return "protocol";
}

std::string_view debug_name(SidecarWireError error)
{
    switch (error) {
    case SidecarWireError::Unauthorized:
        return "Unauthorized";
    case SidecarWireError::Protocol:
        return "Protocol";
    case SidecarWireError::Provider:
        return "Provider";
    }
    return "Protocol";
}

std::string to_json(SidecarWireRequest const& request)
{
    Json out = Json::object();
    out["protocol_version"] = request.protocol_version;
    out["token"] = request.token;
    out["request"] = request_value(request.request);
    return lj::dump(out, ledger::JsonStyle::compact);
}

std::string to_json(SidecarWireResponse const& response)
{
    Json out = Json::object();
    out["protocol_version"] = response.protocol_version;
    if (response.payload)
        out["payload"] = payload_value(*response.payload);
    if (response.error)
        out["error"] = std::string(as_str(*response.error));
    return lj::dump(out, ledger::JsonStyle::compact);
}

Result<SidecarWireRequest> sidecar_request_from_json(std::string_view json)
{
    auto value = TRY(lj::parse_strict(json));
    SidecarWireRequest request;
    if (value.is_array()) {
        if (value.size() != 3)
            return err(ErrorKind::invalid_argument, "invalid length {}, expected struct SidecarWireRequest with 3 elements",
                value.size());
        request.protocol_version = TRY(integer<std::uint8_t>(value[0], "protocol_version"));
        request.token = TRY(string_of(value[1], "token"));
        request.request = TRY_CONTEXT(request_from(value[2]), "request");
        return request;
    }
    auto object = TRY(Object::of(value, "SidecarWireRequest"));
    request.protocol_version = TRY(required_integer<std::uint8_t>(object, "protocol_version"));
    request.token = TRY(required_string(object, "token"));
    request.request = TRY_CONTEXT(request_from(*TRY(object.required("request"))), "request");
    return request;
}

Result<SidecarWireResponse> sidecar_response_from_json(std::string_view json)
{
    auto value = TRY(lj::parse_strict(json));
    auto object = TRY(Object::of(value, "SidecarWireResponse"));
    SidecarWireResponse response;
    response.protocol_version = TRY(required_integer<std::uint8_t>(object, "protocol_version"));
    if (auto const* payload = object.present("payload"))
        response.payload = TRY_CONTEXT(payload_from(*payload), "payload");
    if (auto const* error = object.present("error"))
        response.error = TRY(wire_error_from(*error));
    return response;
}

} // namespace palavo::stt
