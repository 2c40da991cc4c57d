/*
 * Posts a request, reads the event stream of the answer and returns its final text and reasoning.
 * stream sends the POST and hands a 2xx response to a StreamRun made for that one call. Its read
 * loop feeds chunks to the framer; drain takes out whole events and dispatch folds them into
 * StreamState, passing deltas to the callbacks on the way. When a chunk wait times out, on_stall
 * may continue the same answer through a GET in resume, which adds to the same state. finish then
 * picks the result from that state, so every successful path ends there.
 */
#include <palavo/llm_streaming/responses_streaming_manager.h>

#include "stream_common.h"

#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/llm_client/co_try.h>
#include <palavo/llm_streaming/sse.h>
#include <palavo/base/utf8.h>

namespace palavo::llm {

namespace asio = boost::asio;
using detail::log_target;
using detail::StreamChunk;
using Clock = std::chrono::steady_clock;

namespace {

// Does nothing without a callback: the two tests cover an absent holder and an empty callable
// inside it.
void call(FragmentCallback const& callback, std::string_view fragment)
{
    if (callback && *callback)
        (*callback)(fragment);
}

// Blank reasoning does not count, so whitespace alone neither lengthens the chunk wait in read nor
// makes a stall worth a resume.
bool reasoning_content_available(std::optional<std::string> const& reasoning_done, std::string const& buffer)
{
    return (reasoning_done && !trim(*reasoning_done).empty()) || !trim(buffer).empty();
}

// A done text wins over the gathered deltas and is returned untrimmed; finish trims it.
std::optional<std::string> fallback_reasoning(std::optional<std::string> const& reasoning_done, std::string const& buffer)
{
    if (reasoning_done)
        return reasoning_done;
    auto trimmed = trim(buffer);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

Error timeout_error(std::string message) { return Error(std::move(message), ErrorKind::timeout); }

// The state of one `stream` call.
struct StreamState {
    // Deltas joined as they came, untrimmed; a resume appends to this and to the reasoning.
    std::string text;
    std::string reasoning;
    // Set only from a done event that is not blank, and preferred by finish over the joined
    // deltas.
    std::optional<std::string> text_done;
    std::optional<std::string> reasoning_done;
    // Set only when the completion payload held text; finish then ignores the buffers and the done
    // texts.
    std::optional<OutputChannels> completed_output;
    bool completed { false };
    // A terminal event that is not a complete answer (failed, incomplete, cancelled).
    std::optional<std::string> unfinished;
    std::optional<std::string> response_id;
    // Number of the last event that carried one; a resume asks for what follows it.
    std::optional<std::uint64_t> sequence;
    // [DONE] was seen, which is enough for finish even without a completion event.
    bool done { false };
    // Bytes of text and reasoning deltas together; the count goes on through a resume.
    std::size_t content_bytes { 0 };
};

enum class ChunkOutcome : std::uint8_t { keep_reading, finished };

// Reads one answer; its state is never reset, so each call needs a new object. It holds references
// to the endpoint, key, callbacks and limits, which must outlive it.
class StreamRun {
public:
    StreamRun(std::shared_ptr<client::HttpClient> client, std::string const& endpoint, std::string const& api_key,
        bool bearer_only, StreamCallbacks const& callbacks, std::chrono::milliseconds inter_chunk, StreamLimits const& limits)
        : m_client(std::move(client))
        , m_endpoint(endpoint)
        , m_api_key(api_key)
        , m_bearer_only(bearer_only)
        , m_callbacks(callbacks)
        , m_inter_chunk(inter_chunk)
        , m_limits(limits)
    {
    }

    // Loops until [DONE], the end of the body, an error or the deadline. A completion event only
    // sets a flag in the state and does not stop the loop.
    asio::awaitable<Result<ResponsesStreamOutput>> read(client::HttpResponse& response, client::ValidatedEndpoint const& endpoint)
    {
        SseFramer framer;
        framer.line_limit = m_limits.max_line_bytes;
        // The clock starts here, once the response head is in, and the same deadline is passed on
        // to a resume.
        auto const deadline = Clock::now() + m_limits.global_deadline;
        for (;;) {
            if (Clock::now() >= deadline)
                co_return std::unexpected(timeout_error(fmt::format("SSE stream deadline after {} with {}B partial text",
                    format_duration(m_limits.global_deadline), m_state.text.size())));
            auto wait = m_inter_chunk;
            // After reasoning but before any text the peer may be quiet for longer, so the wait
            // grows to reasoning_wait; max keeps it from shrinking. With 30 s between chunks and a
            // reasoning_wait of 120 s, the wait is 120 s until text arrives and 30 s from then on.
            if (reasoning_content_available(m_state.reasoning_done, m_state.reasoning) && m_state.text.empty() && !m_state.text_done)
                wait = std::max(wait, m_limits.reasoning_wait);
            auto chunk = co_await response.next_chunk(wait);
            if (!chunk) {
                // Only a timeout can lead to a resume; other read errors end the run at once.
                if (chunk.error().is(ErrorKind::timeout))
                    co_return co_await on_stall(wait, endpoint, deadline);
                co_return std::unexpected(std::move(chunk).error().context("Stream read error"));
            }
            // An empty optional is the end of the body; finish decides whether what came before it
            // is a whole answer.
            if (!*chunk)
                co_return finish();
            framer.append(**chunk);
            // A chunk may hold several events or just a piece of one, so whole events are drained
            // before the next wait.
            auto outcome = CO_TRY(drain(framer));
            if (outcome == ChunkOutcome::finished)
                co_return finish();
        }
    }

private:
    Result<void> add_content(std::size_t bytes)
    {
        m_state.content_bytes += bytes;
        // Exactly the limit still passes: with a limit of 10, deltas of 6 and 4 bytes are accepted
        // and one more byte fails.
        if (m_state.content_bytes > m_limits.max_content_bytes)
            return err(ErrorKind::too_large, "SSE stream exceeds {} bytes of content", m_limits.max_content_bytes);
        return {};
    }

    // A fragment of the answer or of the reasoning: counted against the
    // content limit, passed on and kept.
    Result<void> add_delta(std::string const& delta, FragmentCallback const& callback, std::string& kept)
    {
        // Counted first, so a fragment that breaks the limit is neither shown to the caller nor
        // kept.
        TRY(add_content(delta.size()));
        call(callback, delta);
        kept += delta;
        return {};
    }

    // Handles each whole event in the framer. keep_reading means that it needs more bytes,
    // finished that [DONE] came; events behind [DONE] are not looked at.
    Result<ChunkOutcome> drain(SseFramer& framer)
    {
        for (;;) {
            auto framed = TRY(detail::next_framed_event(framer, m_malformed, "SSE", m_api_key));
            if (framed.step == detail::FramedEvent::Step::more)
                return ChunkOutcome::keep_reading;
            if (framed.step == detail::FramedEvent::Step::done) {
                m_state.done = true;
                return ChunkOutcome::finished;
            }
            auto& chunk = framed.chunk;
            // Overwritten only when present, so an event without a number or an id does not wipe
            // the point to resume from.
            if (chunk->sequence_number)
                m_state.sequence = chunk->sequence_number;
            if (chunk->response && chunk->response->id && !chunk->response->id->empty())
                m_state.response_id = chunk->response->id;
            TRY(dispatch(*chunk));
        }
    }

    // Folds one event into the state; unknown types are ignored. The content limit is the only
    // error returned here: a failed response is noted in unfinished and reported later by finish.
    Result<void> dispatch(StreamChunk const& chunk)
    {
        auto const& type = chunk.type;
        if (type == "response.output_text.delta") {
            if (chunk.delta)
                TRY(add_delta(*chunk.delta, m_callbacks.on_text, m_state.text));
        } else if (type == "response.output_text.done") {
            if (chunk.text && !trim(*chunk.text).empty()) {
                auto whole = std::string(trim(*chunk.text));
                // Only when no delta came before, or the caller would be given the same text
                // twice.
                if (m_state.text.empty())
                    call(m_callbacks.on_text, whole);
                m_state.text_done = std::move(whole);
            }
        } else if (type == "response.reasoning_summary_text.delta") {
            if (chunk.delta)
                TRY(add_delta(*chunk.delta, m_callbacks.on_reasoning, m_state.reasoning));
        } else if (type == "response.reasoning_summary_text.done") {
            if (chunk.text && !trim(*chunk.text).empty()) {
                // Same rule as for the text, but reasoning is passed on and kept untrimmed.
                if (m_state.reasoning.empty())
                    call(m_callbacks.on_reasoning, *chunk.text);
                m_state.reasoning_done = *chunk.text;
            }
        } else if (type == "response.output_item.added" || type == "response.output_item.done"
            || type == "response.content_part.added" || type == "response.content_part.done") {
            detail::log_sse_lifecycle_event("SSE", chunk);
        } else if (type == "response.completed" || type == "response.done") {
            auto status = chunk.response ? chunk.response->status : std::nullopt;
            // A completion event can still carry a status that says otherwise. An absent status
            // equals none of these and counts as complete.
            if (status == "failed" || status == "incomplete" || status == "cancelled") {
                m_state.unfinished = unfinished_text(chunk);
                return {};
            }
            m_state.completed = true;
            if (chunk.response) {
                auto channels = extract_output_channels(chunk.response->output);
                // Without text the payload is dropped whole, its reasoning included, and finish
                // uses what the deltas and done events left.
                if (!channels.text.empty())
                    m_state.completed_output = std::move(channels);
                else
                    log::warn(log_target, "SSE response.completed without parseable output_text payload; falling back to channel buffers");
            }
        } else if (type == "response.failed" || type == "response.incomplete") {
            m_state.unfinished = unfinished_text(chunk);
        }
        return {};
    }

    // The peer's own words about a failed response, with the key redacted.
    std::string unfinished_text(StreamChunk const& chunk) const { return redact_secret(peer_unfinished_text(chunk), m_api_key); }

    // Prefers the incomplete reason, then the error code and message, then the bare status. Status
    // incomplete with reason max_output_tokens reads "SSE response incomplete: max_output_tokens".
    static std::string peer_unfinished_text(StreamChunk const& chunk)
    {
        auto const* response = chunk.response ? &*chunk.response : nullptr;
        // Without a status the last piece of the event type serves: response.failed gives failed.
        auto status = response && response->status ? *response->status : chunk.type.substr(chunk.type.rfind('.') + 1);
        if (response && response->incomplete_reason)
            return fmt::format("SSE response {}: {}", status, *response->incomplete_reason);
        if (response && (response->error_code || response->error_message))
            return fmt::format("SSE response {}: {}", status,
                response->error_code && response->error_message ? fmt::format("{}: {}", *response->error_code, *response->error_message)
                                                                : response->error_code.value_or(response->error_message.value_or("")));
        return fmt::format("SSE response {}", status);
    }

    // The end of the stream: a complete answer with text, or an error. A
    // stream cut short, failed, or holding only reasoning is no answer.
    Result<ResponsesStreamOutput> finish()
    {
        // Checked first, so a failed response stays an error even if [DONE] followed or text was
        // gathered.
        if (m_state.unfinished)
            return err("{} ({}B partial text)", *m_state.unfinished, m_state.text.size());
        if (!m_state.completed && !m_state.done)
            return err("SSE stream ended before completion with {}B partial text", m_state.text.size());
        std::string text;
        std::optional<std::string> reasoning;
        if (m_state.completed_output) {
            text = m_state.completed_output->text;
            reasoning = m_state.completed_output->reasoning;
        } else {
            text = m_state.text_done ? *m_state.text_done : m_state.text;
            reasoning = fallback_reasoning(m_state.reasoning_done, m_state.reasoning);
        }
        text = std::string(trim(text));
        if (reasoning) {
            reasoning = std::string(trim(*reasoning));
            if (reasoning->empty())
                reasoning.reset();
        }
        if (text.empty())
            return err("No text content in SSE stream");
        return ResponsesStreamOutput { std::move(text), std::move(reasoning), m_state.response_id };
    }

    // Ends in the whole answer if a resume works, otherwise in a timeout error. wait is the wait
    // that ran out and is used only in messages; deadline is the one set in read, so a resume gets
    // no fresh time budget.
    asio::awaitable<Result<ResponsesStreamOutput>> on_stall(std::chrono::milliseconds wait, client::ValidatedEndpoint const& endpoint,
        Clock::time_point deadline)
    {
        auto const partial = m_state.text.size();
        bool const reasoning = reasoning_content_available(m_state.reasoning_done, m_state.reasoning);
        // With nothing gathered no resume is tried, even if the response id is known.
        if (m_state.text.empty() && !m_state.text_done && !reasoning)
            co_return std::unexpected(timeout_error(fmt::format("SSE stream inter-chunk timeout after {} (no data received)", format_duration(wait))));
        // The id and the number make up the resume URL. The id goes into the path unescaped, hence
        // the check of its characters.
        if (m_state.response_id && m_state.sequence && is_resumable_response_id(*m_state.response_id)) {
            log::info(log_target, "SSE inter-chunk timeout with {}B partial text; attempting resume (response_id={}, seq={})", partial,
                *m_state.response_id, *m_state.sequence);
            auto resumed = co_await resume(endpoint, deadline);
            // Reported as a timeout whatever kind of error the resume had; its message is kept in
            // the text.
            if (!resumed)
                co_return std::unexpected(timeout_error(fmt::format("SSE inter-chunk timeout after {} with {}B partial text; resume failed: {}",
                    format_duration(wait), partial, resumed.error().message())));
            co_return finish();
        }
        co_return std::unexpected(timeout_error(fmt::format("SSE inter-chunk timeout after {} with {}B partial text (resume unavailable)",
            format_duration(wait), partial)));
    }

    // Asks for the events after the last number seen; response_id and sequence must be set. Deltas
    // reach the callbacks as they arrive, but the text and reasoning in m_state change only on
    // success, while the content count grows either way.
    asio::awaitable<Result<void>> resume(client::ValidatedEndpoint const& endpoint, Clock::time_point deadline)
    {
        std::string base(trim(m_endpoint));
        // Avoids a double slash: an endpoint ending in /responses/ with id resp_1 and number 42
        // gives /responses/resp_1?stream=true&starting_after=42.
        while (base.ends_with('/'))
            base.pop_back();
        client::HttpRequest request;
        request.method = "GET";
        request.url = fmt::format("{}/{}?stream=true&starting_after={}", base, *m_state.response_id, *m_state.sequence);
        // Reuses the addresses from the validation made for the POST; no new validation runs here.
        request.pinned_addresses = endpoint.addresses;
        apply_auth_headers(request.headers, m_api_key, m_bearer_only);
        request.headers.emplace_back("Accept", "text/event-stream");
        request.total_timeout = m_limits.request_timeout;
        log::debug(log_target, "Resuming SSE stream: {} (after seq={})", client::redact_url(request.url), *m_state.sequence);

        // The head is held to the inter-chunk wait too: a resume that never
        // answers must not hold the pass for the whole request timeout.
        auto sent = co_await m_client->send(std::move(request), m_inter_chunk);
        if (!sent)
            co_return std::unexpected(std::move(sent).error().context("SSE resume request failed"));
        auto& response = **sent;
        if (response.status() < 200 || response.status() > 299) {
            // If the body can't be read it counts as empty, so the status is still reported.
            auto body = co_await response.read_body(m_limits.max_error_body_bytes, m_inter_chunk, client::OverBudget::truncate, deadline);
            co_return err("Resume HTTP {} - {}", client::status_line(response), redact_secret(utf8_lossy(body.value_or("")), m_api_key));
        }

        SseFramer framer;
        framer.line_limit = m_limits.max_line_bytes;
        std::string text;
        std::string reasoning;
        bool complete = false;
        while (!complete) {
            if (Clock::now() >= deadline)
                co_return err(ErrorKind::timeout, "Resume stream deadline after {}", format_duration(m_limits.global_deadline));
            auto chunk = co_await response.next_chunk(m_inter_chunk);
            if (!chunk) {
                // A second stall is final: a resume is not itself resumed.
                if (chunk.error().is(ErrorKind::timeout))
                    co_return err(ErrorKind::timeout, "Resume stream inter-chunk timeout after {} ({}B gathered)", format_duration(m_inter_chunk), text.size());
                co_return std::unexpected(std::move(chunk).error().context("Resume stream read error"));
            }
            // Completion leaves the loop, so a body that ends while still inside it was cut short.
            if (!*chunk)
                co_return err("Resume stream ended before completion ({}B gathered)", text.size());
            framer.append(**chunk);
            for (;;) {
                auto framed = CO_TRY(detail::next_framed_event(framer, m_malformed, "Resume SSE", m_api_key));
                if (framed.step == detail::FramedEvent::Step::more)
                    break;
                if (framed.step == detail::FramedEvent::Step::done) {
                    // The break leaves only the inner loop; this flag ends the outer one.
                    complete = true;
                    break;
                }
                auto& parsed = framed.chunk;
                auto const& type = parsed->type;
                if (type == "response.output_text.delta" && parsed->delta) {
                    CO_TRY(add_delta(*parsed->delta, m_callbacks.on_text, text));
                } else if (type == "response.reasoning_summary_text.delta" && parsed->delta) {
                    CO_TRY(add_delta(*parsed->delta, m_callbacks.on_reasoning, reasoning));
                } else if (type == "response.output_item.added" || type == "response.output_item.done"
                    || type == "response.content_part.added" || type == "response.content_part.done") {
                    detail::log_sse_lifecycle_event("Resume SSE", *parsed);
                } else if (type == "response.completed" || type == "response.done") {
                    log::debug(log_target, "Resume stream completed ({}B accumulated text)", text.size());
                    complete = true;
                    break;
                }
            }
        }
        // The new events follow those already seen, so appending keeps the order: "Hel" before the
        // stall and "lo" after it give "Hello".
        m_state.text += text;
        if (!reasoning.empty())
            m_state.reasoning += reasoning;
        // finish needs this flag, or a successful resume could be taken for a stream that ended
        // early.
        m_state.completed = true;
        co_return Result<void> {};
    }

    std::shared_ptr<client::HttpClient> m_client;
    std::string const& m_endpoint;
    std::string const& m_api_key;
    bool m_bearer_only;
    StreamCallbacks const& m_callbacks;
    std::chrono::milliseconds m_inter_chunk;
    StreamLimits const& m_limits;
    StreamState m_state;
    // Built from m_api_key, so it must be declared after it: members are initialized in order of
    // declaration. The first stream and a resume share it.
    detail::MalformedChunkWarnings m_malformed { "SSE", m_api_key };
};

} // namespace

// initial_timeout is for the wait for the response head, inter_chunk_timeout for the waits between
// pieces of the body.
ResponsesStreamingManager::ResponsesStreamingManager(std::shared_ptr<client::HttpClient> client, std::string endpoint,
    std::string api_key, StreamCallbacks callbacks, std::chrono::milliseconds initial_timeout, std::chrono::milliseconds inter_chunk_timeout)
    : m_client(std::move(client))
    , m_endpoint(std::move(endpoint))
    , m_api_key(std::move(api_key))
    , m_callbacks(std::move(callbacks))
    , m_initial_timeout(initial_timeout)
    , m_inter_chunk_timeout(inter_chunk_timeout)
{
}

// Callable only on an rvalue, and returns a reference to that same object: when it is a temporary,
// move the result into a manager within the same expression.
ResponsesStreamingManager&& ResponsesStreamingManager::with_extra_headers(client::Headers headers) &&
{
    m_extra_headers = std::move(headers);
    return std::move(*this);
}

// A running stream call refers to these limits rather than to a copy, so set them before the call
// starts.
ResponsesStreamingManager& ResponsesStreamingManager::with_limits(StreamLimits limits)
{
    m_limits = limits;
    return *this;
}

// The coroutine uses this object and request_json by reference, so both must live until it has
// finished. The progress of a call is kept in its own StreamRun, not in the manager.
asio::awaitable<Result<ResponsesStreamOutput>> ResponsesStreamingManager::stream(std::string const& request_json) const
{
    detail::StreamPost const post { "Responses API", "SSE", m_api_key, bearer_only, m_extra_headers, m_initial_timeout, m_limits };
    auto sent = co_await detail::send_stream_post(*m_client, m_endpoint, request_json, post);
    if (!sent)
        co_return std::unexpected(std::move(sent).error());
    auto& response = *sent->response;
    if (response.status() < 200 || response.status() > 299) {
        // Counted from before the request was sent, so the wait for the head has already used part
        // of it.
        auto const deadline = sent->error_deadline;
        auto body = co_await response.read_body(m_limits.max_error_body_bytes, m_inter_chunk_timeout, client::OverBudget::truncate, deadline);
        co_return err("HTTP {} - {}", client::status_line(response), redact_secret(utf8_lossy(body.value_or("")), m_api_key));
    }
    StreamRun run(m_client, m_endpoint, m_api_key, bearer_only, m_callbacks, m_inter_chunk_timeout, m_limits);
    // sent lives in this coroutine's frame, which keeps the response and the endpoint alive while
    // read refers to them.
    co_return co_await run.read(response, sent->endpoint);
}

} // namespace palavo::llm
