/*
 * Runs a streamed Responses request as a detached coroutine and turns its server-sent events into
 * agent events on a bounded channel. `stream_agent` checks the request, copies the manager's
 * settings into a shared task and hands back the receiving end while the task runs. The task posts
 * the request, frames the body chunk by chunk, and maps each parsed event with the help of a
 * tracker that remembers tool calls between events. Failures travel the same channel as error
 * events, and an empty optional marks the end. Once a send finds the receiver gone, the task stops
 * without reporting anything more.
 */
#include <palavo/llm_streaming/responses_streaming_manager.h>

#include "stream_common.h"

#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/llm_client/co_try.h>
#include <palavo/llm_streaming/sse.h>
#include <palavo/base/utf8.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>

namespace palavo::llm {

namespace asio = boost::asio;
namespace ev = agent::agent_event;
using agent::AgentEvent;
using detail::log_target;
using detail::StreamChunk;
using Clock = std::chrono::steady_clock;

namespace {

struct ToolCallMeta {
    std::string call_id;
    std::string name;
};

// What earlier events told about the tool calls. `item_index` is keyed by output item id, `names`
// and `arguments` by call id, because later events may carry just the item id. With item "item_1"
// announced for call "call_7", a delta that names only "item_1" is still added to "call_7".
struct ToolCallTracker {
    std::map<std::string, ToolCallMeta> item_index;
    std::map<std::string, std::string> names;
    std::map<std::string, std::string> arguments;
};

// Finds which call an event belongs to. A call id wins, with its name taken from the event, then
// its item, then the tracker, then "unknown_tool". Without a call id the item id is looked up in
// the tracker, and an unannounced item id serves as the call id itself. None means that the event
// has neither id.
std::optional<std::pair<std::string, std::string>> resolve_call_id_and_name(StreamChunk const& chunk, ToolCallTracker& tracker)
{
    auto const* item = chunk.item ? &*chunk.item : nullptr;
    auto chunk_or_item_name = [&]() -> std::optional<std::string> {
        if (auto name = trimmed_non_empty(chunk.name))
            return name;
        return item ? trimmed_non_empty(item->name) : std::nullopt;
    };
    auto call_id = trimmed_non_empty(chunk.call_id ? chunk.call_id : (item ? item->call_id : std::nullopt));
    if (call_id) {
        if (auto name = chunk_or_item_name())
            return std::pair { *call_id, *name };
        if (auto it = tracker.names.find(*call_id); it != tracker.names.end())
            return std::pair { *call_id, it->second };
        return std::pair { *call_id, std::string("unknown_tool") };
    }
    auto item_id = trimmed_non_empty(chunk.item_id ? chunk.item_id : (item ? item->id : std::nullopt));
    if (!item_id)
        return std::nullopt;
    if (auto it = tracker.item_index.find(*item_id); it != tracker.item_index.end())
        return std::pair { it->second.call_id, chunk_or_item_name().value_or(it->second.name) };
    return std::pair { *item_id, std::string("unknown_tool") };
}

// Builds the finished call for both "done" events, which may each arrive for the same call. The
// arguments come from the event, else its item, else the deltas collected so far, and are "{}"
// when the tracker has no entry for the call. Arguments that do not parse give an error event
// naming the tool instead of a ready call.
std::optional<AgentEvent> parse_tool_call_ready(StreamChunk const& chunk, ToolCallTracker& tracker)
{
    auto resolved = resolve_call_id_and_name(chunk, tracker);
    if (!resolved)
        return std::nullopt;
    auto& [call_id, name] = *resolved;
    auto text = trimmed_non_empty(chunk.arguments);
    if (!text && chunk.item)
        text = trimmed_non_empty(chunk.item->arguments);
    if (!text) {
        if (auto it = tracker.arguments.find(call_id); it != tracker.arguments.end())
            text = it->second;
    }
    auto arguments = text.value_or("{}");
    tracker.arguments.erase(call_id);
    tracker.names[call_id] = name;
    // The arguments are written out again below, and that writer recurses:
    // a server's deeply nested value must not reach it.
    constexpr int max_argument_depth = 256;
    bool too_deep = false;
    // With exceptions off, bad syntax yields a discarded value. Once the flag is set the callback
    // refuses everything that follows, so no deeper tree is built.
    auto parsed = nlohmann::json::parse(
        arguments,
        [&too_deep](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
            if (depth > max_argument_depth)
                too_deep = true;
            return !too_deep;
        },
        false);
    // Must come before the use of `parsed`: the parser drops values refused by the callback
    // without calling that a syntax error, so only the flag tells this case apart.
    if (too_deep)
        return ev::Error { fmt::format("Failed to parse arguments for tool '{}': nesting deeper than {} levels", name,
            max_argument_depth) };
    if (parsed.is_discarded()) {
        std::string reason;
        // Parses the same text a second time, now with exceptions on, just to get the parser's
        // description of the error.
        try {
            [[maybe_unused]] auto unused = nlohmann::json::parse(arguments);
        } catch (nlohmann::json::exception const& error) {
            reason = error.what();
        }
        return ev::Error { fmt::format("Failed to parse arguments for tool '{}': {}", name, reason) };
    }
    // Put back after the erase above, so that a second "done" event without arguments resolves to
    // the same text and not to "{}".
    tracker.arguments[call_id] = arguments;
    // Sends the parsed form, not the server's text: this JSON type sorts object keys and dump()
    // writes no spaces, so `{ "b": 1, "a": 2 }` goes out as `{"a":2,"b":1}`.
    return ev::ToolCallReady { call_id, name, parsed.dump() };
}

// The event's own response id wins over the last one seen on the stream; a blank one counts as
// none.
std::optional<std::string> terminal_response_id(StreamChunk const& chunk, std::optional<std::string> const& current)
{
    if (chunk.response && chunk.response->id && !chunk.response->id->empty())
        return chunk.response->id;
    return trimmed_non_empty(current);
}

// Whether the stream ended in failure, by event type or by the status inside a completed event. A
// "response.completed" with status "cancelled" is dirty; one with no status is clean, as an empty
// optional equals none of the three.
bool is_dirty_terminal(StreamChunk const& chunk)
{
    if (chunk.type == "response.failed" || chunk.type == "response.incomplete")
        return true;
    if (chunk.type != "response.completed" && chunk.type != "response.done")
        return false;
    auto status = chunk.response ? chunk.response->status : std::nullopt;
    return status == "failed" || status == "incomplete" || status == "cancelled";
}

AgentEvent response_failed_event(StreamChunk const& chunk)
{
    std::string detail = "unknown error";
    if (chunk.response) {
        auto const& r = *chunk.response;
        if (r.error_code && r.error_message)
            detail = fmt::format("{}: {}", *r.error_code, *r.error_message);
        else if (r.error_code)
            detail = *r.error_code;
        else if (r.error_message)
            detail = *r.error_message;
    }
    return ev::Error { fmt::format("Agent response failed: {}", detail) };
}

AgentEvent response_incomplete_event(StreamChunk const& chunk)
{
    auto reason = chunk.response && chunk.response->incomplete_reason ? *chunk.response->incomplete_reason : std::string("unspecified");
    return ev::Error { fmt::format("Agent response incomplete: {}", reason) };
}

// Maps one event to at most one agent event and records tool calls on the way. None means there is
// nothing to pass on, as for types not handled here. The dirty cases of `is_dirty_terminal` all
// come out as errors, so the two functions must agree on types and statuses.
std::optional<AgentEvent> parse_agent_event(StreamChunk const& chunk, ToolCallTracker& tracker, std::optional<std::string> const& current)
{
    auto const& type = chunk.type;
    // Deltas are passed on untrimmed, since a leading or trailing space belongs to the joined
    // text.
    if (type == "response.output_text.delta")
        return chunk.delta ? std::optional<AgentEvent>(ev::TextDelta { *chunk.delta }) : std::nullopt;
    if (type == "response.output_text.done") {
        auto text = trimmed_non_empty(chunk.text);
        return text ? std::optional<AgentEvent>(ev::TextDone { *text }) : std::nullopt;
    }
    if (type == "response.reasoning_summary_text.delta")
        return chunk.delta ? std::optional<AgentEvent>(ev::ReasoningDelta { *chunk.delta }) : std::nullopt;
    if (type == "response.output_item.added") {
        if (!chunk.item || chunk.item->type != "function_call")
            return std::nullopt;
        // Falls back to the item id, just as `resolve_call_id_and_name` does, so later events for
        // an item without a call id land on the same call.
        auto call_id = trimmed_non_empty(chunk.item->call_id);
        if (!call_id)
            call_id = trimmed_non_empty(chunk.item->id);
        if (!call_id)
            return ev::Error { "Received function_call item without an id" };
        auto name = trimmed_non_empty(chunk.item->name).value_or("unknown_tool");
        if (auto item_id = trimmed_non_empty(chunk.item->id))
            tracker.item_index[*item_id] = ToolCallMeta { *call_id, name };
        tracker.names[*call_id] = name;
        // try_emplace keeps argument text that arrived before the announcement.
        tracker.arguments.try_emplace(*call_id);
        return ev::ToolCallStarted { *call_id, name };
    }
    if (type == "response.output_item.done") {
        if (!chunk.item || chunk.item->type != "function_call")
            return std::nullopt;
        return parse_tool_call_ready(chunk, tracker);
    }
    if (type == "response.function_call_arguments.delta") {
        if (!chunk.delta || chunk.delta->empty())
            return std::nullopt;
        auto resolved = resolve_call_id_and_name(chunk, tracker);
        if (!resolved)
            return std::nullopt;
        // Keeps a name already recorded for the call; the delta's name only fills a gap.
        tracker.names.try_emplace(resolved->first, resolved->second);
        tracker.arguments[resolved->first] += *chunk.delta;
        return ev::ToolCallArgumentsDelta { resolved->first, *chunk.delta };
    }
    if (type == "response.function_call_arguments.done")
        return parse_tool_call_ready(chunk, tracker);
    if (type == "response.completed" || type == "response.done") {
        auto status = chunk.response ? chunk.response->status : std::nullopt;
        if (status == "failed")
            return response_failed_event(chunk);
        if (status == "incomplete")
            return response_incomplete_event(chunk);
        if (status == "cancelled")
            return ev::Error { "Agent response was cancelled before completion" };
        return ev::ResponseDone { terminal_response_id(chunk, current), true };
    }
    if (type == "response.failed")
        return response_failed_event(chunk);
    if (type == "response.incomplete")
        return response_incomplete_event(chunk);
    return std::nullopt;
}

void call(FragmentCallback const& callback, std::string_view fragment)
{
    if (callback && *callback)
        (*callback)(fragment);
}

// One agent stream. It owns copies of the settings, as it may outlive the manager that started it,
// and the spawned coroutine holds a reference to it until `run` ends.
class AgentStreamTask : public std::enable_shared_from_this<AgentStreamTask> {
public:
    std::shared_ptr<client::HttpClient> client;
    std::string endpoint;
    std::string api_key;
    bool bearer_only { false };
    client::Headers extra_headers;
    std::chrono::milliseconds initial_timeout {};
    std::chrono::milliseconds inter_chunk_timeout {};
    StreamCallbacks callbacks;
    std::string body;
    StreamLimits limits;
    std::shared_ptr<AgentEventChannel> channel;

    // Turns a failed read into an error event and then closes the sequence with an empty optional,
    // so the receiver sees the failure before the end. The flag is tested again for the end marker
    // because sending the failure may itself find the receiver gone.
    asio::awaitable<void> run()
    {
        auto result = co_await read();
        if (!result && !m_receiver_gone) {
            AgentEvent failure = ev::Error { result.error().message() };
            co_await send(failure);
        }
        if (!m_receiver_gone) {
            std::optional<AgentEvent> end;
            boost::system::error_code ok;
            co_await channel->async_send(ok, std::move(end), asio::as_tuple(asio::use_awaitable));
        }
    }

private:
    // False when the receiver is gone. Takes the event by reference and
    // builds no temporaries inside `co_await`: GCC 12 may destroy such a
    // temporary twice.
    asio::awaitable<bool> send(AgentEvent& event)
    {
        // Failure texts come from the peer and may echo the key.
        if (auto* failure = std::get_if<ev::Error>(&event))
            failure->message = redact_secret(failure->message, api_key);
        // Moves the event out, so a caller must not use it, or pointers into it, after the call.
        std::optional<AgentEvent> payload(std::move(event));
        boost::system::error_code ok;
        // Waits while the channel is full, so a slow receiver also slows reading from the network.
        // as_tuple returns the send error as a value instead of throwing it.
        auto [ec] = co_await channel->async_send(ok, std::move(payload), asio::as_tuple(asio::use_awaitable));
        if (ec)
            m_receiver_gone = true;
        co_return !ec;
    }

    // Adds to one running total shared by text, reasoning and tool call data. A total exactly at
    // the limit still passes.
    Result<void> add_content(std::size_t bytes)
    {
        m_content_bytes += bytes;
        if (m_content_bytes > limits.max_content_bytes)
            return err(ErrorKind::too_large, "Agent SSE stream exceeds {} bytes of content", limits.max_content_bytes);
        return {};
    }

    // Does the request and the event loop. An error returned here becomes the error event sent by
    // `run`; a receiver that has gone is reported as success, as nobody is left to tell.
    asio::awaitable<Result<void>> read()
    {
        detail::StreamPost const post { "agent streaming", "Agent SSE", api_key, bearer_only, extra_headers, initial_timeout, limits };
        auto sent = co_await detail::send_stream_post(*client, endpoint, body, post);
        if (!sent)
            co_return std::unexpected(std::move(sent).error());
        auto& response = *sent->response;
        if (response.status() < 200 || response.status() > 299) {
            auto const error_deadline = sent->error_deadline;
            // Bounded in bytes, in wait per chunk and by a deadline, so a peer cannot hold the
            // task with its error body. An oversized body is cut, which may split a character,
            // hence the lossy conversion; a failed read counts as an empty body.
            auto text = co_await response.read_body(limits.max_error_body_bytes, inter_chunk_timeout, client::OverBudget::truncate, error_deadline);
            co_return err("Agent SSE HTTP {}: {}", client::status_line(response),
                redact_secret(summarize_error_body(utf8_lossy(text.value_or(""))), api_key));
        }

        ToolCallTracker tracker;
        std::optional<std::string> current_id;
        bool done_sent = false;
        bool clean_end = false;
        SseFramer framer;
        framer.line_limit = limits.max_line_bytes;
        detail::MalformedChunkWarnings malformed("Agent SSE", api_key);
        // Starts after the response has arrived, so the time spent on the post does not count. It
        // is tested between chunks only: with the 600 s default and a 30 s chunk wait, a wait
        // begun at 599 s may last until 629 s.
        auto const deadline = Clock::now() + limits.global_deadline;
        while (!clean_end) {
            if (Clock::now() >= deadline)
                co_return err(ErrorKind::timeout, "Agent SSE global safety timeout after {}", format_duration(limits.global_deadline));
            auto chunk = co_await response.next_chunk(inter_chunk_timeout);
            if (!chunk) {
                if (chunk.error().is(ErrorKind::timeout))
                    co_return err(ErrorKind::timeout, "Agent SSE inter-chunk timeout after {}", format_duration(inter_chunk_timeout));
                co_return std::unexpected(std::move(chunk).error().context("Agent SSE stream read error"));
            }
            // The body ended without a done step. `clean_end` stays false, so the closing event
            // below reports an unclean end unless a terminal event has already been sent.
            if (!*chunk)
                break;
            framer.append(**chunk);
            // Takes out all complete events before the next network read, as one chunk may hold
            // several; a partial line stays in the framer for the next chunk.
            for (;;) {
                auto framed = CO_TRY(detail::next_framed_event(framer, malformed, "Agent SSE", api_key));
                if (framed.step == detail::FramedEvent::Step::more)
                    break;
                if (framed.step == detail::FramedEvent::Step::done) {
                    clean_end = true;
                    break;
                }
                auto& parsed = framed.chunk;
                // Remembered from any event that has one, so the closing event can carry an id
                // even when the stream breaks off.
                if (parsed->response && parsed->response->id && !parsed->response->id->empty())
                    current_id = parsed->response->id;
                log::debug(log_target, "Agent SSE received event type={}", parsed->type);
                if (parsed->type.starts_with("response.output_item.") || parsed->type.starts_with("response.content_part."))
                    detail::log_sse_lifecycle_event("Agent SSE", *parsed);
                // A dirty terminal gives two events in this order: ResponseDone with clean=false
                // here, then the error that `parse_agent_event` makes from the same chunk. For
                // "response.failed" that is the id first, then "Agent response failed: ...".
                if (is_dirty_terminal(*parsed)) {
                    log::warn(log_target, "Agent SSE dirty terminal (type={}); emitting ResponseDone(clean=false) to reset chain before surfacing error",
                        parsed->type);
                    done_sent = true;
                    AgentEvent dirty_done = ev::ResponseDone { terminal_response_id(*parsed, current_id), false };
                    if (!co_await send(dirty_done))
                        co_return Result<void> {};
                }
                auto event = parse_agent_event(*parsed, tracker, current_id);
                // Every call the stream names stays in the tracker until the end, announced or not.
                if (tracker.names.size() > limits.max_tool_calls || tracker.item_index.size() > limits.max_tool_calls)
                    co_return err(ErrorKind::too_large, "Agent SSE stream exceeds {} tool calls", limits.max_tool_calls);
                if (!event)
                    continue;
                // The size check comes first, so a fragment over the limit reaches neither the
                // callback nor the channel. The callback must run before `send`, which moves the
                // text away.
                if (auto* delta = std::get_if<ev::TextDelta>(&*event)) {
                    CO_TRY(add_content(delta->text.size()));
                    call(callbacks.on_text, delta->text);
                    log::debug(log_target, "Agent SSE dispatch response.output_text.delta ({}B)", delta->text.size());
                } else if (auto* reasoning = std::get_if<ev::ReasoningDelta>(&*event)) {
                    CO_TRY(add_content(reasoning->text.size()));
                    call(callbacks.on_reasoning, reasoning->text);
                } else if (auto* arguments = std::get_if<ev::ToolCallArgumentsDelta>(&*event)) {
                    CO_TRY(add_content(arguments->text.size()));
                } else if (auto* started = std::get_if<ev::ToolCallStarted>(&*event)) {
                    CO_TRY(add_content(started->call_id.size() + started->tool_name.size()));
                } else if (std::holds_alternative<ev::ResponseDone>(*event)) {
                    // Reading goes on after a clean terminal event; this flag only prevents a
                    // second ResponseDone at the end.
                    done_sent = true;
                }
                if (!co_await send(*event))
                    co_return Result<void> {};
            }
        }
        // No terminal event was seen, so one is made up from the last known id. It is clean if the
        // stream gave its done step and unclean if the body just stopped.
        if (!done_sent) {
            AgentEvent final_done = ev::ResponseDone { current_id, clean_end };
            co_await send(final_done);
        }
        co_return Result<void> {};
    }

    // Set by `send` when the channel refuses an event; `run` reads it to skip the remaining sends.
    bool m_receiver_gone { false };
    std::size_t m_content_bytes { 0 };
};

} // namespace

asio::awaitable<Result<AgentEventReceiver>> ResponsesStreamingManager::stream_agent(std::string const& request_json) const
{
    // Checked and re-serialised compactly; the members keep the caller's order.
    auto parsed = nlohmann::ordered_json::parse(request_json, nullptr, false);
    if (parsed.is_discarded())
        co_return err(ErrorKind::invalid_argument, "Failed to serialize agent stream request");
    auto executor = co_await asio::this_coro::executor;
    auto task = std::make_shared<AgentStreamTask>();
    // Everything is copied or shared, never referenced: the caller may drop the manager and the
    // request while the task is still running.
    task->client = m_client;
    task->endpoint = m_endpoint;
    task->api_key = m_api_key;
    task->bearer_only = bearer_only;
    task->extra_headers = m_extra_headers;
    task->initial_timeout = m_initial_timeout;
    task->inter_chunk_timeout = m_inter_chunk_timeout;
    task->callbacks = m_callbacks;
    task->body = parsed.dump();
    task->limits = m_limits;
    task->channel = std::make_shared<AgentEventChannel>(executor, agent::agent_event_channel_capacity);
    auto channel = task->channel;
    // The lambda's copy of the pointer keeps the task alive while `run` is suspended. Being
    // detached, the coroutine has no one to return a result to, so failures of the stream reach
    // the caller through the channel.
    asio::co_spawn(executor, [task]() -> asio::awaitable<void> { co_await task->run(); }, asio::detached);
    co_return AgentEventReceiver(std::move(channel));
}

} // namespace palavo::llm
