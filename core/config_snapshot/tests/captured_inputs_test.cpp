/*
 * Checks how captured inputs become a JSON record that can be written out without credentials, and
 * how user settings are written in exact form. The record tests start from make_inputs, which
 * plants values containing the marker SECRET, turn them into a redacted record and then inspect
 * both its fields and its JSON text. Searching the text for the marker catches a leak in any
 * field, while the exact comparisons fix key order, override states and credential flags. The last
 * test works on UserSettings alone and looks at which unset keys are written as null.
 */
#include <palavo/config_snapshot/captured_inputs.h>

#include <palavo/testing/testing.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "snapshot_test_support.h"

using namespace palavo::config;
using palavo::testing::TempDir;

namespace {

// Extends the shared test inputs with one override of each state (absent, set, not text) and one
// credential of each kind (key only, sign-in only), so a single record exercises all of these
// forms.
std::shared_ptr<CapturedRuntimeInputs> make_inputs(std::filesystem::path const& directory)
{
    auto inputs = test_support::snapshot_inputs(directory);
    inputs->config.stt_live_endpoint = "wss://stt.example.com/live";
    inputs->config.stt_live_api_key = "live-SECRET";
    inputs->lane_credentials["openai-responses"] = { std::string("sk-SECRET"), false };
    inputs->lane_credentials["anthropic-messages"] = { std::nullopt, true };
    inputs->env["STT_TAIL_PROVIDER"] = CapturedEnvValue::absent();
    inputs->env["FORMATTING_LEVEL"] = CapturedEnvValue::set("smart");
    inputs->env["PALAVO_SILERO_FUSION"] = CapturedEnvValue::not_unicode();
    inputs->settings_bytes = R"({"schema_version":3})";
    return inputs;
}

} // namespace

TEST(CapturedInputsRecord, RedactsSecretsAndKeepsStates)
{
    TempDir temp;
    auto inputs = make_inputs(temp.path());
    // Credential variables captured as overrides: by the registry's mark or by their names.
    inputs->env["STT_FILE_API_KEY"] = CapturedEnvValue::set("file-SECRET");
    // No field comparison below names this entry; the search of the JSON text for the marker is
    // what covers it.
    inputs->env["LLM_OPENAI_API_KEY"] = CapturedEnvValue::set("sk-SECRET");
    inputs->env["EXAMPLE_TOKEN"] = CapturedEnvValue::set("token-SECRET");
    // The value lacks the marker on purpose of the comparison further down: only the check against
    // redacted_present shows that this one was replaced.
    inputs->env["EXAMPLE_CLIENT_SECRET"] = CapturedEnvValue::set("hidden");
    auto record = CapturedInputsRecord::redacted(*inputs);
    EXPECT_EQ(record.overrides.at("STT_FILE_API_KEY"), CapturedEnvValue::set(std::string(redacted_present)));
    EXPECT_EQ(record.overrides.at("EXAMPLE_TOKEN"), CapturedEnvValue::set(std::string(redacted_present)));
    EXPECT_EQ(record.overrides.at("EXAMPLE_CLIENT_SECRET"), CapturedEnvValue::set(std::string(redacted_present)));
    record.overrides.erase("EXAMPLE_CLIENT_SECRET"); // its name would match the check below
    EXPECT_EQ(record.overrides.at("FORMATTING_LEVEL"), CapturedEnvValue::set("smart"));
    EXPECT_EQ(record.values.stt_live_api_key, redacted_present);
    // A missing key stays missing instead of turning into the redaction text, so a reader of the
    // record can tell "no key" from "key hidden". The STT_FILE_API_KEY override set above does not
    // fill this field either.
    EXPECT_EQ(record.values.stt_file_api_key, std::nullopt);

    auto text = record.to_json_text();
    ASSERT_TRUE(text) << text.error().to_string();
    EXPECT_EQ(text->find("SECRET"), std::string::npos);
    // ordered_json keeps the order of the document. The plain json type sorts its keys, which
    // would make the order check below meaningless.
    auto json = nlohmann::ordered_json::parse(*text);

    std::vector<std::string> keys;
    for (auto const& [key, value] : json.items())
        keys.push_back(key);
    EXPECT_THAT(keys, testing::ElementsAre("values", "user_settings", "settings_path", "settings_text", "env_overlay_keys",
                          "loaded_at_unix_ms", "energy_calibration_path", "energy_calibration", "overrides", "credentials",
                          "prompts", "repair_receipt"));
    EXPECT_EQ(json["values"]["stt_live_api_key"], "<redacted:present>");
    EXPECT_EQ(json["values"]["stt_file_api_key"], nullptr);
    EXPECT_EQ(json["settings_text"], R"({"schema_version":3})");
    // Comparing the dumped text also proves that "value" is left out for absent and non-text
    // states, not written as null.
    EXPECT_EQ(json["overrides"]["STT_TAIL_PROVIDER"].dump(), R"({"state":"absent"})");
    EXPECT_EQ(json["overrides"]["FORMATTING_LEVEL"].dump(), R"({"state":"set","value":"smart"})");
    EXPECT_EQ(json["overrides"]["PALAVO_SILERO_FUSION"].dump(), R"({"state":"not_unicode"})");
    // make_inputs adds the openai entry first, yet the anthropic one is expected first: the output
    // follows key order, and each credential is reduced to two flags.
    EXPECT_EQ(json["credentials"].dump(),
        R"({"anthropic-messages":{"api_key_present":false,"signed_in":true},"openai-responses":{"api_key_present":true,"signed_in":false}})");
    EXPECT_EQ(json["prompts"]["assistive"]["source"], "BuiltInFallback");
}

TEST(CapturedInputsRecord, SerialisesByteIdentically)
{
    TempDir temp;
    auto first = CapturedInputsRecord::redacted(*make_inputs(temp.path())).to_json_text();
    // The same inputs captured in another order.
    auto inputs = make_inputs(temp.path());
    // Clearing drops the entries from make_inputs, which were added in the opposite order. Both
    // runs must then give the same bytes, with no trace of insertion order.
    inputs->env.clear();
    inputs->env["PALAVO_SILERO_FUSION"] = CapturedEnvValue::not_unicode();
    inputs->env["FORMATTING_LEVEL"] = CapturedEnvValue::set("smart");
    inputs->env["STT_TAIL_PROVIDER"] = CapturedEnvValue::absent();
    auto second = CapturedInputsRecord::redacted(*inputs).to_json_text();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
}

TEST(CapturedInputsRecord, SettingsTextThatIsNotUtf8IsNull)
{
    TempDir temp;
    auto inputs = make_inputs(temp.path());
    // The byte 0xff cannot occur in UTF-8, and a JSON string cannot carry it. The record gives up
    // the settings text alone; the path is still reported.
    inputs->settings_bytes = std::string("{\"sound_name\":\"\xff\"}");
    auto json = nlohmann::json::parse(*CapturedInputsRecord::redacted(*inputs).to_json_text());
    EXPECT_EQ(json["settings_text"], nullptr);
    EXPECT_EQ(json["settings_path"], (temp.path() / "settings.json").string());
}

TEST(ExactUserSettings, PinsKeysThatReadingWouldFill)
{
    UserSettings settings;
    settings.paste_mode = PasteMode::Comfort;
    auto exact = exact_user_settings(settings);
    ASSERT_TRUE(exact);
    auto json = nlohmann::ordered_json::parse(*exact);
    EXPECT_EQ(json["paste_mode"], "comfort");
    // These lists must be present as explicit nulls. The contains check has to come first, because
    // operator[] on a missing key would insert a null and let the comparison pass.
    for (auto const* list : { "llm_custom_providers", "pending_key_moves", "pending_env_key_imports" }) {
        ASSERT_TRUE(json.contains(list)) << list;
        EXPECT_EQ(json[list], nullptr) << list;
    }
    EXPECT_FALSE(json.contains("sound_name")); // an optional field left unset stays absent
}
