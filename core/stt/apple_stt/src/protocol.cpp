#include <palavo/apple_stt/protocol.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <palavo/apple_stt/bridge_process.h>
#include <palavo/base/enum_names.h>
#include <palavo/base/json.h>
#include <palavo/base/text.h>
#include <palavo/base/utf8.h>

namespace palavo::apple_stt {

namespace {

using Json = palavo::json::Json;
using nlohmann::ordered_json;

// Reads optional typed keys; a present key of another type marks the object bad.
struct Reader {
    Json const& object;
    std::optional<std::string> failure;

    Json const* find(char const* key)
    {
        auto it = object.find(key);
        if (it == object.end() || it->is_null())
            return nullptr;
        return &*it;
    }
    void fail(char const* key, char const* type)
    {
        if (!failure)
            failure = fmt::format("key \"{}\" is not {}", key, type);
    }
    // The value at the key when `fits` holds for it; a present value that does not fit is marked `type`.
    template <class Fits>
    Json const* typed(char const* key, Fits fits, char const* type)
    {
        auto const* value = find(key);
        if (value && !fits(*value)) {
            fail(key, type);
            return nullptr;
        }
        return value;
    }
    std::optional<std::string> string(char const* key)
    {
        auto const* value = typed(key, [](Json const& v) { return v.is_string(); }, "a string");
        return value ? std::optional(value->get<std::string>()) : std::nullopt;
    }
    std::optional<bool> boolean(char const* key)
    {
        auto const* value = typed(key, [](Json const& v) { return v.is_boolean(); }, "a boolean");
        return value ? std::optional(value->get<bool>()) : std::nullopt;
    }
    std::optional<double> number(char const* key)
    {
        auto const* value = typed(key, [](Json const& v) { return v.is_number(); }, "a number");
        if (!value)
            return std::nullopt;
        auto number = palavo::json::f64_of(*value);
        if (!number) {
            fail(key, "a finite number");
            return std::nullopt;
        }
        return *number;
    }
    // A number that must fit a float (a segment's times and confidence).
    std::optional<float> f32(char const* key)
    {
        auto const* value = find(key);
        if (!value)
            return std::nullopt;
        auto number = palavo::json::f32_of(*value);
        if (!number) {
            fail(key, value->is_number() ? "within the f32 range" : "a number");
            return std::nullopt;
        }
        return *number;
    }
    std::optional<std::vector<BridgeSegment>> segments(char const* key)
    {
        auto const* value = find(key);
        if (!value)
            return std::nullopt;
        if (!value->is_array()) {
            fail(key, "an array");
            return std::nullopt;
        }
        std::vector<BridgeSegment> out;
        out.reserve(value->size());
        for (auto const& item : *value) {
            if (!item.is_object()) {
                fail(key, "an array of segments");
                return std::nullopt;
            }
            Reader segment { item, std::nullopt };
            auto text = segment.string("text");
            auto start = segment.f32("start_ts");
            auto end = segment.f32("end_ts");
            auto confidence = segment.f32("confidence");
            if (segment.failure) {
                failure = segment.failure;
                return std::nullopt;
            }
            if (!text || !start || !end) {
                if (!failure)
                    failure = "segment lacks \"text\", \"start_ts\" or \"end_ts\"";
                return std::nullopt;
            }
            out.push_back({ std::move(*text), *start, *end, confidence });
        }
        return out;
    }
};

// One line of the bridge: strict JSON (no repeated key, nothing after the
// value), no longer than the bridge's whole output may be.
Result<Json> parse_object(std::string_view text)
{
    auto parsed = palavo::json::parse_strict(text, { .max_bytes = bridge_stdout_limit, .max_depth = 16 });
    if (!parsed)
        return err(ErrorKind::corrupt, "not valid JSON");
    auto value = std::move(*parsed);
    if (!value.is_object())
        return err(ErrorKind::corrupt, "not a JSON object");
    return value;
}

// One line as a Record, its keys taken by `fill`; the first key of a wrong
// type refuses the line.
template<typename Record, typename Fill>
Result<Record> read_line(std::string_view text, Fill fill)
{
    auto object = TRY(parse_object(text));
    Reader reader { object, std::nullopt };
    Record record;
    fill(reader, record);
    if (reader.failure)
        return err(ErrorKind::corrupt, "{}", *reader.failure);
    return record;
}

} // namespace

std::string_view as_str(AppleDeadlinePolicy policy)
{
    return policy == AppleDeadlinePolicy::LiveFinal ? "live_final" : "whole_file";
}

namespace {

// In the order of `AppleSttBackend`.
constexpr std::string_view backend_names[] = { "speech_transcriber", "dictation_transcriber", "sf_speech_recognizer" };

} // namespace

std::string_view as_str(AppleSttBackend backend) { return enum_name(backend_names, backend, "sf_speech_recognizer"); }

std::optional<AppleSttBackend> apple_stt_backend::from_bridge(std::string_view text)
{
    return enum_named<AppleSttBackend>(backend_names, ascii_lower(trim(text)));
}

Result<std::string> request_line(BridgeRequest const& request)
{
    auto check = [](std::string_view text) { return is_valid_utf8(text); };
    bool valid = check(request.command) && check(request.locale) && (!request.audio_path || check(*request.audio_path))
        && (!request.backend || check(*request.backend));
    if (request.contextual_strings) {
        for (auto const& term : *request.contextual_strings)
            valid = valid && check(term);
    }
    if (!valid)
        return err(ErrorKind::invalid_argument, "request text is not valid UTF-8");
    ordered_json line = ordered_json::object();
    line["protocol_version"] = unsigned(request.protocol_version);
    line["command"] = request.command;
    line["locale"] = request.locale;
    if (request.audio_path)
        line["audio_path"] = *request.audio_path;
    if (request.contextual_strings)
        line["contextual_strings"] = *request.contextual_strings;
    line["allow_download"] = request.allow_download;
    if (request.deadline_policy)
        line["deadline_policy"] = as_str(*request.deadline_policy);
    if (request.backend)
        line["backend"] = *request.backend;
    return line.dump() + "\n";
}

std::string stream_header_line(std::uint32_t rate)
{
    return fmt::format("{{\"rate\":{},\"channels\":1}}\n", rate);
}

bool BridgeResponse::is_ok() const
{
    return ok || iequals_ascii(status, "ok");
}

Result<BridgeResponse> parse_bridge_response(std::string_view text)
{
    return read_line<BridgeResponse>(text, [](Reader& reader, BridgeResponse& response) {
        response.ok = reader.boolean("ok").value_or(false);
        response.status = reader.string("status").value_or("");
        response.text = reader.string("text").value_or("");
        response.segments = reader.segments("segments").value_or(std::vector<BridgeSegment> {});
        response.locale_supported = reader.boolean("locale_supported");
        response.locale_installed = reader.boolean("locale_installed");
        response.backend = reader.string("backend");
        response.error = reader.string("error");
        response.speech_auth = reader.string("speech_auth");
        response.processed_audio_seconds = reader.number("processed_audio_seconds");
    });
}

std::optional<StreamEventKind> StreamEventLine::kind() const
{
    // In the order of `StreamEventKind`; the bridge's word is read in any case.
    static constexpr std::string_view names[] = { "ready", "partial", "final", "error", "end" };
    if (!event)
        return std::nullopt;
    return enum_named<StreamEventKind>(names, ascii_lower(*event));
}

Result<StreamEventLine> parse_stream_event_line(std::string_view text)
{
    return read_line<StreamEventLine>(text, [](Reader& reader, StreamEventLine& line) {
        line.event = reader.string("event");
        line.text = reader.string("text");
        line.segments = reader.segments("segments");
        line.message = reader.string("message");
        line.error = reader.string("error");
    });
}

bool is_stream_event_line(std::string_view line)
{
    return line.find("\"event\"") != std::string_view::npos;
}

std::optional<TranscriptSegment> bridge_segment_to_transcript_segment(BridgeSegment const& segment)
{
    auto text = trim(segment.text);
    if (text.empty() || !std::isfinite(segment.start_ts) || !std::isfinite(segment.end_ts) || segment.end_ts < segment.start_ts)
        return std::nullopt;
    TranscriptSegment out;
    out.text = std::string(text);
    out.start_ts = segment.start_ts;
    out.end_ts = segment.end_ts;
    if (segment.confidence && std::isfinite(*segment.confidence) && *segment.confidence > 0.0f) {
        out.confidence = pipeline::WordConfidence { pipeline::WordConfidenceSource::AppleSegmentConfidence,
            std::int32_t(std::lround(std::clamp(double(*segment.confidence) * 1000.0, -2147483648.0, 2147483647.0))), 1 };
    }
    return out;
}

RawTranscript raw_transcript_from_bridge_response(BridgeResponse const& response)
{
    RawTranscript transcript;
    transcript.text = std::string(trim(response.text));
    for (auto const& segment : response.segments) {
        if (auto converted = bridge_segment_to_transcript_segment(segment))
            transcript.segments.push_back(std::move(*converted));
    }
    return transcript;
}

std::string stream_pcm_bytes(std::span<float const> samples)
{
    std::string bytes(samples.size() * 4, '\0');
    for (std::size_t i = 0; i < samples.size(); ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, &samples[i], 4);
        for (int b = 0; b < 4; ++b)
            bytes[i * 4 + std::size_t(b)] = char((bits >> (8 * b)) & 0xff);
    }
    return bytes;
}

} // namespace palavo::apple_stt
