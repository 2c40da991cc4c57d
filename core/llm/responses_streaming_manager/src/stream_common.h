// Pieces the two stream forms share: the request, the HTTP-status failure
// and the parsed event record.
#pragma once

#include <palavo/llm_streaming/responses_streaming_manager.h>
#include <palavo/llm_streaming/responses_output.h>
#include <palavo/llm_streaming/sse.h>

#include <palavo/base/log.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace palavo::llm::detail {

inline constexpr std::string_view log_target = "palavo::llm::streaming";

struct StreamItem {
    std::string type;
    std::optional<std::string> id;
    std::optional<std::string> call_id;
    std::optional<std::string> name;
    std::optional<std::string> arguments;
};

struct StreamResponse {
    std::optional<std::string> id;
    std::vector<ResponsesOutputItem> output;
    std::optional<std::string> status;
    std::optional<std::string> error_code;
    std::optional<std::string> error_message;
    std::optional<std::string> incomplete_reason;
};

struct StreamChunk {
    std::string type;
    std::optional<std::string> delta;
    std::optional<std::string> text;
    std::optional<std::string> arguments;
    std::optional<std::string> call_id;
    std::optional<std::string> item_id;
    std::optional<std::string> name;
    std::optional<StreamItem> item;
    std::optional<std::string> part_type;
    std::optional<StreamResponse> response;
    std::optional<std::uint64_t> sequence_number;
};

// None when the payload is not a JSON object with a string "type".
std::optional<StreamChunk> parse_stream_chunk(std::string_view data);

// The debug line of item and content-part events.
void log_sse_lifecycle_event(std::string_view label, StreamChunk const& chunk);

// The warnings about event payloads that are not JSON events, for one stream:
// the key redacted, a few admitted, the rest counted and said once at the end.
class MalformedChunkWarnings {
public:
    MalformedChunkWarnings(std::string_view label, std::string const& api_key)
        : m_label(label)
        , m_api_key(api_key)
    {
    }
    MalformedChunkWarnings(MalformedChunkWarnings const&) = delete;
    MalformedChunkWarnings& operator=(MalformedChunkWarnings const&) = delete;
    ~MalformedChunkWarnings();
    void skipped(std::string_view data);

private:
    std::string_view m_label;
    std::string const& m_api_key;
    log::RepeatCap m_cap;
};

// The error of an SSE "error" event, with the key redacted.
std::string sse_error_text(std::string_view label, std::string_view data, std::string_view api_key);

// The next event the framer holds. `more`: it needs more bytes; `done`: the
// "[DONE]" line. An "error" event fails with its text under `label`; a payload
// that is no event is told to `malformed` and passed over.
struct FramedEvent {
    enum class Step : std::uint8_t { more, done, event };
    Step step { Step::more };
    // Set for `event` only.
    std::optional<StreamChunk> chunk;
};
Result<FramedEvent> next_framed_event(SseFramer& framer, MalformedChunkWarnings& malformed, std::string_view label,
    std::string_view api_key);

// The POST of both forms: auth, extra headers, JSON body, event-stream accept.
client::HttpRequest stream_request(client::ValidatedEndpoint const& endpoint, std::string_view api_key, bool bearer_only,
    client::Headers const& extra, std::string body, std::chrono::milliseconds request_timeout);

// The built-in gateway endpoint that may resolve to a private address.
std::string private_exempt_endpoint();

// How one stream form posts and names its failures: "Invalid {endpoint_words}
// endpoint URL: …", "{label} initial response timeout after …", "{label}
// request failed".
struct StreamPost {
    std::string_view endpoint_words;
    std::string_view label;
    std::string const& api_key;
    bool bearer_only;
    client::Headers const& extra_headers;
    std::chrono::milliseconds initial_timeout;
    StreamLimits const& limits;
};

struct SentStream {
    client::ValidatedEndpoint endpoint;
    std::unique_ptr<client::HttpResponse> response;
    // The bound of a failure body's read: the global deadline counted from the send.
    std::chrono::steady_clock::time_point error_deadline;
};

// The endpoint checked, then the POST sent and its response head awaited.
boost::asio::awaitable<Result<SentStream>> send_stream_post(client::HttpClient& client, std::string const& endpoint,
    std::string body, StreamPost const& post);

} // namespace palavo::llm::detail
