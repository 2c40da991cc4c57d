/*
 * Turns a line of JSON into a request or a stream header, and turns responses and stream events
 * back into one line of JSON each. Decoding goes through Decoder, which accepts snake_case and
 * camelCase keys alike and keeps the first reason for a failure. Encoding refuses non-finite
 * numbers before any JSON is built, then leaves optional fields out when they are unset. The
 * descriptor helpers at the end carry those lines and take care of interrupted calls and partial
 * writes.
 */
#include <palavo/stt_bridge/protocol.h>

#include <cerrno>
#include <cmath>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <palavo/base/unicode.h>

namespace palavo::stt_bridge {

using nlohmann::json;

// The views point at string literals, so they stay valid for the life of the process.
// encode_response writes these names out as the "backend" value.
std::string_view backend_name(SttBackend backend)
{
    switch (backend) {
    case SttBackend::speech_transcriber:
        return "speech_transcriber";
    case SttBackend::dictation_transcriber:
        return "dictation_transcriber";
    case SttBackend::sf_speech_recognizer:
        return "sf_speech_recognizer";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can still warn when a new enumerator is not handled.
    return "sf_speech_recognizer";
}

// The prefix comes from the kind. A missing audio path ignores the message, and a platform error
// passes its message through without a prefix.
std::string BridgeError::text() const
{
    switch (kind) {
    case Kind::invalid_input:
        return "invalid_input: " + message;
    case Kind::unsupported_command:
        return "unsupported_command: " + message;
    case Kind::runtime:
        return "runtime_error: " + message;
    case Kind::missing_audio_path:
        return "missing_audio_path";
    case Kind::platform:
        return message;
    }
    return message;
}

// parse_auth in the scripted engine runs this mapping backwards by trying 0 to 3, so the four
// names must stay distinct and the numbers contiguous.
std::string_view authorization_text(int raw_status)
{
    switch (raw_status) {
    case 0:
        return "not_determined";
    case 1:
        return "denied";
    case 2:
        return "restricted";
    case 3:
        return "authorized";
    default:
        return "unknown";
    }
}

// An underscore is dropped only when a letter follows: "audio_path" gives "audioPath", while
// "part_1" and a trailing underscore stay as they are. A key already in camel case passes through
// unchanged, which is what lets Decoder::find accept both spellings.
std::string snake_to_camel(std::string_view key)
{
    std::string out;
    out.reserve(key.size());
    for (std::size_t i = 0; i < key.size(); ++i) {
        char c = key[i];
        if (c == '_' && i + 1 < key.size() && std::isalpha(static_cast<unsigned char>(key[i + 1]))) {
            out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(key[i + 1]))));
            ++i;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

namespace {

std::string_view json_type_name(json const& value)
{
    return value.type_name();
}

// Field decoding with the reasons a reader needs: which key, what was expected.
struct Decoder {
    json const& object;
    std::string why;

    // Each key is converted before the comparison, and the last match wins. The JSON object
    // iterates in sorted key order and 'P' sorts before '_', so if both "audioPath" and
    // "audio_path" are present, the snake_case one is used.
    json const* find(std::string_view camel) const
    {
        json const* found = nullptr;
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (snake_to_camel(it.key()) == camel)
                found = &it.value();
        }
        return found;
    }

    // Keeps the first reason and drops later ones. It returns false so that a caller can record
    // the reason and leave in one statement.
    bool fail(std::string reason)
    {
        if (why.empty())
            why = std::move(reason);
        return false;
    }

    // An explicit null counts as missing. The snake_case key is used only for the message, the
    // camelCase one for the lookup.
    bool required_string(std::string_view key, std::string_view camel, std::string& out)
    {
        auto const* value = find(camel);
        if (!value || value->is_null())
            return fail(fmt::format("key \"{}\" not found", key));
        if (!value->is_string())
            return fail(fmt::format("key \"{}\": expected a string, found {}", key, json_type_name(*value)));
        out = value->get<std::string>();
        return true;
    }

    // Absent and null both succeed and leave out untouched; a value of another type is still an
    // error.
    bool optional_string(std::string_view key, std::string_view camel, std::optional<std::string>& out)
    {
        auto const* value = find(camel);
        if (!value || value->is_null())
            return true;
        if (!value->is_string())
            return fail(fmt::format("key \"{}\": expected a string, found {}", key, json_type_name(*value)));
        out = value->get<std::string>();
        return true;
    }
};

} // namespace

// Fields are checked in a fixed order and the first bad one decides the error, so a request is
// returned only when every known field has decoded. Unknown keys are ignored.
BridgeResult<BridgeRequest> decode_request(std::string_view line)
{
    // The message quotes the input line, so a line that is not valid UTF-8 is replaced by a marker
    // to keep the message itself valid text.
    auto failure = [&](std::string const& why) {
        std::string payload = is_valid_utf8(line) ? std::string(line) : std::string("<non-utf8>");
        return fail(BridgeError::invalid_input(fmt::format("decode failed: {}. payload={}", why, payload)));
    };

    json document;
    try {
        document = json::parse(line);
    } catch (json::exception const& e) {
        return failure(fmt::format("the data is not valid JSON ({})", e.what()));
    }
    if (!document.is_object())
        return failure(fmt::format("expected a JSON object, found {}", json_type_name(document)));

    Decoder decoder { document, {} };
    BridgeRequest request;

    auto const* version = decoder.find("protocolVersion");
    if (!version || version->is_null())
        return failure("key \"protocol_version\" not found");
    if (!version->is_number_integer())
        return failure(fmt::format("key \"protocol_version\": expected an integer, found {}", json_type_name(*version)));
    // The parser stores non-negative integers as unsigned. 9223372036854775807 still fits long
    // long; 9223372036854775808 would turn negative in the conversion below, so it is rejected
    // here.
    if (version->is_number_unsigned() && version->get<unsigned long long>() > (1ULL << 63) - 1)
        return failure("key \"protocol_version\": number does not fit an integer");
    request.protocol_version = version->get<long long>();

    // The chain stops at the first failure, so decoder.why describes that field.
    if (!decoder.required_string("command", "command", request.command)
        || !decoder.required_string("locale", "locale", request.locale)
        || !decoder.optional_string("audio_path", "audioPath", request.audio_path)
        || !decoder.optional_string("backend", "backend", request.backend))
        return failure(decoder.why);

    if (auto const* strings = decoder.find("contextualStrings"); strings && !strings->is_null()) {
        if (!strings->is_array())
            return failure(fmt::format("key \"contextual_strings\": expected an array, found {}", json_type_name(*strings)));
        // The items are gathered in a local list and assigned only after each one has proved to be
        // a string. An empty array is valid and assigns an empty list.
        std::vector<std::string> list;
        for (auto const& item : *strings) {
            if (!item.is_string())
                return failure(fmt::format("key \"contextual_strings\": expected an array of strings, found {}", json_type_name(item)));
            list.push_back(item.get<std::string>());
        }
        request.contextual_strings = std::move(list);
    }

    // This flag has no default: a request that leaves it out, or sets it to null, is rejected.
    auto const* download = decoder.find("allowDownload");
    if (!download || download->is_null())
        return failure("key \"allow_download\" not found");
    if (!download->is_boolean())
        return failure(fmt::format("key \"allow_download\": expected a boolean, found {}", json_type_name(*download)));
    request.allow_download = download->get<bool>();

    // When the policy is absent or null, the request keeps the value it was constructed with. An
    // unknown name is an error, not a fallback.
    if (auto const* policy = decoder.find("deadlinePolicy"); policy && !policy->is_null()) {
        if (!policy->is_string())
            return failure(fmt::format("key \"deadline_policy\": expected a string, found {}", json_type_name(*policy)));
        auto value = policy->get<std::string>();
        if (value == "live_final")
            request.deadline_policy = DeadlinePolicy::live_final;
        else if (value == "whole_file")
            request.deadline_policy = DeadlinePolicy::whole_file;
        else
            return failure(fmt::format("key \"deadline_policy\": cannot initialize AppleDeadlinePolicy from invalid value \"{}\"", value));
    }
    return request;
}

// The first word is the command and the second the locale; further words are ignored. With no
// words the command is left empty, and with fewer than two the locale is "pl-PL".
BridgeRequest request_from_words(std::vector<std::string> const& words)
{
    BridgeRequest request;
    request.protocol_version = 1;
    request.command = words.empty() ? std::string() : words[0];
    request.locale = words.size() >= 2 ? words[1] : std::string("pl-PL");
    request.allow_download = false;
    return request;
}

namespace {

// JSON has no NaN or infinity, and the library would write them as null. The encoders call this
// first so that such a value becomes an error instead.
bool all_finite(std::vector<BridgeSegment> const& segments)
{
    for (auto const& s : segments) {
        if (!std::isfinite(s.start_ts) || !std::isfinite(s.end_ts) || (s.confidence && !std::isfinite(*s.confidence)))
            return false;
    }
    return true;
}

json segments_json(std::vector<BridgeSegment> const& segments)
{
    json list = json::array();
    for (auto const& s : segments) {
        // Confidence is added only when known, so a reader sees a missing key and not a null.
        json item = { { "text", s.text }, { "start_ts", s.start_ts }, { "end_ts", s.end_ts } };
        if (s.confidence)
            item["confidence"] = *s.confidence;
        list.push_back(std::move(item));
    }
    return list;
}

// The indent of -1 keeps the output on one line, and line breaks inside strings are escaped, so
// the newline added by write_line is the only one in the message.
std::string dump(json const& value)
{
    // Recogniser text is UTF-8; a stray invalid byte must not lose the answer.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

} // namespace

Result<std::string> encode_response(BridgeResponse const& response)
{
    if (!all_finite(response.segments) || (response.processed_audio_seconds && !std::isfinite(*response.processed_audio_seconds)))
        return err("unable to encode a non-finite number in JSON");
    json out = {
        { "ok", response.ok },
        { "status", response.status },
        { "text", response.text },
        { "segments", segments_json(response.segments) },
        { "speech_auth", response.speech_auth },
    };
    if (response.locale_supported)
        out["locale_supported"] = *response.locale_supported;
    if (response.locale_installed)
        out["locale_installed"] = *response.locale_installed;
    if (response.backend)
        out["backend"] = backend_name(*response.backend);
    if (response.error)
        out["error"] = *response.error;
    if (response.processed_audio_seconds)
        out["processed_audio_seconds"] = *response.processed_audio_seconds;
    return dump(out);
}

// Every failure gives an empty result without a reason. The rate may be written as an integer or a
// fraction, but channels must be an integer. Zero and negative numbers decode as they stand.
std::optional<StreamHeader> decode_stream_header(std::string_view line)
{
    json document;
    try {
        document = json::parse(line);
    } catch (json::exception const&) {
        return std::nullopt;
    }
    if (!document.is_object())
        return std::nullopt;
    Decoder decoder { document, {} };
    auto const* rate = decoder.find("rate");
    auto const* channels = decoder.find("channels");
    if (!rate || !rate->is_number() || !channels || !channels->is_number_integer())
        return std::nullopt;
    StreamHeader header;
    header.rate = rate->get<double>();
    // Keeps a large unsigned count from turning negative in the conversion to long long.
    if (channels->is_number_unsigned() && channels->get<unsigned long long>() > (1ULL << 62))
        return std::nullopt;
    header.channels = channels->get<long long>();
    return header;
}

Result<std::string> encode_stream_event(StreamEventOut const& event)
{
    json out = { { "event", event.event } };
    if (event.text)
        out["text"] = *event.text;
    if (event.segments) {
        if (!all_finite(*event.segments))
            return err("unable to encode a non-finite number in JSON");
        out["segments"] = segments_json(*event.segments);
    }
    if (event.message)
        out["message"] = *event.message;
    return dump(out);
}

// Reads one byte at a time because a larger read could take bytes beyond the newline, and there is
// nowhere to keep them for the next reader of the descriptor.
LineRead read_line(int fd, std::size_t limit)
{
    LineRead line;
    for (;;) {
        char byte;
        auto n = ::read(fd, &byte, 1);
        if (n < 0 && errno == EINTR)
            continue;
        // End of input and a read error both return what has arrived so far, so a last line
        // without a newline is still delivered.
        if (n <= 0)
            return line;
        if (byte == '\n')
            return line;
        // The newline is tested first, so a line of exactly limit bytes is accepted. With a limit
        // of 3, "abc" and a newline pass, while "abcd" sets too_long at the "d", which is dropped;
        // the rest of that line stays unread.
        if (line.bytes.size() == limit) {
            line.too_long = true;
            return line;
        }
        line.bytes.push_back(byte);
    }
}

Result<void> write_line(int fd, std::string_view text)
{
    auto write_all_bytes = [fd](std::string_view bytes) -> Result<void> {
        while (!bytes.empty()) {
            auto n = ::write(fd, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return errno_error("write standard output", errno);
            }
            // A write may accept only part of the bytes, for example on a pipe, so the loop goes
            // on with what is left.
            bytes.remove_prefix(std::size_t(n));
        }
        return {};
    };
    TRY(write_all_bytes(text));
    TRY(write_all_bytes("\n"));
    return {};
}

// The newline is joined to the text first so that both normally leave in one write. A failed write
// ends the function silently, as there is no further channel to report it on.
void write_diagnostic(std::string_view line)
{
    std::string text(line);
    text.push_back('\n');
    std::string_view rest = text;
    while (!rest.empty()) {
        auto n = ::write(2, rest.data(), rest.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        rest.remove_prefix(std::size_t(n));
    }
}

std::string trim(std::string_view text) { return std::string(trim_unicode(text)); }

} // namespace palavo::stt_bridge
