// A formatting lane pointed at a loopback fake provider: snapshots with a
// Responses or Messages lane, a test API key in the environment, a client
// without any environment input, and a log capture for secret checks.
#pragma once

#include <palavo/testing/log_capture.h>

#include <palavo/ai_formatting/formatting_lane.h>
#include <palavo/base/log.h>
#include <palavo/config_snapshot/runtime_snapshot.h>
#include <palavo/testing/http_server.h>
#include <palavo/testing/testing.h>
#include <palavo/testing/run_awaitable.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace palavo::llm::testing {

inline constexpr std::string_view test_secret = "sk-lane-SECRET-9f8e7d6c5b4a";
// Custom-provider accounts are never read from the environment; the built-in
// ones are, so the fake lanes use them.
inline constexpr char const* test_key_account = "LLM_OPENAI_API_KEY";
inline constexpr char const* test_keyless_account = "LLM_XAI_API_KEY";

template<typename T>
T run(boost::asio::awaitable<T> task)
{
    return palavo::testing::run_awaitable(std::move(task));
}

// The program's log capture, installed at trace level on first use.
inline palavo::testing::LogCapture& log_lines() { return *palavo::testing::log_capture("trace"); }

// An account access whose tokens and routes a test sets.
class FakeAccounts final : public AccountAccess {
public:
    std::optional<std::string> token;
    std::optional<AccountRoute> route;
    boost::asio::awaitable<Result<std::string>> access_token(ProviderKind vendor) override;
    std::optional<AccountRoute> account_responses_route(ProviderKind vendor) const override;
};

struct LaneOptions {
    config::FormattingPolicy policy { config::FormattingPolicy::Correction };
    WireFamily wire { WireFamily::OpenAiResponses };
    std::string model { "gpt-test" };
    std::optional<ReasoningEffort> effort;
    bool with_key { true };
    bool account { false };
    std::uint32_t max_retries { 3 };
    std::chrono::milliseconds retry_delay { 0 };
    std::chrono::milliseconds attempt_timeout { 10000 };
    std::chrono::milliseconds inter_chunk_timeout { 10000 };
    bool on_device { false };
    std::string endpoint_path; // default: "/v1/responses" or "/v1/messages"
};

class LaneFixture {
public:
    LaneFixture();
    std::shared_ptr<config::RuntimeSettingsSnapshot const> snapshot(LaneOptions const& options = {});

    palavo::testing::TempDir temp;
    palavo::testing::LoopbackHttpServer server;
    std::shared_ptr<FakeAccounts> accounts = std::make_shared<FakeAccounts>();
    FormattingServices services;

private:
    palavo::testing::ScopedEnv m_key;
    palavo::testing::ScopedEnv m_no_key;
    palavo::testing::ScopedEnv m_keychain_off;
    std::shared_ptr<config::RuntimeSettingsSnapshot const> m_base;
};

std::string sse_text_reply(std::string_view text, std::optional<std::string> response_id = std::nullopt);
std::string anthropic_reply(std::string_view text, std::string_view stop_reason = "end_turn");

} // namespace palavo::llm::testing

namespace palavo::llm {

// The names the lane tests write with.
using namespace std::chrono_literals;
using palavo::testing::Reply;
using namespace testing;
namespace asio = boost::asio;

} // namespace palavo::llm
