/*
 * Checks a gateway address and credential, writes the JSON text messages that go to the peer and
 * turns the texts that come back into gateway events. Incoming text passes through
 * TovascoReceiveState::adapt, which picks a gateway or a vendor reading. The gateway reading first
 * tries the strict native form and only then a looser one, while the vendor reading has its own
 * small set of types. Events built by the looser and vendor readings take their event ids,
 * utterance ids and revisions from counters in the receive state, so one state has to see a
 * connection's messages in arrival order. Nothing here touches the network.
 */
#include <palavo/asr_session/cloud/gateway.h>

#include <cctype>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <palavo/base/crypto.h>
#include <palavo/base/enum_names.h>
#include <palavo/base/json.h>
#include <palavo/base/text.h>
#include <palavo/llm/provider_registry.h>
#include <palavo/speech/speech.h>
#include <palavo/net/url.h>

#include "gateway_internal.h"

namespace palavo::asr_session {

using Json = nlohmann::json;

std::string_view as_token(AsrSessionError error)
{
    // The switch has no default, so a compiler that warns about unhandled enumerators can point
    // out a new one. The return after it serves values outside the enumerators.
    switch (error) {
    case AsrSessionError::transport: return "transport";
    case AsrSessionError::auth: return "auth";
    case AsrSessionError::rate_limited: return "rate_limited";
    case AsrSessionError::quota: return "quota";
    case AsrSessionError::backpressure: return "backpressure";
    case AsrSessionError::unsupported: return "unsupported";
    case AsrSessionError::protocol: return "protocol";
    case AsrSessionError::cancelled: return "cancelled";
    }
    return "transport";
}

std::string_view as_token(Layer1RefinerMode mode)
{
    switch (mode) {
    case Layer1RefinerMode::off: return "off";
    case Layer1RefinerMode::cloud_session: return "cloud_session";
    case Layer1RefinerMode::local_helper: return "local_helper";
    }
    return "off";
}

// In the order of GatewayErrorCode: what the wire writes and the native reader takes.
constexpr std::string_view gateway_error_names[] = { "auth", "rate_limited", "quota", "unsupported", "protocol",
    "backpressure", "timeout", "cancelled" };
// Ties the table's length to the enum as long as cancelled stays the last enumerator. It checks
// the count only: two names swapped in the table would still compile and change what each code
// means on the wire.
static_assert(std::size(gateway_error_names) == std::size_t(GatewayErrorCode::cancelled) + 1);

std::string_view as_wire(GatewayErrorCode code) { return enum_name(gateway_error_names, code, "protocol"); }

AsrResult CloudSessionLimits::validate() const
{
    // One zero capacity or budget, or one zero or negative duration, refuses the whole set;
    // nothing is corrected to a usable value.
    if (max_push_samples == 0 || drain_poll_budget == 0 || close_poll_budget == 0 || command_queue_capacity == 0
        || signal_queue_capacity == 0 || seen_event_window == 0 || connect_timeout.count() <= 0 || send_timeout.count() <= 0
        || close_deadline.count() <= 0)
        return fail(AsrSessionError::protocol);
    return {};
}

std::uint64_t CloudSessionLimits::preconnect_capacity_samples() const
{
    // 192000 samples per second of connect time, counted in milliseconds.
    auto ms = static_cast<std::uint64_t>(std::max<std::int64_t>(connect_timeout.count(), 0));
    // Tests by division before multiplying, because ms * 192 could wrap to a small number. Such a
    // time-out saturates at the largest value instead.
    if (ms != 0 && ms > std::numeric_limits<std::uint64_t>::max() / 192)
        return std::numeric_limits<std::uint64_t>::max();
    // A time-out of 5000 ms gives 960000 samples. A zero or negative time-out, already clamped to
    // 0 above, still gives 1, so the result is never zero.
    return std::max<std::uint64_t>(ms * 192, 1);
}

namespace {

bool valid_header_value(std::string_view value)
{
    // A carriage return or line feed in the value would end the header line early, so control
    // characters other than tab are refused. The unsigned type matters: as signed chars, UTF-8
    // bytes from 0x80 up would be negative and fail the first test.
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return false;
    return true;
}

bool plaintext_host_allowed(std::string_view host)
{
    return iequals_ascii(host, "localhost") || host == "127.0.0.1" || host == "[::1]" || host == "::1";
}

} // namespace

// Every refusal here is a protocol error, so the caller can't tell a bad address from a bad
// credential. Success means only that the text passed these checks; no connection has been tried.
std::expected<GatewayConnection, AsrSessionError> GatewayConnection::make(std::string_view endpoint, std::string_view credential)
{
    auto text = trim(endpoint);
    auto url = net::Url::parse(text);
    if (!url || !url->host || url->host->empty())
        return fail(AsrSessionError::protocol);
    // Encrypted wss is accepted for any host, plain ws only for the loopback names above, since ws
    // would carry the credential and the audio unencrypted.
    if (url->scheme != "wss" && !(url->scheme == "ws" && plaintext_host_allowed(*url->host)))
        return fail(AsrSessionError::protocol);
    if (url->has_credentials())
        return fail(AsrSessionError::protocol);
    GatewayConnection connection;
    // Keeps the caller's trimmed text, not a re-serialised URL, and the authentication mode below
    // is derived from that same text.
    connection.m_endpoint = std::string(text);
    connection.m_auth_mode = stt::stt_auth_mode(text);
    connection.m_credential = std::string(trim(credential));
    // An endpoint that takes no authentication needs no credential. For the others an empty one is
    // refused unless the endpoint belongs to a known vendor, and what is given must fit in a
    // header.
    if (connection.m_auth_mode != stt::SttAuthMode::None) {
        bool vendor = llm::speech::vendor_for_endpoint(text).has_value();
        if (connection.m_credential.empty() && !vendor)
            return fail(AsrSessionError::protocol);
        if (!valid_header_value(connection.m_credential))
            return fail(AsrSessionError::protocol);
    }
    return connection;
}

// Copies only what a session input carries. The remaining settings, such as the vocabulary written
// by gateway_set_message, keep the defaults of the config type.
GatewaySessionConfig GatewaySessionConfig::from_input(SessionInput const& input)
{
    GatewaySessionConfig config;
    config.session_id = input.session_id;
    config.language = input.language;
    config.sample_rate = input.sample_rate;
    return config;
}

// ---- Reading ----

namespace {

// Used with an optional inside, this gives three outcomes: an error when the message must be
// refused, an empty optional when the text is not of the expected form, and a value when it was
// read.
template<typename T>
using Read = std::expected<T, AsrSessionError>;

// The tolerant number reader: fractions are rounded, so 1200.6 reads as 1201, and anything
// unusable is simply none. The native reader uses strict_u64, which refuses floating-point values,
// even 1200.0.
std::optional<std::uint64_t> json_u64(Json const* value)
{
    if (!value || value->is_null())
        return std::nullopt;
    // Has to come before the integer test, because nlohmann's is_number_integer is also true for
    // unsigned values, and those above the signed maximum would not survive the int64 path below.
    if (value->is_number_unsigned())
        return value->get<std::uint64_t>();
    if (value->is_number_integer()) {
        auto v = value->get<std::int64_t>();
        return v >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(v)) : std::nullopt;
    }
    if (value->is_number_float()) {
        double v = value->get<double>();
        // 2^64 and above do not fit.
        if (!std::isfinite(v) || v < 0.0 || std::round(v) >= 18446744073709551616.0)
            return std::nullopt;
        return static_cast<std::uint64_t>(std::round(v));
    }
    return std::nullopt;
}

std::optional<std::string> json_string(Json const* value)
{
    if (value && value->is_string())
        return value->get<std::string>();
    return std::nullopt;
}

// The pointer refers into the given object and is valid only while that object lives unchanged. A
// missing key gives nullptr, but a key holding JSON null gives a pointer, so callers test for null
// separately.
Json const* field(Json const& object, std::string_view key)
{
    auto it = object.find(std::string(key));
    return it == object.end() ? nullptr : &*it;
}

// Exactly the named keys may appear; `required` of them must.
bool keys_within(Json const& object, std::initializer_list<std::string_view> allowed)
{
    // One unlisted key is enough to refuse the object. Whether the listed keys are present is left
    // to the field readers that run afterwards.
    for (auto const& [key, value] : object.items()) {
        bool known = false;
        for (auto name : allowed)
            known = known || key == name;
        if (!known)
            return false;
    }
    return true;
}

std::optional<std::string> strict_string(Json const& object, std::string_view key)
{
    auto const* value = field(object, key);
    if (!value || !value->is_string())
        return std::nullopt;
    return value->get<std::string>();
}

std::optional<std::uint64_t> strict_u64(Json const& object, std::string_view key)
{
    auto const* value = field(object, key);
    if (!value || !value->is_number_integer())
        return std::nullopt;
    // Unsigned values are taken directly so that the upper half of the 64-bit range is kept; only
    // signed ones need the check for a negative number.
    if (value->is_number_unsigned())
        return value->get<std::uint64_t>();
    auto v = value->get<std::int64_t>();
    return v >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(v)) : std::nullopt;
}

// An optional field: absent or null is none; present with the wrong type fails.
template<typename F>
auto optional_field(Json const& object, std::string_view key, F read)
    -> std::optional<std::optional<std::remove_cvref_t<decltype(*read(object, key))>>>
{
    using T = std::remove_cvref_t<decltype(*read(object, key))>;
    auto const* value = field(object, key);
    // The inner optional says whether there is a value, the outer one whether the field was
    // acceptable. A missing or null start_ms gives a present outer and an empty inner optional,
    // while "start_ms": "12" gives an empty outer one.
    if (!value || value->is_null())
        return std::optional<T>();
    auto got = read(object, key);
    if (!got)
        return std::nullopt;
    return std::optional<T>(std::move(*got));
}

Read<std::optional<GatewayWord>> native_word(Json const& value)
{
    // Each mismatch is reported as an empty optional and never as an error, which is why
    // native_event may dereference the result without testing it first.
    if (!value.is_object())
        return std::optional<GatewayWord>();
    auto word = strict_string(value, "word");
    auto start = strict_u64(value, "start_ms");
    auto end = strict_u64(value, "end_ms");
    if (!word || !start || !end)
        return std::optional<GatewayWord>();
    GatewayWord out { *word, *start, *end, std::nullopt };
    if (auto const* p = field(value, "probability"); p && !p->is_null()) {
        if (!p->is_number())
            return std::optional<GatewayWord>();
        out.probability = static_cast<float>(p->get<double>());
    }
    return std::optional<GatewayWord>(std::move(out));
}

// None when the text is no native event; protocol when it is one that breaks a bound.
Read<std::optional<GatewayEvent>> native_event(Json const& object)
{
    using R = std::optional<GatewayEvent>;
    if (!object.is_object())
        return R();
    auto type = strict_string(object, "type");
    if (!type)
        return R();
    // Handled before the ids are read, because this message has no event_id and would otherwise be
    // rejected as not native.
    if (*type == "session.ended") {
        if (!keys_within(object, { "type", "session_id" }))
            return R();
        auto session = strict_string(object, "session_id");
        if (!session)
            return R();
        return R(GatewaySessionEnded { *session });
    }
    auto event_id = strict_string(object, "event_id");
    auto session = strict_string(object, "session_id");
    if (!event_id || !session)
        return R();
    // The fields a partial and a final share; none when one is missing or mistyped.
    auto transcript = [&]() -> std::optional<GatewayTranscript> {
        auto utterance = strict_u64(object, "utterance_id");
        auto revision = strict_u64(object, "revision");
        auto text = strict_string(object, "text");
        auto start = optional_field(object, "start_ms", strict_u64);
        auto end = optional_field(object, "end_ms", strict_u64);
        if (!utterance || !revision || !text || !start || !end)
            return std::nullopt;
        return GatewayTranscript { *event_id, *session, *utterance, *revision, *text, *start, *end };
    };
    if (*type == "transcript.partial") {
        if (!keys_within(object, { "type", "event_id", "session_id", "utterance_id", "revision", "text", "start_ms", "end_ms" }))
            return R();
        auto heard = transcript();
        if (!heard)
            return R();
        return R(GatewayPartial { std::move(*heard) });
    }
    if (*type == "transcript.final") {
        // A key outside this list, for instance "segments", makes the message not native instead
        // of wrong. adapt_gateway then reads the same object again with its looser rules and
        // numbers the event itself.
        if (!keys_within(object, { "type", "event_id", "session_id", "utterance_id", "revision", "text", "start_ms", "end_ms",
                "commit_id", "item_id", "id", "words", "words_readable" }))
            return R();
        auto heard = transcript();
        auto commit = optional_field(object, "commit_id", strict_string);
        auto item = optional_field(object, "item_id", strict_string);
        auto id = optional_field(object, "id", strict_string);
        if (!heard || !commit || !item || !id)
            return R();
        GatewayFinal final;
        // Assigns only the base part shared with partials; the fields specific to a final are
        // filled in below.
        static_cast<GatewayTranscript&>(final) = std::move(*heard);
        final.commit_id = *commit;
        final.item_id = *item;
        final.id = *id;
        if (auto const* readable = field(object, "words_readable"); readable && !readable->is_null()) {
            if (!readable->is_boolean())
                return R();
            final.words_readable = readable->get<bool>();
        }
        if (auto const* words = field(object, "words"); words && !words->is_null()) {
            if (!words->is_array())
                return R();
            // This is an error and not an empty result, so an oversized list stops here and is not
            // offered to the looser reading.
            if (words->size() > max_final_words)
                return fail(AsrSessionError::protocol);
            for (auto const& element : *words) {
                auto word = native_word(element);
                // One word of the wrong shape makes the whole message not native. The looser
                // reading can still deliver the final's text, with the words marked unreadable.
                if (!*word)
                    return R();
                final.words.push_back(std::move(**word));
            }
        }
        return R(std::move(final));
    }
    if (*type == "session.error") {
        if (!keys_within(object, { "type", "event_id", "session_id", "utterance_id", "code" }))
            return R();
        auto utterance = optional_field(object, "utterance_id", strict_u64);
        auto code = strict_string(object, "code");
        if (!utterance || !code)
            return R();
        // The table is searched by name, so only the exact spellings that as_wire uses count as
        // native codes.
        auto named = enum_named<GatewayErrorCode>(gateway_error_names, *code);
        if (!named)
            return R();
        return R(GatewayErrorEvent { *event_id, *session, utterance->value_or(0), *named });
    }
    if (*type == "session.usage") {
        if (!keys_within(object, { "type", "event_id", "session_id", "audio_ms", "billable_units" }))
            return R();
        auto audio = strict_u64(object, "audio_ms");
        auto billable = optional_field(object, "billable_units", strict_u64);
        if (!audio || !billable)
            return R();
        return R(GatewayUsage { *event_id, *session, *audio, *billable });
    }
    return R();
}

Read<Json> parse_message(std::string_view text)
{
    // The size and nesting bounds are handed to the parser, so they hold before any field is
    // looked at. Every parse failure becomes the same protocol error.
    auto parsed = json::parse_strict_sorted(text, { .max_bytes = max_inbound_message_bytes, .max_depth = 32 });
    if (!parsed)
        return fail(AsrSessionError::protocol);
    return std::move(*parsed);
}

} // namespace

std::optional<GatewayEvent> parse_native_gateway_event(std::string_view text)
{
    auto parsed = parse_message(text);
    if (!parsed)
        return std::nullopt;
    // Text that does not parse, text that is no native event and a native event over the word
    // limit all end up as none here.
    auto event = native_event(*parsed);
    return event ? *event : std::nullopt;
}

GatewayWordList parse_word_array(Json const& value)
{
    GatewayWordList out;
    if (!value.is_array()) {
        out.readable = false;
        return out;
    }
    // Leaves readable at true and the words empty, so a caller has to test too_many first or it
    // would take the list for an empty one.
    if (value.size() > max_final_words) {
        out.too_many = true;
        return out;
    }
    for (auto const& element : value) {
        if (!element.is_object()) {
            // Replaces the whole result, dropping words already collected: a list is either
            // complete or empty and unreadable, never a partial one that would look whole.
            out = { {}, false, false };
            return out;
        }
        auto word = json_string(field(element, "word"));
        auto start = json_u64(field(element, "start_ms"));
        auto end = json_u64(field(element, "end_ms"));
        if (!word || !start || !end) {
            out = { {}, false, false };
            return out;
        }
        GatewayWord parsed { *word, *start, *end, std::nullopt };
        if (auto const* p = field(element, "probability"); p && !p->is_null()) {
            if (!p->is_number()) {
                out = { {}, false, false };
                return out;
            }
            parsed.probability = static_cast<float>(p->get<double>());
        }
        out.words.push_back(std::move(parsed));
    }
    return out;
}

std::expected<std::string, AsrSessionError> TovascoReceiveState::next_event_id()
{
    // Stops at the last number instead of wrapping, since a repeated id would look like an event
    // already seen. With the counter at 7 the result is "tovasco-7" and the counter moves on to 8.
    if (m_next_event == std::numeric_limits<std::uint64_t>::max())
        return fail(AsrSessionError::protocol);
    return fmt::format("tovasco-{}", m_next_event++);
}

std::expected<std::optional<GatewayEvent>, AsrSessionError> TovascoReceiveState::adapt(std::string_view text)
{
    return m_vendor ? adapt_vendor(text) : adapt_gateway(text);
}

std::expected<std::optional<GatewayEvent>, AsrSessionError> TovascoReceiveState::adapt_gateway(std::string_view text)
{
    using R = std::optional<GatewayEvent>;
    auto object = parse_message(text);
    if (!object)
        return fail(object.error());
    // A native event is passed on with the ids and revision the peer gave it and leaves this
    // state's counters alone. An error means a broken bound and ends the reading; an empty result
    // continues to the looser branches.
    if (auto native = native_event(*object); !native)
        return fail(native.error());
    else if (*native)
        return std::move(*native);
    if (!object->is_object())
        return fail(AsrSessionError::protocol);
    auto type = json_string(field(*object, "type"));
    if (!type)
        return fail(AsrSessionError::protocol);
    if (*type == "transcript.partial" || *type == "transcript") {
        auto partial_text = json_string(field(*object, "text"));
        // Returns before any counter moves, so a blank partial leaves no gap in event ids or
        // revisions.
        if (!partial_text || is_blank(*partial_text))
            return R();
        GatewayPartial partial;
        // The id is drawn before the revision is raised, so a failure here leaves the utterance's
        // numbering as it was.
        partial.event_id = TRY(next_event_id());
        partial.session_id = m_session_id;
        partial.utterance_id = m_next_utterance;
        partial.revision = ++m_revision;
        partial.text = std::move(*partial_text);
        return R(std::move(partial));
    }
    if (*type == "transcript.final") {
        GatewayFinal final;
        // Unlike a partial, a final with missing or blank text is still delivered, because it
        // closes the utterance.
        final.text = std::string(trim(json_string(field(*object, "text")).value_or("")));
        // Top-level words win over those in segments. Segments are consulted only when "words" is
        // absent or null; a "words" value that is present but unreadable does not fall back to
        // them.
        if (auto const* words = field(*object, "words"); words && !words->is_null()) {
            auto list = parse_word_array(*words);
            if (list.too_many)
                return fail(AsrSessionError::protocol);
            final.words = std::move(list.words);
            final.words_readable = list.readable;
        } else if (auto const* segments = field(*object, "segments"); segments && segments->is_array()) {
            for (auto const& segment : *segments) {
                auto const* segment_words = segment.is_object() ? field(segment, "words") : nullptr;
                if (!segment_words || segment_words->is_null())
                    continue;
                auto list = parse_word_array(*segment_words);
                // The limit applies to the sum over all segments, not just to each one. It is
                // tested before the words are appended, so the final never holds more than
                // max_final_words.
                if (list.too_many || final.words.size() + list.words.size() > max_final_words)
                    return fail(AsrSessionError::protocol);
                // Words from the earlier segments are discarded too, since keeping them would
                // leave a gap in the middle of the final. The text is unaffected.
                if (!list.readable) {
                    final.words.clear();
                    final.words_readable = false;
                    break;
                }
                for (auto& word : list.words)
                    final.words.push_back(std::move(word));
            }
        }
        final.start_ms = json_u64(field(*object, "start_ms"));
        final.end_ms = json_u64(field(*object, "end_ms"));
        final.commit_id = json_string(field(*object, "commit_id"));
        final.item_id = json_string(field(*object, "item_id"));
        final.id = json_string(field(*object, "id"));
        final.event_id = TRY(next_event_id());
        final.session_id = m_session_id;
        final.utterance_id = m_next_utterance;
        // The final takes the next revision of its utterance, then the numbering starts over. Two
        // partials of utterance 4 have revisions 1 and 2, its final has 3, and the next partial is
        // utterance 5 with revision 1.
        final.revision = ++m_revision;
        m_next_utterance += 1;
        m_revision = 0;
        return R(std::move(final));
    }
    if (*type == "error") {
        auto code_text = json_string(field(*object, "code")).value_or("");
        // Stays in force when the code is missing, is not a string or is not among the spellings
        // below.
        GatewayErrorCode code = GatewayErrorCode::protocol;
        if (code_text == "auth" || code_text == "unauthorized" || code_text == "forbidden")
            code = GatewayErrorCode::auth;
        else if (code_text == "quota" || code_text == "payment_required")
            code = GatewayErrorCode::quota;
        else if (code_text == "rate_limited")
            code = GatewayErrorCode::rate_limited;
        else if (code_text == "timeout")
            code = GatewayErrorCode::timeout;
        else if (code_text == "backpressure")
            code = GatewayErrorCode::backpressure;
        GatewayErrorEvent error;
        error.event_id = TRY(next_event_id());
        error.session_id = m_session_id;
        // Names the utterance in progress without closing it, so the transcripts that follow
        // continue the same id and revisions.
        error.utterance_id = m_next_utterance;
        error.code = code;
        return R(std::move(error));
    }
    // Uses this state's own session id, because these messages need not carry one. A native
    // "session.ended" has already returned above with the peer's id.
    if (*type == "end" || *type == "session.ended" || *type == "stream.closed")
        return R(GatewaySessionEnded { m_session_id });
    // "ack", "ready", "hello", the VAD notes and types this reader does not know.
    return R();
}

std::expected<std::optional<GatewayEvent>, AsrSessionError> TovascoReceiveState::adapt_vendor(std::string_view text)
{
    using R = std::optional<GatewayEvent>;
    auto object = parse_message(text);
    if (!object)
        return fail(object.error());
    if (!object->is_object())
        return fail(AsrSessionError::protocol);
    auto type = json_string(field(*object, "type"));
    if (!type)
        return fail(AsrSessionError::protocol);
    if (*type == "transcript.created")
        return R();
    if (*type == "transcript.done") {
        m_ended = true;
        return R(GatewaySessionEnded { m_session_id });
    }
    // Stricter than the gateway reading: there an unknown type yields nothing, here it is a
    // protocol error.
    if (*type != "transcript.partial")
        return fail(AsrSessionError::protocol);
    auto partial_text = json_string(field(*object, "text"));
    if (!partial_text)
        return fail(AsrSessionError::protocol);
    auto flag = [&](std::string_view key) {
        auto const* value = field(*object, key);
        return value && value->is_boolean() && value->get<bool>();
    };
    // Both flags must be true. With is_final alone the text stays a partial of the same utterance,
    // so later messages can still revise it.
    bool is_final = flag("is_final") && flag("speech_final");
    std::optional<std::uint64_t> start_ms;
    std::optional<std::uint64_t> end_ms;
    auto seconds = [&](std::string_view key) -> std::optional<double> {
        auto const* value = field(*object, key);
        if (value && value->is_number())
            return value->get<double>();
        return std::nullopt;
    };
    auto to_ms = [](double s) -> std::optional<std::uint64_t> {
        double ms = std::round(s * 1000.0);
        if (!std::isfinite(ms) || ms < 0.0 || ms >= 18446744073709551616.0)
            return std::nullopt;
        return static_cast<std::uint64_t>(ms);
    };
    // The end is derived from the start, so a duration without a usable start gives neither time.
    if (auto start = seconds("start"); start && std::isfinite(*start) && *start >= 0.0) {
        start_ms = to_ms(*start);
        if (auto duration = seconds("duration")) {
            // Adds in seconds and rounds once. A start of 1.25 and a duration of 0.5 give 1250 and
            // 1750 ms, while 0.0004 and 0.0004 end at 1 ms, where rounding each part separately
            // would give 0.
            double sum = *start + *duration;
            if (std::isfinite(sum) && sum >= 0.0)
                end_ms = to_ms(sum);
        }
    }
    auto event_id = TRY(next_event_id());
    auto revision = ++m_revision;
    GatewayTranscript heard { std::move(event_id), m_session_id, m_next_utterance, revision, std::move(*partial_text), start_ms,
        end_ms };
    if (is_final) {
        // This final gets no words and no commit id from the message, so it has to be matched to a
        // commit by its time range or by order.
        GatewayFinal final;
        static_cast<GatewayTranscript&>(final) = std::move(heard);
        m_next_utterance += 1;
        m_revision = 0;
        return R(std::move(final));
    }
    return R(GatewayPartial { std::move(heard) });
}

// ---- Writing ----

namespace {

// Gives a quoted and escaped JSON string. The replace handler swaps invalid UTF-8 for the
// replacement character, where nlohmann's default would throw.
std::string json_text(std::string_view text) { return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace); }

} // namespace

std::string gateway_set_message(GatewaySessionConfig const& config)
{
    // The doubled braces are literal ones for fmt. Language and vocabulary have no quotes in the
    // template because json_text already adds them; a missing language is sent as "pl".
    return fmt::format(R"({{"encoding":"pcm16","include_timestamps":true,"language":{},"sample_rate":{},"type":"set","vad":false,"vocabulary":{}}})",
        json_text(config.language.value_or("pl")), config.sample_rate, json_text(config.vocabulary));
}

std::string gateway_chunk_message(std::string_view pcm_bytes, std::uint32_t sample_rate)
{
    std::string out;
    // Reserves the base64 length plus room for the JSON around it, so that the text can be built
    // without regrowing. For 3200 bytes of PCM this is 1067 * 4 = 4268, plus 80.
    out.reserve((pcm_bytes.size() + 2) / 3 * 4 + 80);
    out += R"({"audio_base64":")";
    // Base64 text contains nothing that JSON has to escape, so it goes between the quotes as it
    // is.
    out += base64_encode(pcm_bytes);
    out += fmt::format(R"(","encoding":"pcm16","sample_rate":{},"type":"chunk"}})", sample_rate);
    return out;
}

std::string gateway_flush_message(std::string_view commit_id)
{
    return fmt::format(R"({{"commit_id":{},"type":"flush"}})", json_text(commit_id));
}

std::string gateway_end_message(std::optional<std::string_view> commit_id)
{
    // The key is left out entirely when there is no commit to close, not sent as null.
    if (commit_id)
        return fmt::format(R"({{"commit_id":{},"type":"end"}})", json_text(*commit_id));
    return R"({"type":"end"})";
}

std::string vendor_done_message() { return R"({"type":"audio.done"})"; }

std::expected<std::string, AsrSessionError> xai_live_endpoint(std::string_view endpoint, GatewaySessionConfig const& config)
{
    auto url = net::Url::parse(trim(endpoint));
    if (!url || !url->host)
        return fail(AsrSessionError::protocol);
    // The path must match exactly; even a trailing slash makes the endpoint unsupported.
    if (url->path != "/v1/stt")
        return fail(AsrSessionError::unsupported);
    std::string query = fmt::format("encoding=pcm&sample_rate={}&interim_results=true", config.sample_rate);
    if (config.language) {
        // A language code is letters, digits and dashes; anything else would bend the query.
        std::string code;
        // Other bytes are percent-encoded one at a time, so "pt BR" becomes "pt%20BR" and a "&"
        // can't start another parameter. Reading them as unsigned keeps each at two hex digits.
        for (unsigned char c : *config.language) {
            if (std::isalnum(c) || c == '-' || c == '_')
                code.push_back(static_cast<char>(c));
            else
                code += fmt::format("%{:02X}", c);
        }
        query += "&language=" + code;
    }
    // Replaces any query the endpoint already had. The fragment goes too, since WebSocket URLs may
    // not have one.
    url->query = std::move(query);
    url->fragment.reset();
    return url->serialize();
}

AsrSessionError classify_upgrade_status(unsigned status)
{
    // The specific statuses come first because the 4xx range below would swallow them. So 403 is
    // auth and 404 is protocol, while 503, or any status outside 4xx, is transport.
    if (status == 401 || status == 403)
        return AsrSessionError::auth;
    if (status == 402)
        return AsrSessionError::quota;
    if (status == 429)
        return AsrSessionError::rate_limited;
    if (status >= 400 && status < 500)
        return AsrSessionError::protocol;
    return AsrSessionError::transport;
}

} // namespace palavo::asr_session

namespace palavo::asr_session {

std::optional<std::string> message_type(std::string_view text)
{
    // Uses the same size and depth bounds as parse_message, so a text refused there has no type
    // here either.
    auto parsed = json::parse_strict_sorted(text, { .max_bytes = max_inbound_message_bytes, .max_depth = 32 });
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    auto it = parsed->find("type");
    if (it == parsed->end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

} // namespace palavo::asr_session
