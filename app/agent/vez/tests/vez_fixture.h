// A Vez-level settings snapshot whose assistive lane is an Anthropic lane on
// loopback, with its key in the environment and a private data folder.
#pragma once

#include <palavo/agent/testing/scripted_provider.h>
#include <palavo/config_snapshot/runtime_snapshot.h>
#include <palavo/testing/testing.h>

namespace palavo::agent::vez {

// Names both the environment variable and the lane's credential account, so the two must stay the
// same for the key to be found.
constexpr char const* key_account = "LLM_ANTHROPIC_API_KEY";

// Declaration order matters: data is initialized from temp.path(), so temp has to come first.
// Members are destroyed in reverse, so the environment overrides go before the folder does.
class VezFixture : public ::testing::Test {
protected:
    palavo::testing::TempDir temp;
    palavo::testing::ScopedEnv keychain_off { "PALAVO_DISABLE_KEYCHAIN", "1" };
    palavo::testing::ScopedEnv data { "PALAVO_DATA_DIR", temp.path().string() };
    palavo::testing::ScopedEnv key { key_account, "sk-test-one" };

    // Builds a fresh snapshot on each call, so a test may change its copy without affecting
    // others. With no argument the level is Vez, the one the consultation accepts.
    config::RuntimeSettingsSnapshot snapshot(config::FormattingPolicy level = config::FormattingPolicy::Vez)
    {
        auto inputs = std::make_shared<config::CapturedRuntimeInputs>(
            calibration::SealedEnergyCalibration::load(temp.path() / "energy.json"));
        // Settings and calibration paths point into the private folder, which keeps the
        // developer's own files out of the result.
        inputs->settings_path = temp.path() / "settings.json";
        inputs->energy_calibration_path = temp.path() / "energy.json";
        auto out = config::runtime_snapshot_from_captured(inputs);
        out.formatting_policy = level;
        config::CapturedPrompt assistive;
        assistive.content = "Sealed agent prompt.";
        out.formatter.assistive_prompt = assistive.seal();
        // The tests expect this 700 again as max_output_tokens and as a turn's max_tokens.
        out.config.ai_assistive_max_tokens = 700;
        auto& lane = out.assistive_lane;
        lane.provider.display_name = "Anthropic";
        lane.provider.endpoint = "http://127.0.0.1:9/v1/messages";
        lane.provider.wire = llm::WireFamily::AnthropicMessages;
        lane.provider.provider = llm::ProviderRef::vendor(llm::ProviderKind::AnthropicMessages);
        lane.provider.key_required = true;
        lane.model = "claude-test";
        lane.credential.key_account = key_account;
        // The snapshot holds no key itself, so the key comes from the environment when it is
        // needed. That is why a ScopedEnv in a test can change the fingerprint of an existing
        // snapshot.
        lane.credential.api_key.reset();
        lane.account_auth = false;
        // With no refusal and no unavailable reason the lane counts as usable; a test that needs a
        // refused lane sets the text afterwards.
        lane.refusal.reset();
        lane.unavailable_reason.reset();
        lane.lane = config::RuntimeLlmLaneKind::Assistive;
        return out;
    }
};

// Every provider the consultation builds forwards to one scripted provider.
class Forwarding final : public AgentProvider {
public:
    explicit Forwarding(std::shared_ptr<testing::ScriptedProvider> target)
        : m_target(std::move(target))
    {
    }
    // Not a coroutine itself: it returns the target's awaitable, so the caller's references reach
    // the target directly and must live as long as it needs them.
    boost::asio::awaitable<Result<AgentEventReceiver>> stream(std::vector<Message> const& history,
        std::vector<ToolDefinition> const& tools, StreamOptions const& options) override
    {
        return m_target->stream(history, tools, options);
    }
    Message build_tool_result(std::string const& id, std::vector<ContentBlock> content, bool is_error) const override
    {
        return m_target->build_tool_result(id, std::move(content), is_error);
    }
    ContentBlock build_image_block(std::vector<std::uint8_t> data, std::string type) const override
    {
        return m_target->build_image_block(std::move(data), std::move(type));
    }
    // The one answer not taken from the target: no timeouts of its own are reported.
    std::optional<StreamTimeouts> stream_timeouts() const override { return std::nullopt; }
    std::string name() const override { return m_target->name(); }
    boost::asio::awaitable<std::optional<std::string>> response_chain_id() override { return m_target->response_chain_id(); }
    boost::asio::awaitable<void> restore_response_chain(std::optional<std::string> id) override
    {
        return m_target->restore_response_chain(std::move(id));
    }

private:
    // Shared because a consultation owns and destroys its wrappers, while the test still reads the
    // recorded requests from the target.
    std::shared_ptr<testing::ScriptedProvider> m_target;
};

} // namespace palavo::agent::vez
