// The model provider an agent session streams through. The Anthropic and
// OpenAI providers implement it; tests use scripted ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <palavo/stream_events/agent_event_channel.h>
#include <palavo/agent/message.h>
#include <palavo/agent/tool_types.h>
#include <palavo/base/error.h>

namespace palavo::agent {

// Per-turn request options. The session copies them unchanged, except for
// the related-thread preamble it appends to the instructions and the fresh
// chain it asks for on a retry.
struct StreamOptions {
    // Blank: the provider's configured model.
    std::string model;
    // The system text.
    std::optional<std::string> instructions;
    // Passed on by the provider as it sees fit.
    std::optional<std::uint32_t> max_output_tokens;
    std::optional<float> temperature;
    // The provider forgets any stored response chain before this request.
    bool fresh_chain { false };
    bool operator==(StreamOptions const&) const = default;
};

// Whole seconds allowed for the response to start, and the longest quiet gap between chunks.
struct StreamTimeouts {
    std::uint64_t initial_seconds { 0 };
    std::uint64_t inter_chunk_seconds { 0 };
};

class AgentProvider {
public:
    virtual ~AgentProvider() = default;

    // Starts the request and returns its events; the channel ends when the
    // response is over. The provider copies what it needs from the arguments
    // before it returns. A clean `ResponseDone` must mean an authoritative end.
    virtual boost::asio::awaitable<Result<AgentEventReceiver>> stream(std::vector<Message> const& history,
        std::vector<ToolDefinition> const& tools, StreamOptions const& options)
        = 0;
    // The provider's message carrying one tool result back.
    virtual Message build_tool_result(std::string const& call_id, std::vector<ContentBlock> content, bool is_error) const = 0;
    virtual ContentBlock build_image_block(std::vector<std::uint8_t> data, std::string media_type) const = 0;
    // For logs only.
    virtual std::optional<StreamTimeouts> stream_timeouts() const = 0;
    // For logs and messages.
    virtual std::string name() const = 0;
    // The provider's server-side response chain id, if it keeps one.
    virtual boost::asio::awaitable<std::optional<std::string>> response_chain_id() = 0;
    // Sets (or with none, clears) the server-side response chain.
    virtual boost::asio::awaitable<void> restore_response_chain(std::optional<std::string> chain_id) = 0;
};

} // namespace palavo::agent
