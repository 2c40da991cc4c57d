#include <palavo/agent/vez/admission.h>

#include <fstream>

#include <gtest/gtest.h>

#include <palavo/testing/testing.h>

namespace palavo::agent::vez {
namespace {

constexpr char const* key_account = "LLM_ANTHROPIC_API_KEY";

class VezAdmission : public ::testing::Test {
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

AccountIdLookup no_accounts()
{
    return [](llm::ProviderKind) { return std::optional<std::string>(); };
}

TEST_F(VezAdmission, OnlyTheVezLevelIsSelected)
{
    for (auto level : { config::FormattingPolicy::Off, config::FormattingPolicy::Correction, config::FormattingPolicy::Smart }) {
        auto options = vez_stream_options(snapshot(level));
        ASSERT_FALSE(options);
        EXPECT_EQ(options.error().message(), "Vez consultation is not selected");
        auto admitted = admitted_provider(snapshot(level), no_accounts());
        ASSERT_FALSE(admitted);
        EXPECT_EQ(admitted.error().message(), "Vez consultation is not selected");
    }
    auto options = vez_stream_options(snapshot());
    ASSERT_TRUE(options) << options.error().message();
    EXPECT_EQ(options->max_output_tokens, 700u);
    EXPECT_TRUE(options->instructions && options->instructions->starts_with("Sealed agent prompt."));
}

TEST_F(VezAdmission, AnUnusableLaneGivesItsReason)
{
    palavo::testing::ScopedEnv no_key(key_account, std::nullopt);
    auto snap = snapshot();
    snap.assistive_lane.refusal = "Agent provider refused";
    auto options = vez_stream_options(snap);
    ASSERT_FALSE(options);
    EXPECT_EQ(options.error().message(), "Vez uses the Agent model. Agent provider refused");
}

TEST_F(VezAdmission, FingerprintSeparatesTheSecretHalfAndAbsentFromEmpty)
{
    auto snap = snapshot();
    auto options = *vez_stream_options(snap);
    auto first = consultation_fingerprint(snap, options, no_accounts());
    ASSERT_EQ(first.size(), std::string("agent:").size() + 16 + 1 + 16);
    EXPECT_TRUE(first.starts_with("agent:"));
    EXPECT_EQ(consultation_fingerprint(snap, options, no_accounts()), first);

    std::string rekeyed;
    {
        palavo::testing::ScopedEnv other_key(key_account, "sk-test-two");
        rekeyed = consultation_fingerprint(snap, options, no_accounts());
    }
    EXPECT_EQ(rekeyed.substr(0, 23), first.substr(0, 23));
    EXPECT_NE(rekeyed.substr(23), first.substr(23));

    auto with_empty_account = consultation_fingerprint(snap, options, [](llm::ProviderKind) { return std::optional<std::string>(""); });
    EXPECT_EQ(with_empty_account.substr(0, 23), first.substr(0, 23));
    EXPECT_NE(with_empty_account, first);

    auto no_prompt = options;
    no_prompt.instructions = std::string();
    auto absent_prompt = options;
    absent_prompt.instructions.reset();
    EXPECT_NE(consultation_fingerprint(snap, no_prompt, no_accounts()).substr(0, 23),
        consultation_fingerprint(snap, absent_prompt, no_accounts()).substr(0, 23));

    auto slower = snap;
    slower.formatter.inter_chunk_timeout += std::chrono::milliseconds(1000);
    EXPECT_NE(consultation_fingerprint(slower, options, no_accounts()).substr(0, 23), first.substr(0, 23));
}

TEST_F(VezAdmission, FingerprintIsTheSameInEveryProcess)
{
    auto snap = snapshot();
    auto options = *vez_stream_options(snap);
    auto in_child = [&](std::string const& name) {
        auto path = temp.path() / name;
        EXPECT_EQ(palavo::testing::run_in_child([&] {
            std::ofstream(path) << consultation_fingerprint(snap, options, no_accounts());
            return 0;
        }),
            0);
        std::string text;
        std::ifstream(path) >> text;
        return text;
    };
    auto one = in_child("one");
    EXPECT_EQ(one, in_child("two"));
    EXPECT_EQ(one, consultation_fingerprint(snap, options, no_accounts()));
}

TEST_F(VezAdmission, AdmittedProviderCarriesTheFingerprintAndOptions)
{
    auto snap = snapshot();
    auto admitted = admitted_provider(snap, no_accounts());
    ASSERT_TRUE(admitted) << admitted.error().message();
    EXPECT_EQ(admitted->name, consultation_fingerprint(snap, admitted->options, no_accounts()));
    EXPECT_EQ(admitted->provider->name(), "anthropic-messages");
}

} // namespace
} // namespace palavo::agent::vez
