// A Vez-level settings snapshot whose assistive lane is an Anthropic lane on
// loopback, with its key in the environment and a private data folder.
#pragma once

#include <palavo/config_snapshot/runtime_snapshot.h>
#include <palavo/testing/testing.h>

namespace palavo::agent::vez {

constexpr char const* key_account = "LLM_ANTHROPIC_API_KEY";

class VezFixture : public ::testing::Test {
protected:
    palavo::testing::TempDir temp;
    palavo::testing::ScopedEnv keychain_off { "PALAVO_DISABLE_KEYCHAIN", "1" };
    palavo::testing::ScopedEnv data { "PALAVO_DATA_DIR", temp.path().string() };
    palavo::testing::ScopedEnv key { key_account, "sk-test-one" };

    config::RuntimeSettingsSnapshot snapshot(config::FormattingPolicy level = config::FormattingPolicy::Vez)
    {
        auto inputs = std::make_shared<config::CapturedRuntimeInputs>(
            calibration::SealedEnergyCalibration::load(temp.path() / "energy.json"));
        inputs->settings_path = temp.path() / "settings.json";
        inputs->energy_calibration_path = temp.path() / "energy.json";
        auto out = config::runtime_snapshot_from_captured(inputs);
        out.formatting_policy = level;
        config::CapturedPrompt assistive;
        assistive.content = "Sealed agent prompt.";
        out.formatter.assistive_prompt = assistive.seal();
        out.config.ai_assistive_max_tokens = 700;
        auto& lane = out.assistive_lane;
        lane.provider.display_name = "Anthropic";
        lane.provider.endpoint = "http://127.0.0.1:9/v1/messages";
        lane.provider.wire = llm::WireFamily::AnthropicMessages;
        lane.provider.provider = llm::ProviderRef::vendor(llm::ProviderKind::AnthropicMessages);
        lane.provider.key_required = true;
        lane.model = "claude-test";
        lane.credential.key_account = key_account;
        lane.credential.api_key.reset();
        lane.account_auth = false;
        lane.refusal.reset();
        lane.unavailable_reason.reset();
        lane.lane = config::RuntimeLlmLaneKind::Assistive;
        return out;
    }
};

} // namespace palavo::agent::vez
