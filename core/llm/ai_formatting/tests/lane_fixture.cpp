/*
 * Builds the lanes that the tests run against a loopback server. The constructor prepares the
 * environment, the HTTP client and one base snapshot; snapshot() copies that base and overwrites
 * the formatter and both lanes from its options, so one fixture can hand out several different
 * snapshots that share a server. The two reply builders produce a streamed Responses body and a
 * one-shot Messages body.
 */
#include "lane_fixture.h"

#include <nlohmann/json.hpp>

namespace palavo::llm::testing {

// Reads the token when the call runs, so a test can see the failure first and then set a token on
// the same fixture.
boost::asio::awaitable<Result<std::string>> FakeAccounts::access_token(ProviderKind)
{
    if (!token)
        co_return std::unexpected(Error("not signed in"));
    co_return *token;
}

std::optional<AccountRoute> FakeAccounts::account_responses_route(ProviderKind) const { return route; }

// The environment guards are members, so they are in place before the body captures the base
// settings, and they last as long as the fixture.
LaneFixture::LaneFixture()
    : m_key(test_key_account, std::string(test_secret))
    , m_no_key(test_keyless_account, std::nullopt)
    , m_keychain_off("PALAVO_DISABLE_KEYCHAIN", "1")
{
    log_lines();
    services.client = client::HttpClient::create({});
    services.accounts = accounts;
    auto inputs = std::make_shared<config::CapturedRuntimeInputs>(calibration::SealedEnergyCalibration::load(temp.path() / "energy.json"));
    inputs->settings_path = temp.path() / "settings.json";
    inputs->energy_calibration_path = temp.path() / "energy.json";
    inputs->loaded_at_unix_ms = 1'700'000'000'000;
    m_base = std::make_shared<config::RuntimeSettingsSnapshot>(config::runtime_snapshot_from_captured(inputs));
}

std::shared_ptr<config::RuntimeSettingsSnapshot const> LaneFixture::snapshot(LaneOptions const& options)
{
    // m_base is copied and left as it was, so the options of one call do not carry over into the
    // next.
    auto out = std::make_shared<config::RuntimeSettingsSnapshot>(*m_base);
    out->formatting_policy = options.policy;
    config::CapturedPrompt prompt;
    prompt.content = "Correct the punctuation of the dictated text.";
    out->formatter.formatting_prompt = options.policy == config::FormattingPolicy::Off ? std::nullopt : std::optional(prompt.seal());
    config::CapturedPrompt assistive;
    assistive.content = "Answer the user.";
    out->formatter.assistive_prompt = assistive.seal();
    out->formatter.max_retries = options.max_retries;
    out->formatter.retry_delay = options.retry_delay;
    out->formatter.attempt_timeout = options.attempt_timeout;
    out->formatter.inter_chunk_timeout = options.inter_chunk_timeout;
    out->config.format_on_device = options.on_device;

    for (auto* lane : { &out->formatting_lane, &out->assistive_lane }) {
        bool const messages = options.wire == WireFamily::AnthropicMessages;
        auto path = options.endpoint_path.empty() ? std::string(messages ? "/v1/messages" : "/v1/responses") : options.endpoint_path;
        lane->provider.display_name = messages ? "Anthropic" : "Lane Test";
        lane->provider.endpoint = server.url(path);
        lane->provider.wire = options.wire;
        // The account flag is tested before the wire: an account lane gets the OpenAiResponses
        // vendor whatever options.wire says.
        lane->provider.provider = options.account ? ProviderRef::vendor(ProviderKind::OpenAiResponses)
            : messages                            ? ProviderRef::vendor(ProviderKind::AnthropicMessages)
                                                  : ProviderRef::custom("lanetest");
        lane->provider.key_required = true;
        lane->model = options.model;
        lane->credential.key_account = options.with_key ? test_key_account : test_keyless_account;
        // The lane carries only the name of its key account, so a call has to find the key through
        // key_account.
        lane->credential.api_key.reset();
        lane->account_auth = options.account;
        lane->refusal.reset();
        lane->unavailable_reason.reset();
        lane->reasoning = options.effort;
    }
    return out;
}

std::string sse_text_reply(std::string_view text, std::optional<std::string> response_id)
{
    nlohmann::json delta { { "type", "response.output_text.delta" }, { "delta", text } };
    nlohmann::json completed { { "type", "response.completed" }, { "response", { { "status", "completed" } } } };
    // Without an id the completed event gives a later turn nothing to chain on.
    if (response_id)
        completed["response"]["id"] = *response_id;
    // The blank line after each data line ends that event in the SSE format.
    return fmt::format("data: {}\n\ndata: {}\n\ndata: [DONE]\n\n", delta.dump(), completed.dump());
}

std::string anthropic_reply(std::string_view text, std::string_view stop_reason)
{
    nlohmann::json body { { "id", "msg_1" }, { "content", nlohmann::json::array({ { { "type", "text" }, { "text", text } } }) },
        { "stop_reason", stop_reason } };
    return body.dump();
}

} // namespace palavo::llm::testing
