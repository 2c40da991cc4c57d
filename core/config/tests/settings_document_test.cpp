/*
 * Checks the path from JSON text through SettingsV2 to the flat UserSettings record and back
 * again. Reading uses settings_v2_from_json_text and then from_v2; writing uses to_v2 and then
 * settings_v2_to_json_text, and validate_v2 judges the middle form separately. The tests pin exact
 * error messages and golden files, so a change in wording, key order or indentation shows up here.
 * Some old values are converted on the way in, which means a round trip may return a normalised
 * record rather than the one it was given.
 */
#include <palavo/config/settings/settings_document.h>
#include <palavo/testing/testing.h>

#include "full_settings.h"

#include <filesystem>

#include <gtest/gtest.h>

using namespace palavo::config;

namespace {

// Goes through parsing and from_v2 without calling validate_v2, so tests can see how values that
// validation would refuse are converted. On a parse error it records a failure and returns an
// unset record.
UserSettings read_v2(std::string_view text)
{
    auto document = settings_v2_from_json_text(text);
    EXPECT_TRUE(document) << document.error().message();
    return document ? UserSettings::from_v2(*document) : UserSettings {};
}

} // namespace

TEST(SettingsDocument, DefaultRecordWritesTheGoldenFile)
{
    auto expected = palavo::testing::read_file(golden("default_settings.json"));
    // Stops here if the golden text came back empty, before comparing against nothing.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(settings_v2_to_json_text(UserSettings {}.to_v2()), expected);
}

TEST(SettingsDocument, SchemaVersionAloneReadsAsUnsetExceptSealLane)
{
    auto document = settings_v2_from_json_text(R"({"schema_version": 3})");
    ASSERT_TRUE(document);
    EXPECT_EQ(document->schema_version, 3u);
    EXPECT_TRUE(UserSettings::validate_v2(*document));
    UserSettings expected;
    // A missing seal_lane_armed reads as true, so the expected record must set it by hand; the
    // last check shows that an explicit false is kept.
    expected.seal_lane_armed = true;
    EXPECT_EQ(UserSettings::from_v2(*document), expected);
    EXPECT_EQ(read_v2(R"({"schema_version": 2, "audio": {"seal_lane_armed": false}})").seal_lane_armed, false);
}

TEST(SettingsDocument, ReadingRules)
{
    // Unknown keys are ignored, null is unset, a repeated key keeps its last value.
    auto settings = read_v2(R"({"schema_version": 3, "mystery": 1,
        "interaction": {"hold": {"exclusive": null, "odd": true}, "paste_mode": "safe", "paste_mode": "off"}})");
    EXPECT_EQ(settings.hold_exclusive, std::nullopt);
    EXPECT_EQ(settings.paste_mode, PasteMode::Off);
    // ...and an ordinary save drops the unknown ones.
    EXPECT_EQ(settings_v2_to_json_text(settings.to_v2()).find("mystery"), std::string::npos);

    struct Case {
        char const* json;
        char const* message;
    };
    // Messages begin with the dotted path of the bad value, with list positions in brackets.
    // Inside providers.custom the path stops at the element, and the field name follows after a
    // colon, as in "providers.custom[0]: wire:". The last row uses 1e39 because the largest 32-bit
    // float is about 3.4e38, although the number fits a double.
    Case const refused[] = {
        { R"({"schema_version": "3"})", "schema_version: invalid type: string \"3\", expected u32" },
        { R"({"schema_version": 3, "interaction": {"hold": {"exclusive": "yes"}}})",
            "interaction.hold.exclusive: invalid type: string \"yes\", expected a boolean" },
        { R"({"schema_version": 3, "audio": {"retention": "forever!"}})",
            "audio.retention: unknown variant `forever!`, expected one of `30_days`, `7_days`, `24h`, `off`, `forever`" },
        { R"({"schema_version": 3, "interaction": {"mode_bindings": [{"mode": "dictation", "binding": "hold_shift"}]}})",
            "interaction.mode_bindings[0].binding: unknown variant `hold_shift`, expected one of `disabled`, `hold_fn`, `hold_ctrl`, "
            "`hold_ctrl_alt`, `hold_ctrl_shift`, `hold_ctrl_cmd`, `double_ctrl`, `double_left_option`, `double_right_option`" },
        { R"({"schema_version": 3, "ui": {"overlay_auto_fold_seconds": -1}})",
            "ui.overlay_auto_fold_seconds: invalid value: integer `-1`, expected u32" },
        { R"({"schema_version": 3, "speech": "fast"})", "speech: invalid type: string \"fast\", expected struct SpeechV2" },
        { R"({"schema_version": 3, "providers": {"custom": [{"id": "a", "name": "A", "wire": "chat", "endpoint": "e"}]}})",
            "providers.custom[0]: wire: unknown variant `chat`, expected `responses` or `messages`" },
        // A number past the float range is refused, not read as infinity (and written back as null).
        { R"({"schema_version": 3, "interaction": {"trigger": {"toggle_silence_timeout_sec": 1e39}}})",
            "interaction.trigger.toggle_silence_timeout_sec: invalid value: floating point `1e+39` out of range for f32" },
    };
    for (auto const& c : refused) {
        auto result = settings_v2_from_json_text(c.json);
        // The assertion guards the error() call below and prints the input that was wrongly
        // accepted.
        ASSERT_FALSE(result) << c.json;
        EXPECT_EQ(result.error().message(), c.message) << c.json;
    }
}

TEST(SettingsDocument, SectionsReadPositionallyFromArrays)
{
    // Each array position stands for one field of the section, and null leaves its field unset.
    // Counting from zero, position 1 is the hold object, 3 the send mode, 5 the auto-send flag, 6
    // the hold seconds, 7 the paste mode and 15 the clipboard delay, so 25 must land in
    // restore_clipboard_delay_ms. Reordering the section's fields would silently change what such
    // arrays mean.
    std::string sixteen = R"({"schema_version": 3, "interaction": [{}, {"exclusive": true}, null, "stream", null, true, 4, "comfort",
        null, null, null, null, null, null, null, 25]})";
    auto settings = read_v2(sixteen);
    EXPECT_EQ(settings.hold_exclusive, true);
    EXPECT_EQ(settings.transcript_send_mode, "stream");
    EXPECT_EQ(settings.agent_auto_send, true);
    EXPECT_EQ(settings.agent_send_hold_sec, 4u);
    EXPECT_EQ(settings.paste_mode, PasteMode::Comfort);
    EXPECT_EQ(settings.restore_clipboard_delay_ms, 25u);
    EXPECT_EQ(read_v2(R"({"schema_version": 3, "features": [true]})").history_enabled, true);

    // One element more than the section has is an error, even though the extra one is null.
    auto seventeen = settings_v2_from_json_text(
        R"({"schema_version": 3, "interaction": [{}, {}, null, null, null, null, null, null, null, null, null, null, null, null, null, null, null]})");
    ASSERT_FALSE(seventeen);
    EXPECT_EQ(seventeen.error().message(), "interaction: invalid length 17, expected struct InteractionV2 with 16 elements");
}

TEST(SettingsDocument, ValidateMessages)
{
    // One document is changed step by step, so each group of checks has to undo the fault left by
    // the group before it.
    SettingsV2 document = UserSettings {}.to_v2();
    EXPECT_TRUE(UserSettings::validate_v2(document));
    for (std::uint32_t version : { 0u, 1u, 4u }) {
        document.schema_version = version;
        EXPECT_EQ(UserSettings::validate_v2(document).error().message(), "settings schema_version must be 2 or 3");
    }
    // The loop above leaves version 4 behind; without this line the zoom checks would start from
    // an invalid version.
    document.schema_version = 2;
    // Both ends of the range are accepted.
    for (double zoom : { 0.75, 2.0 }) {
        document.ui.chat_zoom = zoom;
        EXPECT_TRUE(UserSettings::validate_v2(document)) << zoom;
    }
    // NaN is listed because it compares false with both bounds, so a test of the form "below the
    // minimum or above the maximum" would let it through.
    for (double zoom : { 0.7499, 2.0001, std::nan("") }) {
        document.ui.chat_zoom = zoom;
        EXPECT_EQ(UserSettings::validate_v2(document).error().message(), "ui.chat_zoom must be within [0.75, 2.0]") << zoom;
    }
    // Clears the NaN from the loop so that the formatting level is the only fault left.
    document.ui.chat_zoom.reset();
    // The message quotes the trimmed word, without the surrounding spaces.
    document.speech.formatting.level = " fast ";
    EXPECT_EQ(UserSettings::validate_v2(document).error().message(),
        "unknown FORMATTING_LEVEL \"fast\"; expected off, correction, smart, or max");
    // The old name medium passes validation although the message above does not offer it.
    document.speech.formatting.level = "medium";
    EXPECT_TRUE(UserSettings::validate_v2(document));
}

TEST(SettingsDocument, LegacyLevelAndEngineModeConversions)
{
    auto settings = read_v2(R"({"schema_version": 3, "speech": {"formatting": {"level": "medium"}}})");
    EXPECT_EQ(settings.formatting_level, "correction");
    // Saving writes the converted name, so medium disappears from the file at the next save.
    EXPECT_NE(settings_v2_to_json_text(settings.to_v2()).find(R"("level": "correction")"), std::string::npos);
    // An unknown level reads as unset here, whereas analyze_settings resets the same word to off
    // and records the repair.
    EXPECT_EQ(read_v2(R"({"schema_version": 3, "speech": {"formatting": {"level": "fast"}}})").formatting_level, std::nullopt);

    UserSettings invalid;
    invalid.formatting_level = "fast";
    // The writing direction drops an unknown level too, so it does not reach the file even when
    // set directly on the record.
    EXPECT_EQ(invalid.to_v2().speech.formatting.level, std::nullopt);

    struct Case {
        char const* mode;
        std::optional<bool> local;
    };
    // Only the exact text local_whisper gives true: a capital letter or a leading space turns it
    // into false. Empty and blank texts mean no choice was made and leave the field unset.
    Case const cases[] = {
        { "local_whisper", true },
        { "cloud_whisper", false },
        { "Local_Whisper", false },
        { " local_whisper", false },
        { "", std::nullopt },
        { "  ", std::nullopt },
    };
    for (auto const& c : cases) {
        // The mode is pasted into the JSON unescaped, so a new row must not contain quotes or
        // backslashes.
        auto json = std::string(R"({"schema_version": 3, "speech": {"engine": {"mode": ")") + c.mode + R"("}}})";
        EXPECT_EQ(read_v2(json).use_local_stt, c.local) << c.mode;
    }
    UserSettings local;
    local.use_local_stt = false;
    // In the other direction the flag is written as one of the mode names: false becomes
    // cloud_whisper.
    EXPECT_EQ(local.to_v2().speech.engine.mode, "cloud_whisper");
}

TEST(SettingsDocument, OptionalSectionsAppearOnlyWithContent)
{
    UserSettings settings;
    // One pending move is enough to make the providers section appear, while its empty custom list
    // stays out.
    settings.pending_key_moves.push_back({ "LLM_API_KEY", "LLM_XAI_API_KEY" });
    auto text = settings_v2_to_json_text(settings.to_v2());
    // The raw string holds real line breaks and two-space indentation, so this also fixes the
    // layout of the output.
    EXPECT_NE(text.find(R"("providers": {
    "pending_key_moves": [
      {
        "from": "LLM_API_KEY",
        "to": "LLM_XAI_API_KEY"
      }
    ]
  })"),
        std::string::npos)
        << text;
    // The search includes both quotes, so a longer key that merely starts with agent would not
    // match.
    EXPECT_EQ(text.find("\"agent\""), std::string::npos);
    EXPECT_EQ(text.find("\"custom\""), std::string::npos);

    // The blob is given on one line but comes out indented to its depth in the document, not
    // pasted in as it was.
    settings.agent_permissions = *JsonBlob::from_text(R"({"tools": {"shell": "ask"}})");
    text = settings_v2_to_json_text(settings.to_v2());
    EXPECT_NE(text.find(R"("agent": {
    "permissions": {
      "tools": {
        "shell": "ask"
      }
    }
  })"),
        std::string::npos)
        << text;
}

TEST(SettingsDocument, RoundTripNormalisesAndKeepsEveryField)
{
    UserSettings full = full_settings();

    // Every field lands at its key: the written form is the golden file.
    auto written = settings_v2_to_json_text(full.to_v2());
    EXPECT_EQ(written, palavo::testing::read_file(golden("full_settings.json")));
    // And in the flat form and the debug text.
    EXPECT_EQ(full.to_flat_json_text(true), palavo::testing::read_file(golden("full_settings_flat.json")));
    // These three comparisons cover separate writers; a new field has to be added to full_settings
    // and to the golden files for it to be checked here.
    EXPECT_EQ(full.debug_text(), palavo::testing::read_file(golden("full_settings_debug.txt")));
    auto document = settings_v2_from_json_text(written);
    ASSERT_TRUE(document) << document.error().message();
    auto back = UserSettings::from_v2(*document);
    UserSettings expected = full;
    // The mode bindings come back in normalised form, so the expected record gets the same
    // treatment before the comparison.
    expected.mode_bindings = mode_bindings_normalized(full);
    EXPECT_EQ(back, expected) << back.debug_text() << "\n" << expected.debug_text();

    // The all-unset record comes back normalised.
    auto normalised = normalize_settings(UserSettings {});
    // normalize_settings fills unset fields with working defaults: 10 seconds of send hold, an 8
    // second context window, a 0.7 second pause, and one binding for each of the three work modes.
    EXPECT_EQ(normalised.agent_auto_send, false);
    EXPECT_EQ(normalised.agent_send_hold_sec, 10u);
    EXPECT_EQ(normalised.whisper_context_window_sec, 8.0f);
    EXPECT_EQ(normalised.light_plus_sentence_pause_sec, 0.7f);
    EXPECT_EQ(normalised.seal_lane_armed, true);
    EXPECT_EQ(normalised.stt_cloud_refine_endpoint, std::string(default_cloud_refine_endpoint()));
    EXPECT_EQ(normalised.mode_bindings->size(), 3u);
}
