// Providers pointed at a loopback server: a settings snapshot whose
// assistive lane names it, a test key in the environment, services with a
// plain client, a fake account access and a private asset store, and helpers
// that drain a provider's events.
#pragma once

#include <palavo/agent/providers/anthropic_provider.h>
#include <palavo/agent/providers/openai_provider.h>
#include <palavo/agent/providers/provider_factory.h>

#include <palavo/ai_formatting/account_access.h>
#include <palavo/config_snapshot/runtime_snapshot.h>
#include <palavo/testing/http_server.h>
#include <palavo/testing/log_capture.h>
#include <palavo/testing/run_awaitable.h>
#include <palavo/testing/testing.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <ostream>
#include <type_traits>
#include <optional>
#include <string>
#include <vector>

namespace palavo::agent {
// Readable test failures.
void print_event(AgentEvent const& event, std::ostream* out);
namespace agent_event {
template<typename T>
    requires std::is_constructible_v<AgentEvent, T const&>
void PrintTo(T const& event, std::ostream* out)
{
    print_event(AgentEvent(event), out);
}
} // namespace agent_event
} // namespace palavo::agent

namespace palavo::agent::providers::testing {

inline constexpr std::string_view test_key = "sk-provider-SECRET-0a1b2c3d4e";
// Built-in accounts are read from the environment; custom ones never are.
inline constexpr char const* key_account = "LLM_ANTHROPIC_API_KEY";
inline constexpr char const* openai_key_account = "LLM_OPENAI_API_KEY";

class FakeAccounts final : public llm::AccountAccess {
public:
    std::optional<std::string> token;
    std::optional<llm::AccountRoute> route;
    boost::asio::awaitable<Result<std::string>> access_token(llm::ProviderKind) override
    {
        if (!token)
            co_return std::unexpected(Error("not signed in"));
        co_return *token;
    }
    std::optional<llm::AccountRoute> account_responses_route(llm::ProviderKind) const override { return route; }
};

template<typename T>
T run(boost::asio::awaitable<T> task)
{
    return palavo::testing::run_awaitable(std::move(task));
}

inline palavo::testing::LogCapture& log_lines() { return *palavo::testing::log_capture("debug"); }

struct LaneSetup {
    llm::WireFamily wire { llm::WireFamily::AnthropicMessages };
    std::string model { "claude-test" };
    std::optional<llm::ReasoningEffort> effort;
    bool with_key { true };
    bool account { false };
    std::chrono::milliseconds initial { 10000 };
    std::chrono::milliseconds inter_chunk { 10000 };
};

class ProviderFixture {
public:
    ProviderFixture();

    std::shared_ptr<config::RuntimeSettingsSnapshot> snapshot(LaneSetup const& setup = {});
    ProviderServices services() const;

    std::unique_ptr<AnthropicProvider> anthropic(std::string key = std::string(test_key),
        std::chrono::milliseconds initial = std::chrono::seconds(10), std::chrono::milliseconds inter_chunk = std::chrono::seconds(10));
    std::unique_ptr<OpenAiProvider> openai(LaneSetup setup);

    palavo::testing::TempDir temp;
    palavo::testing::LoopbackHttpServer server;
    std::shared_ptr<FakeAccounts> accounts = std::make_shared<FakeAccounts>();
    std::shared_ptr<AgentAssetStore> assets;
    llm::StreamLimits limits;

private:
    palavo::testing::ScopedEnv m_key;
    palavo::testing::ScopedEnv m_openai_key;
    palavo::testing::ScopedEnv m_keychain_off;
    palavo::testing::ScopedEnv m_data;
    palavo::testing::ScopedEnv m_chain_switch;
    std::shared_ptr<config::RuntimeSettingsSnapshot const> m_base;
};

// Every event of the stream until its end.
std::vector<AgentEvent> drain(AgentEventReceiver receiver);
// Streams one turn and drains it; the `stream` error otherwise.
Result<std::vector<AgentEvent>> turn(AgentProvider& provider, std::vector<Message> const& history,
    std::vector<ToolDefinition> const& tools = {}, StreamOptions const& options = {});

// "data: {json}\n\n" for each event.
std::string sse(std::vector<nlohmann::json> const& events);
// A Responses stream: one text delta, then completed with the id.
std::string responses_reply(std::string_view text, std::string_view response_id);

Message user(std::string text);

} // namespace palavo::agent::providers::testing
