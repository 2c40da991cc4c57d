// A provider that sends each turn as a real Responses request (history as
// input items, tools as function definitions) through the streaming manager's
// agent stream, to a server the test scripts (a `LoopbackHttpServer`).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <palavo/agent/testing/plain_provider.h>
#include <palavo/llm_client/http_client.h>

namespace palavo::agent::testing {

class LoopbackResponsesProvider final : public PlainProvider {
public:
    LoopbackResponsesProvider(std::shared_ptr<llm::client::HttpClient> client, std::string endpoint,
        std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // The request body `stream` sends for this history, these tools and options.
    static std::string request_body(std::vector<Message> const& history, std::vector<ToolDefinition> const& tools,
        StreamOptions const& options);

    boost::asio::awaitable<Result<AgentEventReceiver>> stream(std::vector<Message> const& history,
        std::vector<ToolDefinition> const& tools, StreamOptions const& options) override;
    std::optional<StreamTimeouts> stream_timeouts() const override;
    std::string name() const override { return "loopback-responses"; }
    boost::asio::awaitable<std::optional<std::string>> response_chain_id() override;
    boost::asio::awaitable<void> restore_response_chain(std::optional<std::string> chain_id) override;

private:
    std::shared_ptr<llm::client::HttpClient> m_client;
    std::string m_endpoint;
    std::chrono::milliseconds m_timeout;
    std::optional<std::string> m_chain_id;
};

} // namespace palavo::agent::testing
