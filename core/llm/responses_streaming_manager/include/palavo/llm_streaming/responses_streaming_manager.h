// The client for streamed Responses requests. It posts one JSON request,
// reads the answer as server-sent events, hands text and reasoning fragments
// to the callbacks as they arrive, resumes a stalled stream once from the
// last sequence number, and returns the whole text with its response id.
// `stream_agent` is the agent form: it turns the events into `AgentEvent`s
// on a bounded channel instead.
//
//   auto manager = ResponsesStreamingManager(client, endpoint, key, callbacks, 30s, 30s);
//   auto output = co_await manager.stream(request_json);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <palavo/stream_events/agent_event_channel.h>
#include <palavo/base/error.h>
#include <palavo/llm_client/http_client.h>

namespace palavo::llm {

using FragmentCallback = std::shared_ptr<std::function<void(std::string_view)> const>;

// Fragment sinks of a streamed answer; either may be absent. Copies share
// the callbacks, which must be callable from any thread and quick.
struct StreamCallbacks {
    FragmentCallback on_text;
    FragmentCallback on_reasoning;
};

struct ResponsesStreamOutput {
    std::string text; // non-empty, trimmed
    std::optional<std::string> reasoning;
    std::optional<std::string> response_id;
};

// The fixed limits of a stream; tests shrink them.
struct StreamLimits {
    std::chrono::milliseconds global_deadline { std::chrono::seconds(600) };
    // The inter-chunk wait while the model is still only reasoning.
    std::chrono::milliseconds reasoning_wait { std::chrono::seconds(180) };
    std::chrono::milliseconds request_timeout { std::chrono::seconds(3600) };
    std::size_t max_line_bytes { 1024 * 1024 };
    // Text, reasoning and tool arguments together, per stream.
    std::size_t max_content_bytes { 32 * 1024 * 1024 };
    // Tool calls one stream may start (each is held until the stream ends);
    // their ids and names count as content too.
    std::size_t max_tool_calls { 1024 };
    std::size_t max_error_body_bytes { 64 * 1024 };
};

// The agent's event channel and its receiving end belong to the agent core.
using agent::AgentEventChannel;
using agent::AgentEventReceiver;

class ResponsesStreamingManager {
public:
    ResponsesStreamingManager(std::shared_ptr<client::HttpClient> client, std::string endpoint, std::string api_key,
        StreamCallbacks callbacks, std::chrono::milliseconds initial_timeout, std::chrono::milliseconds inter_chunk_timeout);

    // Replaces the whole extra header list.
    ResponsesStreamingManager&& with_extra_headers(client::Headers headers) &&;
    ResponsesStreamingManager& with_limits(StreamLimits limits);

    // Account routes take the token as a bearer credential only.
    bool bearer_only { false };

    // Streams one request (its JSON text). Errors carry the texts the
    // formatting lane classifies: "Invalid Responses API endpoint URL: {}",
    // "SSE request failed", "SSE initial response timeout after {}",
    // "HTTP {} - {}", "SSE error ...", the inter-chunk timeout texts,
    // "SSE stream deadline after {} with {}B partial text" and
    // "No text content in SSE stream".
    boost::asio::awaitable<Result<ResponsesStreamOutput>> stream(std::string const& request_json) const;

    // Starts the agent stream task on the calling coroutine's executor and
    // returns its events. Fails only when the request is not JSON.
    boost::asio::awaitable<Result<AgentEventReceiver>> stream_agent(std::string const& request_json) const;

    std::string const& endpoint() const { return m_endpoint; }

private:
    std::shared_ptr<client::HttpClient> m_client;
    std::string m_endpoint;
    std::string m_api_key;
    StreamCallbacks m_callbacks;
    std::chrono::milliseconds m_initial_timeout;
    std::chrono::milliseconds m_inter_chunk_timeout;
    client::Headers m_extra_headers;
    StreamLimits m_limits;
};

// "Authorization: Bearer {key}" and, unless bearer-only, "x-api-key"; nothing for a blank key.
void apply_auth_headers(client::Headers& headers, std::string_view api_key, bool bearer_only);
void apply_extra_headers(client::Headers& headers, client::Headers const& extra);

// Whether a response id may be put into a resume URL: [A-Za-z0-9_-]+.
bool is_resumable_response_id(std::string_view id);

// The error body of a failed agent request, summarised: "/error/message"
// with its type (or code), else the trimmed body, else "no response body".
std::string summarize_error_body(std::string_view body);

} // namespace palavo::llm
