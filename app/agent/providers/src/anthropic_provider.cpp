/*
 * Builds one Messages request from a conversation and turns the streamed reply into agent events.
 * `stream` prepares the body and the key in the caller's coroutine, then starts a detached
 * `AnthropicStreamTask`, so the caller holds a receiver before the connection is made and later
 * failures arrive as events. The task cuts the reply into SSE records; `parse_chunk` reads a
 * record into an `AnthropicChunk`, and `handle_chunk` turns that into zero or more events for the
 * channel. Text, open tool calls, the stop reason and the content budget live in the task from one
 * record to the next.
 */
#include <palavo/agent/providers/anthropic_provider.h>

#include "json_number.h"
#include "provider_common.h"

#include <palavo/base/crypto.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/base/utf8.h>
#include <palavo/config_snapshot/runtime_snapshot.h>
#include <palavo/llm_client/co_try.h>
#include <palavo/llm_streaming/sse.h>
#include <palavo/net/url.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <nlohmann/json.hpp>

#include <fmt/ranges.h>

#include <map>

namespace palavo::agent::providers {

namespace asio = boost::asio;
namespace cb = content_block;
namespace ev = agent_event;
using detail::log_target;
using OJson = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Presence decides, not content: a type of "a" with a message of "b" gives "a: b", and an empty
// but present type still puts ": " before the message.
std::string format_stream_error(AnthropicError const& error)
{
    if (error.type && error.message)
        return fmt::format("{}: {}", *error.type, *error.message);
    if (error.type)
        return *error.type;
    if (error.message)
        return *error.message;
    return "unknown error";
}

namespace {

// A member that is absent or null reads as none; any other type than the
// expected one fails the record, as a typed reader would.
Result<std::optional<std::string>> optional_string(nlohmann::json const& object, char const* key)
{
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::optional<std::string>();
    if (!it->is_string())
        return err(ErrorKind::invalid_argument, "invalid type for `{}`, expected a string", key);
    return std::optional<std::string>(it->get<std::string>());
}

// Has three outcomes: an error for a wrong type, a null pointer for absent or null, and otherwise
// a pointer into `object`. The pointer is borrowed, so the parsed document must outlive it, and
// callers must test both the result and the pointer.
Result<nlohmann::json const*> optional_object(nlohmann::json const& object, char const* key)
{
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return static_cast<nlohmann::json const*>(nullptr);
    if (!it->is_object())
        return err(ErrorKind::invalid_argument, "invalid type for `{}`, expected an object", key);
    return &*it;
}

// The first member of the wrong type fails the whole object, so a numeric `message` also discards
// a good `type`.
Result<AnthropicError> read_error(nlohmann::json const& object)
{
    AnthropicError out;
    out.type = TRY(optional_string(object, "type"));
    out.message = TRY(optional_string(object, "message"));
    return out;
}

struct ContentBlockMeta {
    std::optional<std::string> type;
    std::optional<std::string> id;
    std::optional<std::string> name;
};

// One shape serves all delta kinds: `type` says which of the text members counts, while
// `stop_reason` is read from the delta of a "message_delta" record, without looking at `type`.
struct Delta {
    std::optional<std::string> type;
    std::optional<std::string> text;
    std::optional<std::string> partial_json;
    std::optional<std::string> thinking;
    std::optional<std::string> stop_reason;
};

// The optional sections tell "absent or null" from "present": `"delta": {}` gives an engaged
// `delta` with no members, while `"delta": null` leaves it unset.
struct AnthropicChunk {
    std::string type;
    std::optional<std::uint64_t> index;
    std::optional<std::string> message_id;
    std::optional<ContentBlockMeta> content_block;
    std::optional<Delta> delta;
    std::optional<AnthropicError> error;
};

// Reads one streamed record straight into `AnthropicChunk` (no document is
// built: this runs for every delta). A member of the wrong type fails the
// record, as a typed reader would; unknown members and deeper values are skipped.
class ChunkReader {
public:
    using json = nlohmann::json;
    AnthropicChunk chunk;
    // Set by `fail` or `parse_error`. `finish` looks at it first, so the specific reason wins over
    // the plain "invalid JSON".
    std::optional<std::string> failure;

    // As with the other callbacks, returning false stops the parse at once and makes `sax_parse`
    // return false.
    bool null() { return value(Kind::Null, nullptr, nullptr); }
    bool boolean(bool) { return value(Kind::Other, nullptr, nullptr); }
    // A negative number is classed as `Other`, so an `index` of -1 fails the record instead of
    // wrapping round to a huge unsigned value. In an unknown member it is simply skipped.
    bool number_integer(json::number_integer_t number)
    {
        if (number < 0)
            return value(Kind::Other, nullptr, nullptr);
        auto unsigned_number = static_cast<std::uint64_t>(number);
        return value(Kind::Unsigned, nullptr, &unsigned_number);
    }
    bool number_unsigned(json::number_unsigned_t number)
    {
        std::uint64_t value_copy = number;
        return value(Kind::Unsigned, nullptr, &value_copy);
    }
    bool number_float(json::number_float_t, json::string_t const&) { return value(Kind::Other, nullptr, nullptr); }
    // The parser hands over its string by mutable reference, which lets the handlers move the text
    // out instead of copying it for each delta.
    bool string(json::string_t& text) { return value(Kind::String, &text, nullptr); }
    bool binary(json::binary_t&) { return value(Kind::Other, nullptr, nullptr); }
    bool start_object(std::size_t)
    {
        // `m_depth` counts the open containers: 0 before the root, 1 among the root's members, 2
        // among the members of a section or the elements of a top-level array. Values below that
        // are passed over.
        if (m_depth == 0) {
            m_depth = 1;
            return true;
        }
        // An object where a section member should be a string, such as `"text": {}`, fails here.
        // For a member the section doesn't know, `in_section` returns true and the object is
        // entered but not read.
        if (m_depth == 2 && !in_section(Kind::Other, nullptr))
            return false;
        if (m_depth == 1) {
            m_section = section_for(m_key);
            if (m_section == Section::Invalid)
                return fail("invalid type for `{}`, expected {}", m_key, expected_for(m_key));
            switch (m_section) {
            case Section::ContentBlock:
                // The section is created at its opening brace, before `in_section` can dereference
                // it. If the key is repeated, the later object starts from an empty section.
                chunk.content_block.emplace();
                break;
            case Section::Delta:
                chunk.delta.emplace();
                break;
            case Section::Error:
                chunk.error.emplace();
                break;
            default:
                break;
            }
        }
        ++m_depth;
        return true;
    }
    bool end_object()
    {
        // Coming back to depth 1 means that a top-level object has closed. Without the reset, the
        // elements of a later top-level array would be read as members of the old section.
        if (--m_depth == 1)
            m_section = Section::None;
        return true;
    }
    bool start_array(std::size_t)
    {
        if (m_depth == 0)
            return fail("expected an object");
        // An array is judged as a value of the wrong type for the member it belongs to: `"delta":
        // []` fails the record, while an array under an unknown key is accepted and skipped.
        if (!value(Kind::Other, nullptr, nullptr))
            return false;
        ++m_depth;
        return true;
    }
    bool end_array()
    {
        --m_depth;
        return true;
    }
    bool key(json::string_t& name)
    {
        // Deeper keys overwrite this too, which does no harm: a member at depth 1 or 2 sets its
        // own key just before its value is judged.
        m_key = std::move(name);
        return true;
    }
    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const& error)
    {
        failure = error.what();
        return false;
    }

    // Call it once, after the parse, because it moves the chunk out. The order matters: a recorded
    // failure first, then a parse that stopped without one, then a well-formed object such as `{}`
    // that has no `type`.
    Result<AnthropicChunk> finish(bool parsed)
    {
        if (failure)
            return err(ErrorKind::invalid_argument, "{}", *failure);
        if (!parsed)
            return err(ErrorKind::invalid_argument, "invalid JSON");
        if (!m_type_seen)
            return err(ErrorKind::invalid_argument, "missing field `type`");
        return std::move(chunk);
    }

private:
    enum class Kind : unsigned char { Null, String, Unsigned, Other };
    // `None` stands for the root's own members and top-level arrays, `Ignored` for an unknown
    // object whose members are skipped. `Invalid` is a verdict on `type` and `index`, which may
    // not be objects; the record fails before anything is read under it.
    enum class Section : unsigned char { None, Message, ContentBlock, Delta, Error, Ignored, Invalid };

    template<typename... Args>
    bool fail(fmt::format_string<Args...> format, Args&&... args)
    {
        failure = fmt::format(format, std::forward<Args>(args)...);
        return false;
    }

    // Used in two places: `start_object` picks the section to open, and `top_level` learns from it
    // which keys insist on an object. A new section added here is therefore covered by both.
    static Section section_for(std::string_view key)
    {
        if (key == "message")
            return Section::Message;
        if (key == "content_block")
            return Section::ContentBlock;
        if (key == "delta")
            return Section::Delta;
        if (key == "error")
            return Section::Error;
        if (key == "type" || key == "index")
            return Section::Invalid;
        return Section::Ignored;
    }

    static std::string_view expected_for(std::string_view key)
    {
        if (key == "type")
            return "a string";
        if (key == "index")
            return "an unsigned integer";
        return "an object";
    }

    // `text` is set just for `Kind::String` and `number` just for `Kind::Unsigned`, so the kind
    // must be tested before either is dereferenced.
    bool top_level(Kind kind, std::string* text, std::uint64_t const* number)
    {
        if (m_key == "type") {
            // Unlike the other members, `type` may not be null, because the choice of handling
            // rests on it.
            if (kind != Kind::String)
                return fail("invalid type for `type`, expected a string");
            chunk.type = std::move(*text);
            m_type_seen = true;
        } else if (m_key == "index") {
            if (kind == Kind::Unsigned)
                chunk.index = *number;
            else if (kind != Kind::Null)
                return fail("invalid type for `index`, expected an unsigned integer");
        } else if (section_for(m_key) != Section::Ignored && kind != Kind::Null) {
            // Reached by a scalar or an array under a section key, such as `"delta": 5`. A null
            // passes and leaves the section unset.
            return fail("invalid type for `{}`, expected an object", m_key);
        }
        return true;
    }

    // Finds the slot for the current key, then applies one type rule to it. No slot means an
    // unknown member, accepted whatever its type, so additions to the wire format don't break the
    // stream.
    bool in_section(Kind kind, std::string* text)
    {
        std::optional<std::string>* field = nullptr;
        switch (m_section) {
        case Section::Message:
            if (m_key == "id")
                field = &chunk.message_id;
            break;
        case Section::ContentBlock:
            if (m_key == "type")
                field = &chunk.content_block->type;
            else if (m_key == "id")
                field = &chunk.content_block->id;
            else if (m_key == "name")
                field = &chunk.content_block->name;
            break;
        case Section::Delta:
            if (m_key == "type")
                field = &chunk.delta->type;
            else if (m_key == "text")
                field = &chunk.delta->text;
            else if (m_key == "partial_json")
                field = &chunk.delta->partial_json;
            else if (m_key == "thinking")
                field = &chunk.delta->thinking;
            else if (m_key == "stop_reason")
                field = &chunk.delta->stop_reason;
            break;
        case Section::Error:
            if (m_key == "type")
                field = &chunk.error->type;
            else if (m_key == "message")
                field = &chunk.error->message;
            break;
        default:
            break;
        }
        if (!field)
            return true;
        if (kind == Kind::String)
            *field = std::move(*text);
        else if (kind == Kind::Null)
            field->reset();
        else
            return fail("invalid type for `{}`, expected a string", m_key);
        return true;
    }

    // Routes a scalar or array by depth. At depth 0 it is the root itself, so a record that is
    // just `5` is refused; beyond depth 2 it is accepted without being read.
    bool value(Kind kind, std::string* text, std::uint64_t const* number)
    {
        if (m_depth == 0)
            return fail("expected an object");
        if (m_depth == 1)
            return top_level(kind, text, number);
        if (m_depth == 2)
            return in_section(kind, text);
        return true;
    }

    std::size_t m_depth { 0 };
    std::string m_key;
    Section m_section { Section::None };
    // Needed because `chunk.type` is a plain string: an empty `type` that was sent must not be
    // taken for a missing one.
    bool m_type_seen { false };
};

// For example,
// `{"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Hi"}}` gives
// `type` "content_block_delta", `index` 1 and `delta->text` "Hi". The inner `type` lands in
// `delta->type`, since it is met at depth 2.
Result<AnthropicChunk> parse_chunk(std::string_view payload)
{
    ChunkReader reader;
    bool const parsed = nlohmann::json::sax_parse(payload, &reader);
    return reader.finish(parsed);
}

} // namespace

// The reasons for rejecting a body are not told apart, because the caller falls back to the raw
// text in each case. A body of `{"error":{}}` does count as an error object and gives "unknown
// error".
std::optional<std::string> parse_http_error_body(std::string_view body)
{
    // The last argument turns parser exceptions off; bad JSON, such as an HTML error page, comes
    // back as a discarded value instead.
    auto value = nlohmann::json::parse(body, nullptr, false);
    if (value.is_discarded() || !value.is_object())
        return std::nullopt;
    auto error = optional_object(value, "error");
    if (!error || !*error)
        return std::nullopt;
    auto parsed = read_error(**error);
    if (!parsed)
        return std::nullopt;
    return format_stream_error(*parsed);
}

// The checks run from the shape of the URL to its policy, so a missing host is reported before an
// unsupported scheme. Nothing is looked up on the network here.
Result<void> validate_anthropic_endpoint(std::string_view endpoint)
{
    auto const text = trim(endpoint);
    if (text.empty())
        return err(ErrorKind::invalid_argument, "Endpoint URL is empty");
    auto url = net::Url::parse(text);
    if (!url)
        return err(Error("relative URL without a base", ErrorKind::invalid_argument).context("Endpoint is not a valid URL"));
    if (!url->host || url->host->empty())
        return err(ErrorKind::invalid_argument, "Endpoint URL is missing a host");
    std::string_view host = *url->host;
    // An IPv6 host may come in brackets; "[::1]" has to become "::1" to match the loopback
    // comparison below.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    bool const loopback = host == "localhost" || host == "127.0.0.1" || host == "::1";
    if (url->scheme == "https")
        return {};
    if (url->scheme == "http") {
        if (loopback)
            return {};
        return err(ErrorKind::invalid_argument, "Plain HTTP is only allowed for localhost loopback endpoints");
    }
    return err(ErrorKind::invalid_argument, "Unsupported endpoint URL scheme: {}", url->scheme);
}

namespace {

OJson image_json(std::vector<std::uint8_t> const& bytes, std::string_view media_type)
{
    OJson source = OJson::object();
    source["type"] = "base64";
    source["media_type"] = normalize_media_type(media_type);
    source["data"] = base64_encode(detail::as_bytes_view(bytes));
    OJson block = OJson::object();
    block["type"] = "image";
    block["source"] = std::move(source);
    return block;
}

// The file is read while the body is being built, and a failed read fails the whole request rather
// than dropping the image.
Result<OJson> asset_image_json(ImageAsset const& asset, AgentAssetStore const& assets)
{
    auto bytes = TRY(assets.read_image(asset.path));
    return image_json(bytes, asset.media_type);
}

OJson text_json(std::string const& text)
{
    OJson block = OJson::object();
    block["type"] = "text";
    block["text"] = text;
    return block;
}

// Items of a kind not handled here are left out without an error, as are blank texts and images
// that `holds_image_bytes` turns down.
Result<OJson> tool_result_json(cb::ToolResult const& result, AgentAssetStore const& assets)
{
    OJson content = OJson::array();
    for (auto const& item : result.content) {
        if (auto const* text = item.as<cb::Text>()) {
            if (!is_blank(text->text))
                content.push_back(text_json(text->text));
        } else if (auto const* image = item.as<cb::Image>()) {
            if (detail::holds_image_bytes(*image, "tool-result image block"))
                content.push_back(image_json(image->data, image->media_type));
        } else if (auto const* asset = item.as<ImageAsset>()) {
            content.push_back(TRY(asset_image_json(*asset, assets)));
        }
    }
    // When nothing survived the filtering, a stock sentence takes its place, so the model still
    // learns whether the call succeeded.
    if (content.empty())
        content.push_back(text_json(result.is_error ? "Tool execution failed" : "Tool executed successfully"));
    OJson block = OJson::object();
    block["type"] = "tool_result";
    block["tool_use_id"] = result.tool_use_id;
    block["content"] = std::move(content);
    if (result.is_error)
        block["is_error"] = true;
    return block;
}

Result<OJson> conversation_json(std::vector<Message> const& history, AgentAssetStore const& assets)
{
    OJson messages = OJson::array();
    for (auto const& message : history) {
        // System messages have no place in the `messages` array; `system_text` gathers their text
        // for the separate `system` member.
        if (message.role == Role::System)
            continue;
        OJson blocks = OJson::array();
        for (auto const& block : message.content) {
            if (auto const* text = block.as<cb::Text>()) {
                if (!text->text.empty())
                    blocks.push_back(text_json(text->text));
            } else if (auto const* image = block.as<cb::Image>()) {
                if (detail::holds_image_bytes(*image, "image content block"))
                    blocks.push_back(image_json(image->data, image->media_type));
            } else if (auto const* asset = block.as<ImageAsset>()) {
                blocks.push_back(TRY(asset_image_json(*asset, assets)));
            } else if (auto const* use = block.as<cb::ToolUse>()) {
                // Arguments are kept as JSON text and must be parsed, or they would go out as a
                // quoted string instead of an object. One unreadable call in the history fails the
                // whole body.
                auto input = detail::parse_within_depth<OJson>(use->input);
                if (input.is_discarded())
                    return err(ErrorKind::invalid_argument, "Tool call '{}' has arguments that are not JSON", use->name);
                OJson json = OJson::object();
                json["type"] = "tool_use";
                json["id"] = use->id;
                json["name"] = use->name;
                json["input"] = std::move(input);
                blocks.push_back(std::move(json));
            } else if (auto const* result = block.as<cb::ToolResult>()) {
                blocks.push_back(TRY(tool_result_json(*result, assets)));
            }
        }
        // A message whose blocks were all left out is dropped entirely. Its neighbours are not
        // merged, so two messages of the same role can end up next to each other.
        if (blocks.empty())
            continue;
        OJson json = OJson::object();
        // Every role but the assistant's is sent as "user", including messages that carry tool
        // results; system messages were skipped above.
        json["role"] = message.role == Role::Assistant ? "assistant" : "user";
        json["content"] = std::move(blocks);
        messages.push_back(std::move(json));
    }
    return messages;
}

// The turn's instructions come first, then each system text block in history order. Instructions
// "A" with system texts "B" and " " give "A\n\nB". The pieces are views into the arguments, joined
// before they can go stale.
std::string system_text(std::vector<Message> const& history, StreamOptions const& options)
{
    std::vector<std::string_view> pieces;
    if (options.instructions && !is_blank(*options.instructions))
        pieces.push_back(*options.instructions);
    for (auto const& message : history) {
        if (message.role != Role::System)
            continue;
        for (auto const& block : message.content)
            if (auto const* text = block.as<cb::Text>(); text && !is_blank(text->text))
                pieces.push_back(text->text);
    }
    return fmt::format("{}", fmt::join(pieces, "\n\n"));
}

std::string request_model(StreamOptions const& options, std::string const& fallback)
{
    return is_blank(options.model) ? fallback : options.model;
}

bool has_header_breaking_character(std::string_view key)
{
    // The length is given explicitly because the set itself contains a NUL; a view made from the
    // bare literal would stop after "\r\n".
    return key.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// What the streaming task owns; it lives until the task ends.
class AnthropicStreamTask {
public:
    std::shared_ptr<llm::client::HttpClient> client;
    std::string endpoint;
    std::string key;
    std::string api_version;
    ProviderTimeouts timeouts;
    llm::StreamLimits limits;
    // Moved into the request by `read`, so a task can run just once.
    std::string body;
    std::shared_ptr<AgentEventChannel> channel;

    // `read` returns its failures instead of sending them, which leaves one place that turns them
    // into a single error event. The end marker follows unless the receiver has gone; the flag is
    // tested again because sending the failure may be what finds that out.
    asio::awaitable<void> run()
    {
        auto result = co_await read();
        if (!result && !m_receiver_gone) {
            AgentEvent failure = ev::Error { result.error().to_string() };
            co_await send(failure);
        }
        if (!m_receiver_gone)
            co_await detail::send_end(*channel);
    }

private:
    struct ToolBlock {
        std::string id;
        std::string name;
        std::string arguments;
    };

    // Takes the event by reference and builds no temporaries inside
    // `co_await`: GCC 12 may destroy such a temporary twice.
    asio::awaitable<bool> send(AgentEvent& event)
    {
        // Failure texts may quote a peer that echoes the key.
        if (auto* failure = std::get_if<ev::Error>(&event))
            failure->message = redact_secret(failure->message, key);
        // The caller's event is moved from, so it must not be used after `send`.
        std::optional<AgentEvent> payload(std::move(event));
        // Room in the channel: no suspension per event.
        if (channel->try_send(boost::system::error_code {}, std::move(payload)))
            co_return true;
        bool delivered = false;
        // `try_send` fails both for a full channel and for a closed one. A full one makes the task
        // wait, which slows reading down to the consumer's pace; a closed one counts as not
        // delivered.
        if (channel->is_open())
            delivered = co_await detail::send_event(*channel, payload);
        if (!delivered)
            m_receiver_gone = true;
        co_return delivered;
    }

    // One budget covers visible text, thinking, tool ids, names and arguments together. The limit
    // itself is allowed: with 100 bytes permitted, a total of 100 passes and 101 fails. Callers
    // charge it before they store or forward the bytes.
    Result<void> add_content(std::size_t bytes)
    {
        m_content_bytes += bytes;
        if (m_content_bytes > limits.max_content_bytes)
            return err(ErrorKind::too_large, "Anthropic SSE stream exceeds {} bytes of content", limits.max_content_bytes);
        return {};
    }

    // Returns success when the stream reached a final record, when it simply ended, and when the
    // receiver has gone. An error means the end still has to be reported to the receiver, which
    // `run` does.
    asio::awaitable<Result<void>> read()
    {
        if (auto checked = validate_anthropic_endpoint(endpoint); !checked)
            co_return std::unexpected(std::move(checked).error().context("Invalid Anthropic endpoint URL"));
        // The same address rules as every other credential-bearing request:
        // no private host, and the connection goes where the check looked.
        std::string const trimmed(trim(endpoint));
        std::string const no_exemption;
        auto validated = co_await llm::client::validate_endpoint(*client, trimmed, no_exemption);
        if (!validated)
            co_return std::unexpected(std::move(validated).error().context("Invalid Anthropic endpoint URL"));

        llm::client::HttpRequest request;
        request.method = "POST";
        request.url = validated->url;
        request.pinned_addresses = validated->addresses;
        request.headers.emplace_back("x-api-key", key);
        request.headers.emplace_back("anthropic-version", api_version);
        request.headers.emplace_back("Content-Type", "application/json");
        request.headers.emplace_back("Accept", "text/event-stream");
        // This bounds the request as a whole, while the timeout passed to `send` below covers the
        // wait for the response to begin.
        request.total_timeout = limits.request_timeout;
        request.body = std::move(body);

        auto sent = co_await client->send(request, timeouts.initial);
        if (!sent) {
            // Both bounds fail with the timeout kind. The root cause text separates them: the
            // overall request timeout passes on as a failed request, and the others are reported
            // as a late initial response.
            if (sent.error().is(ErrorKind::timeout) && !sent.error().root_cause().starts_with("transport: request timed out"))
                co_return err(ErrorKind::timeout, "Anthropic SSE initial response timeout after {}", llm::format_duration(timeouts.initial));
            co_return std::unexpected(std::move(sent).error().context("Anthropic SSE request failed"));
        }
        auto& response = **sent;
        if (response.status() < 200 || response.status() > 299) {
            // An oversized error body is cut short rather than refused, since its start is usually
            // enough to explain the failure. If the read fails, the text is empty and the status
            // line still gets reported.
            auto text = co_await response.read_body(limits.max_error_body_bytes, timeouts.inter_chunk,
                llm::client::OverBudget::truncate, Clock::now() + limits.global_deadline);
            // The body may be cut in the middle of a character or not be UTF-8 at all, so it is
            // repaired before it goes into an error message.
            auto raw = utf8_lossy(text.value_or(""));
            auto message = parse_http_error_body(raw).value_or(raw);
            co_return err("Anthropic HTTP {} - {}", llm::client::status_line(response), message);
        }

        // The clock starts once the response has begun, so the initial wait is not counted. It is
        // checked before each read, which means a read already under way can finish after the
        // deadline.
        auto const deadline = Clock::now() + limits.global_deadline;
        llm::SseFramer framer;
        framer.line_limit = limits.max_line_bytes;
        for (;;) {
            if (Clock::now() >= deadline)
                co_return err(ErrorKind::timeout, "Anthropic SSE global safety timeout after {}", llm::format_duration(limits.global_deadline));
            auto chunk = co_await response.next_chunk(timeouts.inter_chunk);
            if (!chunk) {
                if (chunk.error().is(ErrorKind::timeout))
                    co_return err(ErrorKind::timeout, "Anthropic SSE inter-chunk timeout after {}", llm::format_duration(timeouts.inter_chunk));
                co_return std::unexpected(std::move(chunk).error().context("Anthropic SSE stream read error"));
            }
            if (!*chunk)
                break;
            framer.append(**chunk);
            // Network chunks and SSE records don't line up: one chunk can hold several records,
            // and a record can span chunks. All complete records are drained before more bytes are
            // awaited.
            for (;;) {
                auto next = llm::next_sse_data(framer);
                if (!next)
                    co_return std::unexpected(std::move(next).error().context("Anthropic SSE stream read error"));
                if (!*next)
                    break;
                if ((*next)->data.empty())
                    continue;
                auto parsed = parse_chunk((*next)->data);
                // A record that can't be read is skipped instead of ending the turn. Just a
                // limited number are logged one by one, so a broken stream can't flood the log.
                if (!parsed) {
                    if (m_malformed.admit())
                        log::warn(log_target, "Skipping malformed Anthropic SSE chunk: {}", redact_secret(parsed.error().message(), key));
                    continue;
                }
                m_pending.clear();
                // The result is examined after the events have gone out, so events produced before
                // a failure in the same record still reach the receiver ahead of the error.
                auto handled = handle_chunk(*parsed, m_pending);
                for (auto& event : m_pending) {
                    bool const delivered = co_await send(event);
                    // Nobody is left to hear an error, so this counts as a normal return; leaving
                    // the coroutine also lets go of the response.
                    if (!delivered)
                        co_return Result<void> {};
                }
                if (!handled)
                    co_return std::unexpected(std::move(handled).error());
                // Bytes after the final record are not read, and the turn does not wait for the
                // server to close the connection.
                if (m_terminal)
                    co_return Result<void> {};
            }
        }
        if (m_malformed.suppressed() > 0)
            log::warn(log_target, "Skipped {} more malformed Anthropic SSE chunks", m_malformed.suppressed());
        // The body ended without a final record, so the response is marked as not clean. No
        // `TextDone` is sent, and tool calls still open are dropped with the task.
        AgentEvent unclean = ev::ResponseDone { m_message_id, false };
        co_await send(unclean);
        co_return Result<void> {};
    }

    // The events one chunk gives, in order; an error ends the stream after them.
    Result<void> handle_chunk(AnthropicChunk& chunk, std::vector<AgentEvent>& out)
    {
        auto const& type = chunk.type;
        if (type == "message_start") {
            if (chunk.message_id && !chunk.message_id->empty())
                m_message_id = chunk.message_id;
        } else if (type == "content_block_start") {
            // Blocks of other types need no entry: their deltas can be forwarded without knowing
            // which block they belong to.
            if (chunk.index && chunk.content_block && chunk.content_block->type == "tool_use") {
                auto& meta = *chunk.content_block;
                auto name = meta.name && !meta.name->empty() ? *meta.name : std::string("unknown_tool");
                auto id = meta.id.value_or("");
                // Each block is held until it closes, or until the stream ends when it never does.
                if (++m_tool_calls > limits.max_tool_calls)
                    return err(ErrorKind::too_large, "Anthropic SSE stream exceeds {} tool calls", limits.max_tool_calls);
                TRY(add_content(id.size() + name.size()));
                // Stored before the event is built, because the next line moves `id` and `name`
                // away. Deltas carry just the block index, so this entry is what links later
                // fragments to the call's id.
                m_tools[*chunk.index] = ToolBlock { id, name, {} };
                out.emplace_back(ev::ToolCallStarted { std::move(id), std::move(name) });
            }
        } else if (type == "content_block_delta") {
            if (!chunk.delta)
                return {};
            auto& delta = *chunk.delta;
            if (delta.type == "text_delta") {
                if (delta.text) {
                    TRY(add_content(delta.text->size()));
                    // The text of all blocks runs together here without a separator, for the
                    // single `TextDone` at the end. The append has to come before the move into
                    // the event.
                    m_text += *delta.text;
                    out.emplace_back(ev::TextDelta { std::move(*delta.text) });
                }
            } else if (delta.type == "input_json_delta") {
                if (chunk.index && delta.partial_json) {
                    // Fragments for an index with no open tool call, because it never started or
                    // has already closed, are ignored.
                    if (auto it = m_tools.find(*chunk.index); it != m_tools.end()) {
                        TRY(add_content(delta.partial_json->size()));
                        // A single fragment need not be valid JSON. For instance `{"a":` and `1}`
                        // are joined here to `{"a":1}`, and parsing waits until the block closes.
                        it->second.arguments += *delta.partial_json;
                        out.emplace_back(ev::ToolCallArgumentsDelta { it->second.id, std::move(*delta.partial_json) });
                    }
                }
            } else if (delta.type == "thinking_delta") {
                if (delta.thinking) {
                    TRY(add_content(delta.thinking->size()));
                    out.emplace_back(ev::ReasoningDelta { std::move(*delta.thinking) });
                }
            }
        } else if (type == "content_block_stop") {
            if (chunk.index) {
                // Closing a text or thinking block finds no entry and gives no event.
                if (auto it = m_tools.find(*chunk.index); it != m_tools.end()) {
                    // Taken out of the map before the erase, since the id, name and arguments are
                    // still needed; `text` below is a view into this local copy.
                    auto block = std::move(it->second);
                    m_tools.erase(it);
                    auto text = trim(block.arguments);
                    // A tool without parameters may get no fragments at all; an empty object keeps
                    // the ready event's arguments valid JSON.
                    if (text.empty())
                        text = "{}";
                    // The nesting is measured on the text first, so arguments that are too deep
                    // never reach the parser.
                    bool const too_deep = detail::json_nesting_exceeds(text);
                    auto parsed = too_deep ? OJson(nlohmann::detail::value_t::discarded) : OJson::parse(text, nullptr, false);
                    if (parsed.is_discarded()) {
                        std::string reason = fmt::format("nesting exceeds {} levels", detail::max_json_depth);
                        // The first parse runs without exceptions and gives no reason. The text is
                        // parsed again with exceptions on to get the parser's message, a cost paid
                        // on the failing path alone.
                        if (!too_deep) try {
                            [[maybe_unused]] auto again = nlohmann::json::parse(text);
                        } catch (nlohmann::json::exception const& error) {
                            reason = error.what();
                        }
                        // This concerns one tool call and leaves `m_terminal` unset, so the stream
                        // goes on and later blocks are still handled.
                        out.emplace_back(ev::Error { fmt::format("Failed to parse arguments for tool '{}': {}", block.name, reason) });
                    } else {
                        // Writing the value out again makes it compact while keeping the members
                        // in the order received: `{ "b": 1, "a": 2 }` becomes `{"b":1,"a":2}`.
                        out.emplace_back(ev::ToolCallReady { std::move(block.id), std::move(block.name), parsed.dump() });
                    }
                }
            }
        } else if (type == "message_delta") {
            // The stop reason comes in a record ahead of "message_stop", so it is kept until the
            // turn is closed.
            if (chunk.delta && chunk.delta->stop_reason)
                m_stop_reason = chunk.delta->stop_reason;
        } else if (type == "message_stop") {
            m_terminal = true;
            // A refusal ends the turn with an error in place of the text-done and response-done
            // events, although text deltas may already have been delivered. Any other stop reason
            // counts as a clean finish.
            if (m_stop_reason == "refusal") {
                out.emplace_back(ev::Error { "Anthropic declined the request (stop_reason: refusal)" });
                return {};
            }
            // The final text is trimmed while the deltas went out as received, so joining the
            // deltas can give extra whitespace at either end. A turn of tool calls alone gives no
            // `TextDone`.
            if (!is_blank(m_text))
                out.emplace_back(ev::TextDone { std::string(trim(m_text)) });
            out.emplace_back(ev::ResponseDone { m_message_id, true });
        } else if (type == "error") {
            // Ends the stream with success from `read`, because the error event is already in
            // `out`; returning an error as well would make `run` send a second one.
            m_terminal = true;
            auto text = chunk.error ? format_stream_error(*chunk.error) : std::string("unknown error");
            out.emplace_back(ev::Error { fmt::format("Anthropic SSE error: {}", text) });
        } else {
            // Unknown record types are passed over, among them the "ping" records that keep the
            // connection alive.
            log::debug(log_target, "Anthropic SSE ignoring event type={}", type);
        }
        return {};
    }

    std::vector<AgentEvent> m_pending;
    std::string m_text;
    // The tool calls still open, by content block index. Keying by index keeps their fragments
    // apart should several blocks be open at once.
    std::map<std::uint64_t, ToolBlock> m_tools;
    // Counts the calls started over the whole response and does not go down when a block closes,
    // so the limit is not just on calls open at one time.
    std::size_t m_tool_calls { 0 };
    std::optional<std::string> m_stop_reason;
    std::optional<std::string> m_message_id;
    bool m_terminal { false };
    bool m_receiver_gone { false };
    std::size_t m_content_bytes { 0 };
    log::RepeatCap m_malformed;
};

} // namespace

Result<std::unique_ptr<AnthropicProvider>> AnthropicProvider::from_lane(config::RuntimeLlmLane const& lane,
    ProviderTimeouts timeouts, ProviderServices services)
{
    auto provider = TRY(from_configuration(lane.endpoint(), lane.model, "", timeouts, std::move(services)));
    // Follows `from_configuration` because it fills fields of the finished provider. The key
    // itself is asked for in `stream`, turn by turn.
    provider->take_lane_credential(lane);
    return provider;
}

Result<std::unique_ptr<AnthropicProvider>> AnthropicProvider::from_configuration(std::string endpoint, std::string model,
    std::string key, ProviderTimeouts timeouts, ProviderServices services)
{
    // The constructor is private, which `std::make_unique` can't reach; the pointer takes
    // ownership at once, so a failed `configure` frees the object.
    std::unique_ptr<AnthropicProvider> provider(new AnthropicProvider());
    TRY(provider->configure(std::move(endpoint), std::move(model), std::move(key), timeouts, std::move(services), "Anthropic"));
    log::info(log_target, "Anthropic agent provider configured (model={}, initial_timeout={}s, inter_chunk_timeout={}s)",
        provider->m_model, detail::whole_seconds(timeouts.initial), detail::whole_seconds(timeouts.inter_chunk));
    return provider;
}

Result<std::string> AnthropicProvider::build_request_body(std::vector<Message> const& history,
    std::vector<ToolDefinition> const& tools, StreamOptions const& options) const
{
    auto const model = request_model(options, m_model);
    // The capabilities follow the model actually requested, so a turn that overrides the model may
    // also gain or lose thinking, effort and temperature.
    auto const caps = llm::capability_policy(llm::ProviderKind::AnthropicMessages, model);
    // Zero counts as not set: with the default in place, an unset limit or 0 sends 128000, while
    // 500 sends 500.
    std::uint32_t const max_tokens
        = options.max_output_tokens && *options.max_output_tokens != 0 ? *options.max_output_tokens : m_default_max_tokens;
    auto const system = system_text(history, options);

    // The lambda gives `TRY` and the early returns one place to come out, where every failure gets
    // the same context below.
    auto body = [&]() -> Result<OJson> {
        OJson out = OJson::object();
        out["model"] = model;
        out["max_tokens"] = max_tokens;
        out["stream"] = true;
        if (caps.adaptive_thinking)
            out["thinking"] = OJson { { "type", "adaptive" } };
        if (!is_blank(system))
            out["system"] = system;
        // The asset store is dereferenced without a test, so the services must hold one even when
        // no message has an image.
        out["messages"] = TRY(conversation_json(history, *m_services.assets));
        if (!tools.empty()) {
            OJson list = OJson::array();
            for (auto const& tool : tools) {
                // Parsed so that the schema goes out as an object, with its members in their given
                // order. One bad schema fails the request instead of silently leaving the tool
                // out.
                auto schema = detail::parse_within_depth<OJson>(tool.input_schema);
                if (schema.is_discarded())
                    return err(ErrorKind::invalid_argument, "Tool '{}' has an input schema that is not JSON", tool.name);
                OJson json = OJson::object();
                json["name"] = tool.name;
                json["description"] = tool.description;
                json["input_schema"] = std::move(schema);
                list.push_back(std::move(json));
            }
            out["tools"] = std::move(list);
        }
        // A temperature the model doesn't take is left out without an error; the log line below
        // shows whether one was sent.
        if (caps.temperature && options.temperature)
            out["temperature"] = detail::json_float(*options.temperature);
        if (m_effort) {
            // Has to run after `thinking` was set above, because an effort of `None` takes it out
            // again. `Minimal` is sent as "low", and for a model without adaptive thinking the
            // other efforts have no effect.
            if (*m_effort == llm::ReasoningEffort::None) {
                out.erase("thinking");
            } else if (caps.adaptive_thinking) {
                auto effort = *m_effort == llm::ReasoningEffort::Minimal ? std::string_view("low") : llm::reasoning_effort::as_str(*m_effort);
                out["output_config"] = OJson { { "effort", effort } };
            }
        }
        return out;
    }();
    if (!body)
        return std::unexpected(std::move(body).error().context("Failed to build Anthropic Messages request"));
    log::info(log_target, "Anthropic agent request (model={}, messages={}, tools={}, max_tokens={}, temperature={}, timeout={}s)",
        model, history.size(), tools.size(), max_tokens, body->contains("temperature") ? "present" : "absent",
        detail::whole_seconds(m_timeouts.initial));
    // Invalid UTF-8 in the history or a tool description is written as the replacement character;
    // the default handler would throw instead.
    return body->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The body is complete before the task starts, so the task keeps no reference to `history`,
// `tools` or `options`. They need to live just until this coroutine returns.
asio::awaitable<Result<AgentEventReceiver>> AnthropicProvider::stream(std::vector<Message> const& history,
    std::vector<ToolDefinition> const& tools, StreamOptions const& options)
{
    auto body = build_request_body(history, tools, options);
    if (!body)
        co_return std::unexpected(std::move(body).error());
    auto stored = co_await detail::request_key(m_key_account, m_key);
    // A view into `stored`, which must stay alive until the key has been copied into the task.
    auto const key = trim(stored);
    if (key.empty())
        co_return err(ErrorKind::unavailable, "Anthropic API key (assistive) is required. Set LLM_ANTHROPIC_API_KEY.");
    // A line break in a header value would let the key start a header of its own.
    if (has_header_breaking_character(key))
        co_return err(ErrorKind::invalid_argument, "Anthropic API key contains control characters");

    auto executor = co_await asio::this_coro::executor;
    auto task = std::make_shared<AnthropicStreamTask>();
    task->client = m_services.client;
    task->endpoint = m_endpoint;
    task->key = std::string(key);
    task->api_version = std::string(anthropic_api_version);
    task->timeouts = m_timeouts;
    task->limits = m_services.limits;
    task->body = std::move(*body);
    // The channel is bounded, so a slow consumer holds the task back instead of letting events
    // pile up in memory.
    task->channel = std::make_shared<AgentEventChannel>(executor, agent_event_channel_capacity);
    auto channel = task->channel;
    // The captured pointer keeps the task alive while it runs. Since it is detached, the channel
    // is its one way to report a failure.
    asio::co_spawn(executor, [task]() -> asio::awaitable<void> { co_await task->run(); }, asio::detached);
    co_return AgentEventReceiver(std::move(channel));
}

// There is no chain to resume on this wire: each request carries the whole history, so none is
// reported here and one handed back below is ignored.
asio::awaitable<std::optional<std::string>> AnthropicProvider::response_chain_id() { co_return std::nullopt; }

asio::awaitable<void> AnthropicProvider::restore_response_chain(std::optional<std::string>) { co_return; }

} // namespace palavo::agent::providers
