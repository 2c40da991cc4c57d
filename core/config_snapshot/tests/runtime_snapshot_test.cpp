/*
 * Checks what a settings snapshot derives from its captured inputs, mostly without touching the
 * real environment. Most tests take fresh inputs from snapshot_inputs, change a few fields, pass
 * them through build and compare policies, lanes, provenance, repair notes or digests. Two
 * snapshots are often built side by side, so that a difference can be traced to the one input that
 * was altered. The final test instead runs the full load in a child process, with its own home
 * directory and environment, and follows the values from capture to the redacted record.
 */
#include <palavo/config_snapshot/captured_inputs.h>
#include <palavo/config_snapshot/runtime_snapshot.h>

#include <palavo/config/runtime/paths.h>
#include <palavo/testing/testing.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "snapshot_test_support.h"

using namespace palavo::config;
using palavo::testing::TempDir;

namespace {

using test_support::snapshot_inputs;

RuntimeSettingsSnapshot build(std::shared_ptr<CapturedRuntimeInputs> const& inputs) { return runtime_snapshot_from_captured(inputs); }

} // namespace

TEST(RuntimeSnapshot, DigestCoversCaptureTimeAndSiblingKeepsIt)
{
    TempDir temp;
    auto first = snapshot_inputs(temp.path());
    auto second = snapshot_inputs(temp.path());
    // The one difference between the two inputs is a single millisecond, so the unequal digests
    // below can only come from the capture time.
    second->loaded_at_unix_ms += 1;
    auto a = build(first);
    auto b = build(second);
    EXPECT_EQ(a.digest.size(), 64u);
    EXPECT_NE(a.digest, b.digest);
    EXPECT_EQ(build(first).digest, a.digest); // deterministic

    // A sibling is derived from the snapshot without a new capture: the time stays the same, but
    // the changed policy still has to give a new digest.
    auto sibling = a.with_formatting_level(FormattingPolicy::Smart);
    EXPECT_EQ(sibling.provenance.loaded_at_unix_ms, a.provenance.loaded_at_unix_ms);
    EXPECT_EQ(sibling.formatting_policy, FormattingPolicy::Smart);
    EXPECT_NE(sibling.digest, a.digest);
    ASSERT_TRUE(sibling.formatter.formatting_prompt);
    // The sibling's prompt must come from the prompts captured for the first snapshot, here the
    // smart one, and not from another read.
    EXPECT_EQ(sibling.formatter.formatting_prompt->base_sha256, first->prompts.smart.seal().base_sha256);
}

TEST(RuntimeSnapshot, CredentialPresenceChangesTheDigestButNotItsValue)
{
    TempDir temp;
    auto inputs = snapshot_inputs(temp.path());
    // Baseline with no usable formatting credential; the later digests in this test are compared
    // with this one or with the first keyed build.
    auto without = build(inputs);
    EXPECT_FALSE(without.formatting_lane.usable);

    auto with_key = snapshot_inputs(temp.path());
    with_key->lane_credentials["openai-responses"] = { std::string("sk-first-SECRET"), false };
    auto saved = build(with_key);
    EXPECT_NE(saved.digest, without.digest);
    EXPECT_TRUE(saved.formatting_lane.usable);
    // The expected text names the account and ends in flags where a key might have been, so the
    // string sk-first-SECRET has no way into the digest.
    EXPECT_EQ(saved.formatting_lane.digest_material(),
        "formatting|openai-responses|OpenAiResponses|" + saved.formatting_lane.endpoint() + "|" + saved.formatting_lane.model
            + "|LLM_OPENAI_API_KEY|true|false|true");

    // Replacing one key by another keeps presence unchanged, so the digest must stay equal. Only
    // going from no key to some key alters it.
    with_key->lane_credentials["openai-responses"] = { std::string("sk-other-SECRET"), false };
    EXPECT_EQ(build(with_key).digest, saved.digest);

    // A speech key stored or removed changes key presence in the configuration.
    auto speech = snapshot_inputs(temp.path());
    speech->config.stt_live_api_key = "live-SECRET";
    EXPECT_NE(build(speech).digest, without.digest);
    // The configuration's own digest text must leave out the speech key too, even though its
    // presence changes the snapshot's digest.
    EXPECT_EQ(speech->config.digest_text().find("SECRET"), std::string::npos);
}

TEST(RuntimeSnapshot, FormattingLevelOverrideAndSibling)
{
    TempDir temp;
    auto inputs = snapshot_inputs(temp.path());
    // The override says smart and the saved setting says max. The override wins, and the conflict
    // leaves exactly one precedence note in the repair receipt.
    inputs->env["FORMATTING_LEVEL"] = CapturedEnvValue::set("smart");
    inputs->env_overlay_keys = { "FORMATTING_LEVEL" };
    inputs->settings.formatting_level = "max";
    auto snapshot = build(inputs);
    EXPECT_EQ(snapshot.formatting_policy, FormattingPolicy::Smart);
    ASSERT_EQ(snapshot.repair.actions.size(), 1u);
    EXPECT_EQ(snapshot.repair.actions[0], RepairAction::precedence_note("FORMATTING_LEVEL"));
    EXPECT_THAT(snapshot.provenance.env_overlay_keys, testing::Contains("FORMATTING_LEVEL"));

    // Choosing a level explicitly means the environment no longer decides it, so the sibling loses
    // both the overlay key and the note that explained the precedence.
    auto sibling = snapshot.with_formatting_level(FormattingPolicy::Vez);
    EXPECT_EQ(sibling.formatting_policy, FormattingPolicy::Vez);
    EXPECT_THAT(sibling.provenance.env_overlay_keys, testing::Not(testing::Contains("FORMATTING_LEVEL")));
    EXPECT_TRUE(sibling.repair.actions.empty());
}

TEST(RuntimeSnapshot, InvalidFormattingLevelDisablesFormattingAndTheSealLane)
{
    TempDir temp;
    auto inputs = snapshot_inputs(temp.path());
    // An unknown level does not fall back to the saved setting: formatting goes off, no prompt is
    // sealed, and the reason is listed as unrepairable.
    inputs->env["FORMATTING_LEVEL"] = CapturedEnvValue::set("loud");
    auto snapshot = build(inputs);
    EXPECT_EQ(snapshot.formatting_policy, FormattingPolicy::Off);
    EXPECT_FALSE(snapshot.formatter.formatting_prompt);
    ASSERT_EQ(snapshot.repair.unrepairable.size(), 1u);
    EXPECT_EQ(snapshot.repair.unrepairable[0].reason,
        "invalid FORMATTING_LEVEL override; formatting disabled for this launch; fix the override");
    // The override disarms the lane for this snapshot, while the setting itself still reads as
    // armed; the two answers are kept apart.
    EXPECT_FALSE(snapshot.seal_lane_armed);
    EXPECT_TRUE(snapshot.seal_lane_setting_armed());
}

TEST(RuntimeSnapshot, LayeredTranscriptionAndTailProvider)
{
    TempDir temp;
    // An empty layered or tail field leaves that variable out of the inputs, which is a different
    // case from setting it to unusable text.
    struct Case {
        std::optional<char const*> layered;
        std::optional<char const*> tail;
        LocalTailPatchDisposition expected;
        std::optional<palavo::stt::TailProviderId> provider;
    };
    using K = LocalTailPatchDisposition::Kind;
    // " Phase1 " gives phase 1, so surrounding spaces and letter case are ignored. With "off" and
    // "sidecar" the patch is off but the provider is still Sidecar. An unknown tail name degrades
    // the patch and leaves no provider at all, whereas an unknown layered value keeps InProcess.
    Case const cases[] = {
        { std::nullopt, std::nullopt, { K::ArmedDefault, 0 }, palavo::stt::TailProviderId::InProcess },
        { " Phase1 ", std::nullopt, { K::ArmedPhase, 1 }, palavo::stt::TailProviderId::InProcess },
        { "off", "sidecar", { K::DegradedExplicitOff, 0 }, palavo::stt::TailProviderId::Sidecar },
        { "maybe", std::nullopt, { K::DegradedInvalidOverride, 0 }, palavo::stt::TailProviderId::InProcess },
        { std::nullopt, "bogus", { K::DegradedInvalidOverride, 0 }, std::nullopt },
    };
    for (auto const& c : cases) {
        auto inputs = snapshot_inputs(temp.path());
        if (c.layered)
            inputs->env["PALAVO_LAYERED_TRANSCRIPTION"] = CapturedEnvValue::set(*c.layered);
        if (c.tail)
            inputs->env["STT_TAIL_PROVIDER"] = CapturedEnvValue::set(*c.tail);
        auto snapshot = build(inputs);
        EXPECT_EQ(snapshot.local_tail_patch, c.expected) << snapshot.local_tail_patch.debug_text();
        EXPECT_EQ(snapshot.tail_provider, c.provider);
    }
    // With cloud mode and consent granted, the tail goes to Remote and the Apple live path is off.
    // The last check shows that path enabled for the unchanged inputs.
    auto cloud = snapshot_inputs(temp.path());
    cloud->settings.asr_mode = "cloud";
    cloud->settings.cloud_consent = "granted";
    EXPECT_EQ(build(cloud).tail_provider, palavo::stt::TailProviderId::Remote);
    EXPECT_FALSE(build(cloud).apple_live_enabled());
    EXPECT_TRUE(build(snapshot_inputs(temp.path())).apple_live_enabled());
}

TEST(RuntimeSnapshot, EnvironmentSwitchesBecomeOverlayKeys)
{
    TempDir temp;
    auto inputs = snapshot_inputs(temp.path());
    // Switches accept spaces and mixed case: " No " disarms the seal lane, "YES" arms the
    // dictation witness and " 25 " is read as 25.
    inputs->env["PALAVO_SILERO_FUSION"] = CapturedEnvValue::set(" No ");
    inputs->env["PALAVO_APPLE_DICTATION_TRANSCRIBER"] = CapturedEnvValue::set("YES");
    inputs->env["PALAVO_FORMAT_ON_DEVICE"] = CapturedEnvValue::set("1");
    inputs->env["PALAVO_AGENT_SEND_HOLD_SEC"] = CapturedEnvValue::set(" 25 ");
    inputs->env["PALAVO_AI_MAX_RETRIES"] = CapturedEnvValue::set("7");
    // Text that is not a number leaves the delay at 2000 ms, while the valid retry count of 7 next
    // to it is still applied.
    inputs->env["PALAVO_AI_RETRY_DELAY_MS"] = CapturedEnvValue::set("soon");
    auto snapshot = build(inputs);
    EXPECT_FALSE(snapshot.seal_lane_armed);
    // The source stays true although the switch has disarmed the lane, so it does not reflect the
    // environment value.
    EXPECT_TRUE(snapshot.seal_lane_source());
    EXPECT_TRUE(snapshot.dictation_witness_armed);
    EXPECT_TRUE(snapshot.config.format_on_device);
    EXPECT_EQ(snapshot.agent_send_hold_sec, 25u);
    EXPECT_EQ(snapshot.formatter.max_retries, 7u);
    EXPECT_EQ(snapshot.formatter.retry_delay.count(), 2000);
    // The exact list shows that the two retry variables are not reported as overlay keys, and that
    // the reported keys are sorted, unlike the order in which they were set.
    EXPECT_THAT(snapshot.provenance.env_overlay_keys,
        testing::ElementsAre("PALAVO_AGENT_SEND_HOLD_SEC", "PALAVO_APPLE_DICTATION_TRANSCRIBER", "PALAVO_FORMAT_ON_DEVICE",
            "PALAVO_SILERO_FUSION"));
}

TEST(RuntimeSnapshot, LaneRefusalsAndMissingCredentials)
{
    TempDir temp;
    auto inputs = snapshot_inputs(temp.path());
    inputs->settings.llm_assistive_provider = "custom:gone";
    // A key is supplied for the fallback vendor so that the lane's being unusable can only come
    // from the refusal, not from a missing credential.
    inputs->lane_credentials["openai-responses"] = { std::string("sk-x"), false };
    auto snapshot = build(inputs);
    EXPECT_EQ(snapshot.assistive_lane.refusal, "custom provider `gone` no longer exists");
    EXPECT_EQ(snapshot.assistive_lane.vendor(), palavo::llm::ProviderKind::OpenAiResponses);
    EXPECT_FALSE(snapshot.assistive_lane.usable);
    EXPECT_EQ(snapshot.assistive_lane.request_unavailable_reason(), "custom provider `gone` no longer exists");

    auto keyless = build(snapshot_inputs(temp.path()));
    auto const& lane = keyless.formatting_lane;
    EXPECT_FALSE(lane.usable);
    // The name and endpoint are taken from the lane itself, so the test fixes the wording of the
    // message without depending on the vendor's defaults.
    EXPECT_EQ(lane.request_unavailable_reason(),
        "The formatting lane points at " + lane.provider_display_name() + " (" + lane.endpoint()
            + "), which requires a credential, but neither Keychain account LLM_OPENAI_API_KEY nor a supported signed-in "
              "provider account is available.");
    // The formatting lane asks for no reasoning explicitly, whereas the assistive lane leaves the
    // choice unset; None and an empty optional are not the same result.
    EXPECT_EQ(lane.reasoning, palavo::llm::ReasoningEffort::None);
    EXPECT_EQ(keyless.assistive_lane.reasoning, std::nullopt);
}

TEST(RuntimeSnapshot, Validation)
{
    TempDir temp;
    auto snapshot = build(snapshot_inputs(temp.path()));
    EXPECT_TRUE(settings_snapshot_validation::admit(snapshot));
    // The snapshot was admitted just before, so the blank digest is the only cause of the refusal.
    // Two spaces count as empty, not as a value.
    snapshot.digest = "  ";
    auto refused = settings_snapshot_validation::admit(snapshot);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "runtime settings field 'digest' was refused");
    EXPECT_EQ(refused.error().debug_text(), "InvalidField { field: \"digest\" }");
}

TEST(RuntimeSnapshotLoad, TwoLoadsDifferAndNoSecretIsRecorded)
{
    // The load reads process-wide state, and the body changes environment variables, so it runs in
    // a child to keep both away from the other tests.
    EXPECT_EQ(palavo::testing::run_in_child([] {
        TempDir home;
        ::setenv("HOME", home.path().c_str(), 1);
        ::unsetenv("PALAVO_DATA_DIR");
        ::setenv("PALAVO_DISABLE_KEYCHAIN", "1", 1);
        ::setenv("STT_LIVE_API_KEY", "live-SECRET", 1);
        // The directory is created only after HOME is set, because settings_dir depends on the
        // environment, and before save needs a place to write.
        std::filesystem::create_directories(settings_dir());
        UserSettings stored;
        stored.stt_live_endpoint = "wss://stt.example.com/live";
        EXPECT_TRUE(stored.save());

        auto first = load_runtime_snapshot_without_keychain();
        auto second = load_runtime_snapshot_without_keychain();
        EXPECT_NE(first->digest, second->digest);
        // Both loads may fall in the same millisecond. The capture clock then hands out the
        // previous time plus one, so the strict comparison holds without a sleep, and the digests
        // differ.
        EXPECT_LT(first->provenance.loaded_at_unix_ms, second->provenance.loaded_at_unix_ms);
        EXPECT_TRUE(first->provenance.settings_json_sha256);
        EXPECT_EQ(first->provenance.settings_json_path, settings_path());
        EXPECT_EQ(first->config.stt_live_api_key, "live-SECRET");
        EXPECT_EQ(first->captured->env_value("STT_TAIL_PROVIDER").state, CapturedEnvValue::State::Absent);
        EXPECT_EQ(first->formatter.formatting_prompt->source, PromptSource::BuiltInFallback);
        // The live key was just seen in the configuration, which makes this a real check that
        // redaction removes it, not one that passes for lack of a secret.
        auto record = CapturedInputsRecord::redacted(*first->captured).to_json_text();
        EXPECT_TRUE(record && record->find("SECRET") == std::string::npos);
        // Turns expectation failures recorded in the child into a non-zero result, which the
        // parent compares with 0.
        return ::testing::Test::HasFailure() ? 1 : 0;
    }), 0);
}
