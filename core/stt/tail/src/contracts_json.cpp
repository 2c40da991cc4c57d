/*
 * Writes tail provider requests, payloads and sidecar messages as compact JSON and reads them
 * back. Each inner record has one list of field names, and its writer and reader both address
 * fields by position in that list. Reading parses the text strictly, then descends through the
 * nested records and returns the first error, with the names of the enclosing fields in front.
 * Apart from the cap on segments, the readers settle only shape and types; whether ranges, lengths
 * and grains agree is left to validate and validate_pcm.
 */
#include <palavo/stt_tail/contracts_json.h>

#include <array>
#include <limits>
#include <span>
#include <utility>

#include <palavo/acoustic_ledger/json_value.h>
#include <palavo/base/json.h>
#include <palavo/base/json_or_null.h>
#include <palavo/stt_tail/sidecar_wire.h>

#include "contract_names.h"

namespace palavo::stt {

namespace {

namespace lj = ledger::json;
using Json = lj::Json;

// ---- writing ----

Json optional_float(std::optional<float> value) { return value ? lj::float_value(*value) : Json(nullptr); }

// The position in this list is what range_value and range_from use, so index 3 means `sample_end`
// in both. Moving or inserting a name means renumbering both functions; a mismatch between two
// integer fields would still compile and parse.
constexpr std::array<std::string_view, 4> tail_sample_range_fields { "session", "capture_epoch", "sample_start",
    "sample_end" };

Json range_value(TailSampleRange const& range)
{
    auto const& names = tail_sample_range_fields;
    Json out = Json::object();
    out[names[0]] = range.session;
    out[names[1]] = range.capture_epoch;
    out[names[2]] = range.sample_start;
    out[names[3]] = range.sample_end;
    return out;
}

// Shared by identity_value and identity_from, which must keep the same numbering.
constexpr std::array<std::string_view, 2> tail_request_identity_fields { "request_id", "range" };

Json identity_value(TailRequestIdentity const& identity)
{
    auto const& names = tail_request_identity_fields;
    Json out = Json::object();
    out[names[0]] = identity.request_id;
    out[names[1]] = range_value(identity.range);
    return out;
}

constexpr std::array<std::string_view, 4> timed_tail_segment_fields { "text", "range", "grain", "confidence" };

Json segment_value(TimedTailSegment const& segment)
{
    auto const& names = timed_tail_segment_fields;
    Json out = Json::object();
    out[names[0]] = segment.text;
    out[names[1]] = range_value(segment.range);
    // The names from as_str come from the same table that grain_of searches, so a written grain
    // reads back as the same value.
    out[names[2]] = std::string(as_str(segment.grain));
    out[names[3]] = lj::to_value(segment.confidence);
    return out;
}

// Shared by evidence_value and evidence_from; the numbers there follow this order.
constexpr std::array<std::string_view, 7> tail_provider_evidence_fields { "source", "revision", "stability",
    "timing_quality", "avg_logprob", "segment_grain", "vad_selected_samples" };

Json evidence_value(TailProviderEvidence const& evidence)
{
    auto const& names = tail_provider_evidence_fields;
    Json out = Json::object();
    out[names[0]] = std::string(as_str(evidence.source));
    // An empty optional is written as null rather than left out, so the key is there in every
    // record. The reader takes null and a missing key alike.
    out[names[1]] = ::palavo::json::or_null<Json>(evidence.revision);
    out[names[2]] = std::string(as_str(evidence.stability));
    out[names[3]] = std::string(as_str(evidence.timing_quality));
    out[names[4]] = optional_float(evidence.avg_logprob);
    out[names[5]] = std::string(as_str(evidence.segment_grain));
    out[names[6]] = ::palavo::json::or_null<Json>(evidence.vad_selected_samples);
    return out;
}

// ---- reading ----
//
// Records are objects (unknown keys are left alone); a scalar's error names
// its field ("expected a string for `text`"), a nested record's error gets
// the field as its context ("identity: range: missing field `sample_end`").

using ::palavo::json::FieldPolicy;
using ::palavo::json::FieldReader;

// Passed by every reader here except the one for SidecarWireRequest, so the other records are
// refused when they come as arrays.
constexpr FieldPolicy objects_only { .array_form = false };

template<typename T>
Result<T> integer(Json const& value, std::string_view key)
{
    return ::palavo::json::integer_of<T>(value, key, "an unsigned integer");
}

template<typename T>
Result<T> required_integer(FieldReader const& fields, std::size_t index)
{
    // The inner TRY returns early when the field is missing, so the pointer is dereferenced only
    // on success. The name is passed along for the error text.
    return integer<T>(*TRY(fields.required(index)), fields.name(index));
}

Result<std::string> required_string(FieldReader const& fields, std::size_t index)
{
    return ::palavo::json::text_for(*TRY(fields.required(index)), fields.name(index));
}

Result<std::optional<std::string>> optional_string(FieldReader const& fields, std::size_t index)
{
    // A null pointer here stands for a missing key or a null value, and both give an empty
    // optional. A value of the wrong type is still an error, not an empty result.
    auto const* value = fields.present(index);
    if (!value)
        return std::optional<std::string> {};
    return std::optional<std::string>(TRY(::palavo::json::text_for(*value, fields.name(index))));
}

// A number read as a 32-bit float; one past the float range is refused.
Result<std::optional<float>> optional_float(FieldReader const& fields, std::size_t index)
{
    auto const* value = fields.present(index);
    if (!value)
        return std::optional<float> {};
    return std::optional<float>(TRY(::palavo::json::f32_of(*value, fields.name(index))));
}

// A token of E, named in the order of E's values.
template<typename E>
Result<E> token_of(Json const& value, std::string_view key, std::span<std::string_view const> names)
{
    auto text = TRY(::palavo::json::text_for(value, key));
    // The index of the matching name is cast straight to the enum, so the list must follow the
    // enum's order: "word" is at index 1 and becomes TailSegmentGrain::Word. An unknown name is an
    // error and has no fallback, unlike the writing side, where as_str has a default.
    return E(TRY(::palavo::json::name_index(text, names)));
}

template<typename E>
Result<E> required_token(FieldReader const& fields, std::size_t index, std::span<std::string_view const> names)
{
    return token_of<E>(*TRY(fields.required(index)), fields.name(index), names);
}

// Absent (or null) means phrase.
Result<TailSegmentGrain> grain_of(FieldReader const& fields, std::size_t index)
{
    auto const* value = fields.present(index);
    if (!value)
        return TailSegmentGrain::Phrase;
    return token_of<TailSegmentGrain>(*value, fields.name(index), contract_names::segment_grains);
}

// A nested record, its errors in the context of its field.
template<typename Read>
auto required_record(FieldReader const& fields, std::size_t index, Read read) -> decltype(read(std::declval<Json const&>()))
{
    // The return type is that of the reader passed in, so one helper serves ranges, identities,
    // requests and evidence. Each level adds its own field name, which builds up the path in front
    // of a deep error.
    return with_context(read(*TRY(fields.required(index))), std::string(fields.name(index)));
}

Result<TailSampleRange> range_from(Json const& value)
{
    static constexpr auto const& names = tail_sample_range_fields;
    auto fields = TRY(FieldReader::of(value, "TailSampleRange", names, objects_only));
    // The ends are not compared here: a range of 320..160 parses, and sample_len refuses it later.
    TailSampleRange range;
    range.session = TRY(required_string(fields, 0));
    range.capture_epoch = TRY(required_integer<std::uint64_t>(fields, 1));
    range.sample_start = TRY(required_integer<std::uint64_t>(fields, 2));
    range.sample_end = TRY(required_integer<std::uint64_t>(fields, 3));
    return range;
}

Result<TailRequestIdentity> identity_from(Json const& value)
{
    static constexpr auto const& names = tail_request_identity_fields;
    auto fields = TRY(FieldReader::of(value, "TailRequestIdentity", names, objects_only));
    TailRequestIdentity identity;
    identity.request_id = TRY(required_integer<std::uint64_t>(fields, 0));
    identity.range = TRY(required_record(fields, 1, range_from));
    return identity;
}

Result<TimedTailSegment> segment_from(Json const& value)
{
    static constexpr auto const& names = timed_tail_segment_fields;
    auto fields = TRY(FieldReader::of(value, "TimedTailSegment", names, objects_only));
    TimedTailSegment segment;
    segment.text = TRY(required_string(fields, 0));
    segment.range = TRY(required_record(fields, 1, range_from));
    segment.grain = TRY(grain_of(fields, 2));
    // Confidence may be missing or null, in which case the segment keeps its default. If present
    // it must parse, and a failure is reported under "confidence".
    if (auto const* confidence = fields.present(3))
        segment.confidence = TRY_CONTEXT(lj::from_value<WordConfidence>(*confidence), "confidence");
    return segment;
}

Result<TailProviderEvidence> evidence_from(Json const& value)
{
    static constexpr auto const& names = tail_provider_evidence_fields;
    auto fields = TRY(FieldReader::of(value, "TailProviderEvidence", names, objects_only));
    TailProviderEvidence evidence;
    evidence.source = TRY(required_token<TailEvidenceSource>(fields, 0, contract_names::evidence_sources));
    evidence.revision = TRY(optional_string(fields, 1));
    evidence.stability = TRY(required_token<TailEvidenceStability>(fields, 2, contract_names::stabilities));
    evidence.timing_quality = TRY(required_token<TailTimingQuality>(fields, 3, contract_names::timing_qualities));
    evidence.avg_logprob = TRY(optional_float(fields, 4));
    // A missing grain means phrase here as well. Evidence without one beside word segments
    // therefore parses, but validate then refuses the payload.
    evidence.segment_grain = TRY(grain_of(fields, 5));
    // This field is optional, so required_integer does not fit; the value goes to integer directly
    // with its name from the same list.
    if (auto const* samples = fields.present(6))
        evidence.vad_selected_samples = TRY(integer<std::uint64_t>(*samples, names[6]));
    return evidence;
}

// The providers' JSON names, in the order of TailProviderId.
std::array<std::string_view, std::size_t(TailProviderId::AppleDictation) + 1> const provider_ids = [] {
    // Filled from json_name, the function payload_value also writes with, so the two directions
    // cannot drift apart. The size rests on AppleDictation being the last value: a provider added
    // after it would be written but not recognised on reading until the bound is moved. The table
    // holds views, so json_name must return text that outlives it.
    std::array<std::string_view, std::size_t(TailProviderId::AppleDictation) + 1> names;
    for (std::size_t index = 0; index < names.size(); ++index)
        names[index] = tail_provider_id::json_name(TailProviderId(index));
    return names;
}();

constexpr std::array<std::string_view, 3> tail_provider_request_fields { "identity", "sample_rate", "language" };

Json request_value(TailProviderRequest const& request)
{
    auto const& names = tail_provider_request_fields;
    Json out = Json::object();
    out[names[0]] = identity_value(request.identity);
    out[names[1]] = request.sample_rate;
    out[names[2]] = ::palavo::json::or_null<Json>(request.language);
    return out;
}

// Shared by payload_value and payload_from. `avg_logprob` also appears inside `evidence`, and
// validate requires the two copies to match.
constexpr std::array<std::string_view, 8> tail_provider_payload_fields { "identity", "text", "segments", "avg_logprob",
    "compression_ratio", "provider_id", "elapsed_ms", "evidence" };

Json payload_value(TailProviderPayload const& payload)
{
    auto const& names = tail_provider_payload_fields;
    Json out = Json::object();
    out[names[0]] = identity_value(payload.identity);
    out[names[1]] = payload.text;
    // Starts as an array so that a payload without segments is written as an empty list;
    // payload_from requires the key and refuses anything but an array.
    Json segments = Json::array();
    for (auto const& segment : payload.segments)
        segments.push_back(segment_value(segment));
    out[names[2]] = std::move(segments);
    // Uses the same helper as the copy in evidence_value, so equal floats are written alike and
    // can still pass validate's exact comparison after reading.
    out[names[3]] = optional_float(payload.avg_logprob);
    out[names[4]] = optional_float(payload.compression_ratio);
    out[names[5]] = std::string(tail_provider_id::json_name(payload.provider_id));
    out[names[6]] = payload.elapsed_ms;
    out[names[7]] = evidence_value(payload.evidence);
    return out;
}

Result<TailProviderRequest> request_from(Json const& value)
{
    static constexpr auto const& names = tail_provider_request_fields;
    auto fields = TRY(FieldReader::of(value, "TailProviderRequest", names, objects_only));
    TailProviderRequest request;
    request.identity = TRY(required_record(fields, 0, identity_from));
    // A rate of zero parses; validate_pcm is where it is refused.
    request.sample_rate = TRY(required_integer<std::uint32_t>(fields, 1));
    request.language = TRY(optional_string(fields, 2));
    return request;
}

Result<TailProviderPayload> payload_from(Json const& value)
{
    static constexpr auto const& names = tail_provider_payload_fields;
    auto fields = TRY(FieldReader::of(value, "TailProviderPayload", names, objects_only));
    TailProviderPayload payload;
    payload.identity = TRY(required_record(fields, 0, identity_from));
    payload.text = TRY(required_string(fields, 1));
    // Read by hand because it is a list, not a record: first its presence, then its type, then its
    // length, and only then the elements.
    auto const* segments = TRY(fields.required(2));
    if (!segments->is_array())
        return lj::invalid_type(*segments, "a sequence for `segments`");
    // A payload holds at most this many; a longer list is refused before it is copied.
    if (segments->size() > tail_max_segments)
        return err(ErrorKind::invalid_argument, "tail provider returned too many segments");
    // Stops at the first bad segment. The context is the field name alone, so the error does not
    // tell which element failed.
    for (auto const& segment : *segments)
        payload.segments.push_back(TRY_CONTEXT(segment_from(segment), "segments"));
    payload.avg_logprob = TRY(optional_float(fields, 3));
    payload.compression_ratio = TRY(optional_float(fields, 4));
    payload.provider_id = TRY(required_token<TailProviderId>(fields, 5, provider_ids));
    payload.elapsed_ms = TRY(required_integer<std::uint64_t>(fields, 6));
    // The payload is returned without a call to validate, so a caller that relies on ordered
    // segments or matching confidence has to run it.
    payload.evidence = TRY(required_record(fields, 7, evidence_from));
    return payload;
}

// In the order of SidecarWireError.
constexpr std::array<std::string_view, 3> wire_errors { "unauthorized", "protocol", "provider" };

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
    // A syntax error returns from the inner TRY before any field is looked at, so field errors
    // arise only for well-formed JSON.
    return request_from(TRY(lj::parse_strict(json)));
}

Result<TailProviderPayload> tail_payload_from_json(std::string_view json)
{
    return payload_from(TRY(lj::parse_strict(json)));
}

// Out of range reads as a protocol error, as the wire does.
std::string_view as_str(SidecarWireError error)
{
    // The position doubles as the value, so wire_errors must keep the enum's order. A value of 7,
    // past the three names, gives "protocol".
    auto const at = std::size_t(error);
    return at < wire_errors.size() ? wire_errors[at] : wire_errors[1];
}

std::string_view debug_name(SidecarWireError error)
{
    // A separate list from wire_errors, with capitals, which the JSON functions here do not use. A
    // new error value needs a name at the same position in both.
    static constexpr std::array<std::string_view, 3> names { "Unauthorized", "Protocol", "Provider" };
    auto const at = std::size_t(error);
    return at < names.size() ? names[at] : names[1];
}

std::string to_json(SidecarWireRequest const& request)
{
    Json out = Json::object();
    // These keys are spelled out again in sidecar_request_from_json, so a renamed key must change
    // in both places.
    out["protocol_version"] = request.protocol_version;
    out["token"] = request.token;
    out["request"] = request_value(request.request);
    return lj::dump(out, ledger::JsonStyle::compact);
}

std::string to_json(SidecarWireResponse const& response)
{
    Json out = Json::object();
    out["protocol_version"] = response.protocol_version;
    // Payload and error are left out when empty, where the inner records write null. The reader
    // treats both forms the same, and nothing here forces exactly one of the two to be set.
    if (response.payload)
        out["payload"] = payload_value(*response.payload);
    if (response.error)
        out["error"] = std::string(as_str(*response.error));
    return lj::dump(out, ledger::JsonStyle::compact);
}

Result<SidecarWireRequest> sidecar_request_from_json(std::string_view json)
{
    // The order matters beyond the numbering below, since it is also the order of the array form:
    // version, token, request. Moving a name would change what such a message means.
    static constexpr std::array<std::string_view, 3> names { "protocol_version", "token", "request" };
    auto value = TRY(lj::parse_strict(json));
    // The client may send the record as an array of its fields.
    auto fields = TRY(FieldReader::of(value, "SidecarWireRequest", names));
    SidecarWireRequest request;
    request.protocol_version = TRY(required_integer<std::uint8_t>(fields, 0));
    request.token = TRY(required_string(fields, 1));
    // Only the outer record may be an array. request_from takes objects only, so the third element
    // must still be an object.
    request.request = TRY(required_record(fields, 2, request_from));
    return request;
}

Result<SidecarWireResponse> sidecar_response_from_json(std::string_view json)
{
    static constexpr std::array<std::string_view, 3> names { "protocol_version", "payload", "error" };
    auto value = TRY(lj::parse_strict(json));
    auto fields = TRY(FieldReader::of(value, "SidecarWireResponse", names, objects_only));
    SidecarWireResponse response;
    // The version is required but only read, not compared with an expected one; it is handed back
    // for the caller to judge.
    response.protocol_version = TRY(required_integer<std::uint8_t>(fields, 0));
    // Both fields are optional and independent, so a response holding just a version parses with
    // neither set. Callers must be ready for neither as well as both.
    if (auto const* payload = fields.present(1))
        response.payload = TRY_CONTEXT(payload_from(*payload), "payload");
    // An error name outside wire_errors fails the whole read; the fallback to "protocol" applies
    // to writing only.
    if (auto const* error = fields.present(2))
        response.error = TRY(token_of<SidecarWireError>(*error, names[2], wire_errors));
    return response;
}

} // namespace palavo::stt
