/*
 * Turns an agent's history into a Responses request and streams it through the streaming manager
 * to the endpoint given at construction. request_body depends on its arguments alone, so a body
 * can be built and compared without a server. Each request carries the whole history; the chain id
 * is only kept, cleared on a fresh chain and handed back, and does not enter the body.
 */
#include <palavo/agent/testing/loopback_responses_provider.h>

#include <nlohmann/json.hpp>

#include <palavo/base/crypto.h>
#include <palavo/llm_streaming/responses_streaming_manager.h>

namespace palavo::agent::testing {

namespace asio = boost::asio;
namespace cb = content_block;
using nlohmann::ordered_json;

namespace {

ordered_json text_part(Role role, std::string const& text)
{
    // The Responses format tells text the model wrote from text given to it by the part type.
    return { { "type", role == Role::Assistant ? "output_text" : "input_text" }, { "text", text } };
}

std::string result_text(std::vector<ContentBlock> const& content)
{
    std::string out;
    for (auto const& block : content) {
        if (auto const* text = block.as<cb::Text>()) {
            // The break goes between texts only, and other blocks are skipped: "a", an image, "b"
            // gives "a\nb".
            if (!out.empty())
                out += '\n';
            out += text->text;
        }
    }
    return out;
}

} // namespace

LoopbackResponsesProvider::LoopbackResponsesProvider(std::shared_ptr<llm::client::HttpClient> client, std::string endpoint,
    std::chrono::milliseconds timeout)
    : m_client(std::move(client))
    , m_endpoint(std::move(endpoint))
    , m_timeout(timeout)
{
}

std::string LoopbackResponsesProvider::request_body(std::vector<Message> const& history,
    std::vector<ToolDefinition> const& tools, StreamOptions const& options)
{
    auto input = ordered_json::array();
    for (auto const& message : history) {
        auto parts = ordered_json::array();
        // Closes the message gathered so far and starts an empty list, since the old one has been
        // moved from. With no parts it writes nothing, so a message made only of tool calls leaves
        // no empty message behind.
        auto flush = [&] {
            if (!parts.empty())
                input.push_back({ { "type", "message" }, { "role", as_str(message.role) }, { "content", std::move(parts) } });
            parts = ordered_json::array();
        };
        for (auto const& block : message.content) {
            if (auto const* text = block.as<cb::Text>()) {
                if (!text->text.empty())
                    parts.push_back(text_part(message.role, text->text));
            } else if (auto const* image = block.as<cb::Image>()) {
                std::string_view bytes(reinterpret_cast<char const*>(image->data.data()), image->data.size());
                parts.push_back({ { "type", "input_image" },
                    { "image_url", "data:" + image->media_type + ";base64," + base64_encode(bytes) } });
            } else if (auto const* use = block.as<cb::ToolUse>()) {
                // Calls and results are input items of their own, not parts of a message. Flushing
                // first keeps the order: text, call, text becomes message, function_call, message.
                flush();
                input.push_back({ { "type", "function_call" }, { "call_id", use->id }, { "name", use->name }, { "arguments", use->input } });
            } else if (auto const* result = block.as<cb::ToolResult>()) {
                flush();
                input.push_back({ { "type", "function_call_output" }, { "call_id", result->tool_use_id },
                    { "output", result_text(result->content) } });
            }
        }
        flush();
    }
    // ordered_json writes the keys in the order they are added, so equal input gives the same body
    // text.
    ordered_json body = { { "model", options.model }, { "input", std::move(input) }, { "stream", true } };
    if (options.instructions)
        body["instructions"] = *options.instructions;
    if (options.max_output_tokens)
        body["max_output_tokens"] = *options.max_output_tokens;
    if (options.temperature)
        body["temperature"] = *options.temperature;
    // The key is left out altogether when no tools are offered.
    if (!tools.empty()) {
        auto definitions = ordered_json::array();
        for (auto const& tool : tools)
            definitions.push_back({ { "type", "function" }, { "name", tool.name }, { "description", tool.description },
                { "parameters", ordered_json::parse(tool.input_schema, nullptr, false) } });
        body["tools"] = std::move(definitions);
    }
    return body.dump();
}

asio::awaitable<Result<AgentEventReceiver>> LoopbackResponsesProvider::stream(std::vector<Message> const& history,
    std::vector<ToolDefinition> const& tools, StreamOptions const& options)
{
    if (options.fresh_chain)
        m_chain_id.reset();
    auto body = request_body(history, tools, options);
    // The manager lives in this coroutine's frame. Awaiting stream_agent here, rather than
    // returning its awaitable, keeps both the manager and body alive until the start has finished.
    llm::ResponsesStreamingManager manager(m_client, m_endpoint, "sk-loopback", {}, m_timeout, m_timeout);
    co_return co_await manager.stream_agent(body);
}

std::optional<StreamTimeouts> LoopbackResponsesProvider::stream_timeouts() const
{
    // Fractions of a second are cut off: 1500 ms is reported as 1.
    auto seconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(m_timeout).count());
    return StreamTimeouts { seconds, seconds };
}

asio::awaitable<std::optional<std::string>> LoopbackResponsesProvider::response_chain_id() { co_return m_chain_id; }

asio::awaitable<void> LoopbackResponsesProvider::restore_response_chain(std::optional<std::string> chain_id)
{
    m_chain_id = std::move(chain_id);
    co_return;
}

} // namespace palavo::agent::testing
