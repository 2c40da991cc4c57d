/*
 * Sends the streaming POST and turns framed records into typed chunks. send_stream_post validates
 * the endpoint, builds the request with stream_request and returns the response together with the
 * validated endpoint, which a later resume needs. While the body is read, next_framed_event pulls
 * records from the framer, sorts out the end marker and error events, and gives the rest to
 * parse_stream_chunk. The header, id and error body helpers at the end hold no state.
 */
#include "stream_common.h"
#include "json_read.h"

#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/llm/provider_registry.h>
#include <palavo/llm_streaming/sse.h>

namespace palavo::llm {

namespace detail {

// Only text that is not a JSON object, or has no string type, gives nullopt and so counts as
// malformed. Any other field that is missing or of the wrong type is left unset, and the chunk is
// still used.
std::optional<StreamChunk> parse_stream_chunk(std::string_view data)
{
    auto value = json_read::parse(data);
    if (value.is_discarded() || !value.is_object())
        return std::nullopt;
    auto type = json_read::optional_string(value, "type");
    if (!type)
        return std::nullopt;
    StreamChunk chunk;
    chunk.type = std::move(*type);
    chunk.delta = json_read::optional_string(value, "delta");
    chunk.text = json_read::optional_string(value, "text");
    chunk.arguments = json_read::optional_string(value, "arguments");
    chunk.call_id = json_read::optional_string(value, "call_id");
    chunk.item_id = json_read::optional_string(value, "item_id");
    chunk.name = json_read::optional_string(value, "name");
    if (auto const* item = json_read::optional_object(value, "item")) {
        // An item without a string type is dropped whole, even if it has an id or a name.
        if (auto item_type = json_read::optional_string(*item, "type")) {
            chunk.item = StreamItem { std::move(*item_type), json_read::optional_string(*item, "id"),
                json_read::optional_string(*item, "call_id"), json_read::optional_string(*item, "name"),
                json_read::optional_string(*item, "arguments") };
        }
    }
    if (auto const* part = json_read::optional_object(value, "part"))
        chunk.part_type = json_read::optional_string(*part, "type");
    if (auto const* response = json_read::optional_object(value, "response")) {
        StreamResponse out;
        out.id = json_read::optional_string(*response, "id");
        // A missing or non-array output leaves an empty list, which the reader of a completion
        // event treats as a payload without text.
        if (auto it = response->find("output"); it != response->end())
            out.output = json_read::output_items(*it);
        out.status = json_read::optional_string(*response, "status");
        if (auto const* error = json_read::optional_object(*response, "error")) {
            out.error_code = json_read::optional_string(*error, "code");
            out.error_message = json_read::optional_string(*error, "message");
        }
        if (auto const* details = json_read::optional_object(*response, "incomplete_details"))
            out.incomplete_reason = json_read::optional_string(*details, "reason");
        chunk.response = std::move(out);
    }
    // Only a non-negative integer counts: -1, 1.0 or "5" reads as absent, and the stream then
    // keeps the last number it had.
    if (auto it = value.find("sequence_number"); it != value.end() && it->is_number_unsigned())
        chunk.sequence_number = it->get<std::uint64_t>();
    return chunk;
}

void log_sse_lifecycle_event(std::string_view label, StreamChunk const& chunk)
{
    // The type prefix tells which field to show: output_item events describe an item, the other
    // lifecycle events a part.
    if (chunk.type.starts_with("response.output_item."))
        log::debug(log_target, "{} lifecycle event type={} item_type={}", label, chunk.type,
            chunk.item ? chunk.item->type : std::string("unknown"));
    else
        log::debug(log_target, "{} lifecycle event type={} part_type={}", label, chunk.type, chunk.part_type.value_or("unknown"));
}

// Gives one closing line with the number of chunks that went unlogged, so the cap on warnings does
// not hide how many were skipped.
MalformedChunkWarnings::~MalformedChunkWarnings()
{
    if (m_cap.suppressed() > 0)
        log::warn(log_target, "{} skipped {} more malformed SSE chunks", m_label, m_cap.suppressed());
}

void MalformedChunkWarnings::skipped(std::string_view data)
{
    if (!m_cap.admit())
        return;
    // Redacted before it is cut: a cut through the middle of the key would leave a piece that no
    // longer matches it.
    auto shown = redact_secret(data, m_api_key);
    if (shown.size() > 200)
        shown.resize(200);
    log::warn(log_target, "Skipping malformed SSE chunk: {}", shown);
}

// Redacts the finished text rather than its pieces, so the key is covered in the code as well as
// in the message.
std::string sse_error_text(std::string_view label, std::string_view data, std::string_view api_key)
{
    return redact_secret(format_sse_error(label, parse_sse_error_event(data)), api_key);
}

// Returns the next usable event, the end marker, or a request for more bytes. The chunk is filled
// in only for an event, so callers must rule out the other two steps before they dereference it.
Result<FramedEvent> next_framed_event(SseFramer& framer, MalformedChunkWarnings& malformed, std::string_view label,
    std::string_view api_key)
{
    for (;;) {
        auto next = TRY(next_sse_data(framer));
        if (!next)
            return FramedEvent {};
        if (next->data == "[DONE]")
            return FramedEvent { FramedEvent::Step::done, std::nullopt };
        // Must come before the chunk parse: error data may be plain text or lack a type, and would
        // then be skipped as malformed instead of ending the stream.
        if (next->event == "error")
            return err("{}", sse_error_text(label, next->data, api_key));
        auto chunk = parse_stream_chunk(next->data);
        if (!chunk) {
            // One bad record does not end the stream; it is reported and the next one is tried.
            malformed.skipped(next->data);
            continue;
        }
        return FramedEvent { FramedEvent::Step::event, std::move(chunk) };
    }
}

client::HttpRequest stream_request(client::ValidatedEndpoint const& endpoint, std::string_view api_key, bool bearer_only,
    client::Headers const& extra, std::string body, std::chrono::milliseconds request_timeout)
{
    client::HttpRequest request;
    request.method = "POST";
    request.url = endpoint.url;
    request.pinned_addresses = endpoint.addresses;
    apply_auth_headers(request.headers, api_key, bearer_only);
    // These are appended, not merged, so an extra header with the name of one set here stands in
    // the list beside it.
    apply_extra_headers(request.headers, extra);
    request.headers.emplace_back("Content-Type", "application/json");
    request.headers.emplace_back("Accept", "text/event-stream");
    request.total_timeout = request_timeout;
    request.body = std::move(body);
    return request;
}

// Passed to validate_endpoint as its exempt endpoint.
std::string private_exempt_endpoint() { return std::string(provider_kind::endpoint(ProviderKind::CorvaneResponses)); }

// Sends nothing if validation fails. client, endpoint and post are held by reference across the
// waits and must outlive the coroutine; the body is its own.
boost::asio::awaitable<Result<SentStream>> send_stream_post(client::HttpClient& client, std::string const& endpoint,
    std::string body, StreamPost const& post)
{
    auto const exempt = private_exempt_endpoint();
    auto validated = co_await client::validate_endpoint(client, endpoint, exempt);
    if (!validated)
        co_return err(ErrorKind::invalid_argument, "Invalid {} endpoint URL: {}", post.endpoint_words, validated.error().message());
    auto request = stream_request(*validated, post.api_key, post.bearer_only, post.extra_headers, std::move(body),
        post.limits.request_timeout);
    // Taken before the send, so the time spent waiting for the head counts against reading an
    // error body.
    auto const error_deadline = std::chrono::steady_clock::now() + post.limits.global_deadline;
    std::optional<std::chrono::milliseconds> const head_timeout = post.initial_timeout;
    auto sent = co_await client.send(request, head_timeout);
    if (!sent) {
        // Tells two timeouts apart by the root cause text: the transport's own request timeout
        // falls through to the general error, others are reported as a missing initial response.
        // If the transport's wording changes, this prefix must change with it.
        if (sent.error().is(ErrorKind::timeout) && !sent.error().root_cause().starts_with("transport: request timed out"))
            co_return err(ErrorKind::timeout, "{} initial response timeout after {}", post.label, format_duration(post.initial_timeout));
        co_return std::unexpected(std::move(sent).error().context(fmt::format("{} request failed", post.label)));
    }
    // The endpoint is moved out together with the response because a resume needs its addresses.
    co_return SentStream { std::move(*validated), std::move(*sent), error_deadline };
}

} // namespace detail

// A blank key adds no header at all. Otherwise the key goes out as a bearer token and, unless
// bearer_only is set, in x-api-key too.
void apply_auth_headers(client::Headers& headers, std::string_view api_key, bool bearer_only)
{
    if (trim(api_key).empty())
        return;
    headers.emplace_back("Authorization", fmt::format("Bearer {}", api_key));
    if (!bearer_only)
        headers.emplace_back("x-api-key", std::string(api_key));
}

void apply_extra_headers(client::Headers& headers, client::Headers const& extra)
{
    headers.insert(headers.end(), extra.begin(), extra.end());
}

// The id is put into a URL path as it stands, so anything that could change the URL is refused:
// resp_a-1 passes, while a/b, a?b and an empty id do not.
bool is_resumable_response_id(std::string_view id)
{
    if (id.empty())
        return false;
    for (char c : id)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'))
            return false;
    return true;
}

// Prefers the message of a JSON error object: message "bad input" with type "invalid" gives "bad
// input (invalid)". Any other body comes back trimmed, and an empty one as a fixed phrase, so the
// result is never empty.
std::string summarize_error_body(std::string_view body)
{
    auto trimmed = trim(body);
    auto value = json_read::parse(trimmed);
    auto const* error = value.is_discarded() ? nullptr : json_read::optional_object(value, "error");
    if (error) {
        auto message = json_read::optional_string(*error, "message");
        if (message && !trim(*message).empty()) {
            std::string summary(trim(*message));
            std::optional<std::string> type;
            // The code is used only when there is no type key at all; a type that is not a string
            // gives a summary without brackets.
            if (error->contains("type"))
                type = json_read::optional_string(*error, "type");
            else
                type = json_read::optional_string(*error, "code");
            if (type && !trim(*type).empty())
                return fmt::format("{} ({})", summary, trim(*type));
            return summary;
        }
    }
    if (trimmed.empty())
        return "no response body";
    return std::string(trimmed);
}

} // namespace palavo::llm
