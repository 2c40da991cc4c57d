/*
 * Drives the setters that take a key name and a text value and store the parsed result in a
 * UserSettings field. A write can end in three ways: stored (true), passed over (false) or refused
 * with an error, and for some keys the write mode decides between the last two. assign_wire and
 * stage_string change the record in memory, whereas set_string also saves it when something
 * changed. The tests check the stored value, the fields left alone, the log lines and, at the end,
 * that each listed key reaches its own field.
 */
#include <palavo/config/settings/settings_setters.h>
#include <palavo/config/settings/settings_store.h>
#include <palavo/testing/log_capture.h>
#include <palavo/testing/testing.h>

#include <cmath>

#include <gtest/gtest.h>

#include "config_test_names.h"

namespace {

// Returns true only when the value was stored. An error fails the test by itself, so
// EXPECT_FALSE(applied(...)) means the write was passed over without an error; tests that expect
// an error call stage_string directly.
bool applied(UserSettings& settings, std::string_view key, std::string_view value, WriteMode mode = WriteMode::Strict)
{
    auto result = assign_wire(settings, key, value, mode);
    EXPECT_TRUE(result) << key << "=" << value << ": " << result.error().message();
    return result && *result;
}

TEST(SettingsSetters, BooleansTakeOnlyTheFourTrueWords)
{
    struct Case {
        char const* value;
        bool expected;
    };
    // A word outside the accepted four is not rejected: it is stored as false, and the write still
    // counts as applied. There is no trimming or case folding, so "TRUE" and " 1" both turn the
    // flag off.
    for (auto [value, expected] : { Case { "on", true }, Case { "1", true }, Case { "yes", true }, Case { "true", true },
             Case { "TRUE", false }, Case { " 1", false }, Case { "", false }, Case { "off", false } }) {
        UserSettings settings;
        EXPECT_TRUE(applied(settings, "HOLD_EXCLUSIVE", value));
        EXPECT_EQ(settings.hold_exclusive, expected) << value;
    }
    UserSettings settings;
    EXPECT_TRUE(applied(settings, "PALAVO_SILERO_FUSION", "yes"));
    EXPECT_EQ(settings.seal_lane_armed, true);
}

TEST(SettingsSetters, NumbersParseStrictlyAndNeverFail)
{
    UserSettings settings;
    // Starting from 7 makes an untouched field distinguishable from one reset to zero or cleared.
    settings.hold_start_delay_ms = 7;
    // Unparsable numbers behave alike in both modes: false, no error, and the old value kept.
    for (auto mode : { WriteMode::Strict, WriteMode::Lenient }) {
        EXPECT_FALSE(applied(settings, "HOLD_START_DELAY_MS", "soon", mode));
        EXPECT_FALSE(applied(settings, "HOLD_START_DELAY_MS", " 5", mode));
        EXPECT_FALSE(applied(settings, "HOLD_START_DELAY_MS", "-5", mode));
    }
    EXPECT_EQ(settings.hold_start_delay_ms, 7u);
    // A leading plus sign is accepted, and leading zeros are read as decimal, so "007" is 7.
    EXPECT_TRUE(applied(settings, "HOLD_START_DELAY_MS", "+5"));
    EXPECT_EQ(settings.hold_start_delay_ms, 5u);
    EXPECT_TRUE(applied(settings, "HOLD_BADGE_SIZE", "007"));
    EXPECT_EQ(settings.hold_badge_size, 7u);

    // A whole number outside the range is clamped and counts as a write: -250 is stored as -100.
    EXPECT_TRUE(applied(settings, "PALAVO_LEDGER_SENSITIVITY", "-250"));
    EXPECT_EQ(settings.ledger_sensitivity, -100);
    EXPECT_FALSE(applied(settings, "PALAVO_LEDGER_SENSITIVITY", "3.5"));
    // This value lies below the smallest 32-bit integer, -2147483648, and is passed over rather
    // than clamped, so the limit of the parsed type applies before the limit of the setting.
    EXPECT_FALSE(applied(settings, "PALAVO_LEDGER_SENSITIVITY", "-3000000000"));
    EXPECT_EQ(settings.ledger_sensitivity, -100);
    EXPECT_TRUE(applied(settings, "PALAVO_AGENT_SEND_HOLD_SEC", "12"));
    EXPECT_EQ(settings.agent_send_hold_sec, 12u);

    // Written in order: what each write stores.
    struct Stored {
        std::string_view key;
        std::string_view text;
        // A pointer to member lets each row name the float field it expects to change.
        std::optional<float> UserSettings::*field;
        float value;
    };
    // Values that parse but are not finite fall back to the default: inf gives 8.0 and NaN gives
    // 0.7, the same numbers normalize_settings fills in. Finite pauses are clamped, 5 to 2.0 and
    // 0.1 to 0.3, and a context window of 0.74 is stored as 0.5. Exponent notation is accepted.
    Stored const stored[] = {
        { "WHISPER_CONTEXT_WINDOW_SEC", "inf", &UserSettings::whisper_context_window_sec, 8.0f },
        { "WHISPER_CONTEXT_WINDOW_SEC", "0.74", &UserSettings::whisper_context_window_sec, 0.5f },
        { "LIGHT_PLUS_SENTENCE_PAUSE_SEC", "5", &UserSettings::light_plus_sentence_pause_sec, 2.0f },
        { "LIGHT_PLUS_SENTENCE_PAUSE_SEC", "NaN", &UserSettings::light_plus_sentence_pause_sec, 0.7f },
        { "LIGHT_PLUS_SENTENCE_PAUSE_SEC", "0.1", &UserSettings::light_plus_sentence_pause_sec, 0.3f },
        { "SOUND_VOLUME", "5e-1", &UserSettings::sound_volume, 0.5f },
    };
    for (auto const& c : stored) {
        EXPECT_TRUE(applied(settings, c.key, c.text)) << c.key << "=" << c.text;
        EXPECT_EQ(settings.*c.field, c.value) << c.key << "=" << c.text;
    }
    // Unlike inf and NaN, this text is not a number at all, so the write is passed over instead of
    // storing a default.
    EXPECT_FALSE(applied(settings, "SOUND_VOLUME", "loud"));
}

TEST(SettingsSetters, TextKeysNormaliseOrReject)
{
    UserSettings settings;
    // An older word is accepted and stored under the current name, here max.
    EXPECT_TRUE(applied(settings, "FORMATTING_LEVEL", "creative"));
    EXPECT_EQ(settings.formatting_level, "max");
    auto strict = stage_string(settings, "FORMATTING_LEVEL", "fancy", WriteMode::Strict);
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().message(),
        R"(Rejected formatting policy write: unknown FORMATTING_LEVEL "fancy"; expected off, correction, smart, or max)");
    // Comparing with false requires a result that holds the value false. A bare EXPECT_FALSE on
    // the result would also be satisfied by an error, which is the distinction these checks are
    // about.
    EXPECT_EQ(stage_string(settings, "FORMATTING_LEVEL", "fancy", WriteMode::Lenient), false);
    EXPECT_EQ(settings.formatting_level, "max");

    // Soft rejections are silent in strict mode.
    EXPECT_EQ(stage_string(settings, "PALAVO_ASR_MODE", "fastest", WriteMode::Strict), false);
    EXPECT_EQ(stage_string(settings, "NO_SUCH_KEY", "x", WriteMode::Strict), false);
    // Surrounding spaces are trimmed and capitals lowered before the value is matched and stored.
    EXPECT_TRUE(applied(settings, "PALAVO_ASR_MODE", " Local_Power "));
    EXPECT_EQ(settings.asr_mode, "local_power");

    // Retention is an error in both modes.
    EXPECT_FALSE(stage_string(settings, "AUDIO_RETENTION", "decade", WriteMode::Lenient));

    EXPECT_TRUE(applied(settings, "PALAVO_CLOUD_CONSENT", " Granted "));
    EXPECT_EQ(settings.cloud_consent, "granted");
    // Granting consent also records when it happened, as text ending in Z, the UTC mark.
    EXPECT_TRUE(settings.cloud_consent_at && settings.cloud_consent_at->ends_with("Z"));
    auto stamped = settings.cloud_consent_at;
    EXPECT_FALSE(applied(settings, "PALAVO_CLOUD_CONSENT", "maybe"));
    // A refused word must not touch the time stamp, or it would no longer belong to the consent
    // that was given.
    EXPECT_EQ(settings.cloud_consent_at, stamped);
    EXPECT_TRUE(applied(settings, "PALAVO_CLOUD_CONSENT", ""));
    // Clearing the consent removes its time as well, so the two fields are set and unset together.
    EXPECT_FALSE(settings.cloud_consent || settings.cloud_consent_at);

    EXPECT_TRUE(applied(settings, "PALAVO_ORVIK_DONOR", "ON"));
    EXPECT_EQ(settings.orvik_donor, "on");
    // An empty text does not clear this key; it is passed over, in contrast to the consent key
    // above.
    EXPECT_FALSE(applied(settings, "PALAVO_ORVIK_DONOR", ""));

    EXPECT_TRUE(applied(settings, "STT_FILE_ENDPOINT", "https://stt.example/v1/audio"));
    // A blank endpoint is a real write that clears the field, so it returns true.
    EXPECT_TRUE(applied(settings, "STT_FILE_ENDPOINT", "   "));
    EXPECT_FALSE(settings.stt_file_endpoint);
    // Plain http to a host that is not loopback is an error in strict mode; the lenient call below
    // gets false for the same text.
    auto insecure = stage_string(settings, "STT_FILE_ENDPOINT", "http://stt.example/v1", WriteMode::Strict);
    ASSERT_FALSE(insecure);
    EXPECT_EQ(insecure.error().message(), "plaintext endpoints are allowed only on loopback");
    EXPECT_EQ(stage_string(settings, "STT_FILE_ENDPOINT", "http://stt.example/v1", WriteMode::Lenient), false);

    // The query part makes this URL unacceptable, yet strict mode only passes it over, where the
    // endpoint above gave an error.
    EXPECT_FALSE(applied(settings, "PALAVO_ASR_GATEWAY_URL", "https://gw.example/mint?x=1"));
    EXPECT_TRUE(applied(settings, "PALAVO_ASR_GATEWAY_URL", " https://gw.example/mint "));
    EXPECT_EQ(settings.asr_gateway_url, "https://gw.example/mint");

    EXPECT_TRUE(applied(settings, "WHISPER_LANGUAGE", " pl "));
    EXPECT_EQ(settings.whisper_language, " pl "); // verbatim
    EXPECT_TRUE(applied(settings, "LLM_OPENAI_OAUTH_CLIENT_ID", "  "));
    // A client id is trimmed first, so a blank one ends up unset rather than stored as spaces.
    EXPECT_FALSE(settings.openai_oauth_client_id);
    EXPECT_TRUE(applied(settings, "PASTE_MODE", "Comfort"));
    EXPECT_EQ(settings.paste_mode, PasteMode::Comfort);
}

TEST(SettingsSetters, WorkspaceRoots)
{
    UserSettings settings;
    // The text is split at colons, each piece is trimmed and blank pieces are dropped. Here the
    // pieces are " a ", " ", "b" and " a ", which leaves a, b, a: order and repeats are kept.
    EXPECT_TRUE(applied(settings, "AGENT_WORKSPACE_ROOTS", " a : :b: a "));
    EXPECT_EQ(settings.agent_workspace_roots, (std::vector<std::string> { "a", "b", "a" }));
    EXPECT_TRUE(applied(settings, "AGENT_WORKSPACE_ROOTS", "  :"));
    // When no piece is left the field becomes unset, not an empty list.
    EXPECT_FALSE(settings.agent_workspace_roots);
}

TEST(SettingsSetters, SetStringSavesOnlyChanges)
{
    TempDir dir;
    // Points the settings location at the temporary directory for the length of the test, so the
    // saves below stay out of the real data directory.
    ScopedEnv data("PALAVO_DATA_DIR", dir.path().string());
    UserSettings settings;
    set_string(settings, "AUDIO_RETENTION", "decade");
    // A rejected value changes nothing, so not even a first settings file is created.
    EXPECT_FALSE(std::filesystem::exists(dir / "settings.json"));
    set_string(settings, "SOUND_NAME", "Pop");
    ASSERT_TRUE(std::filesystem::exists(dir / "settings.json"));
    auto first = std::filesystem::last_write_time(dir / "settings.json");
    set_string(settings, "SOUND_NAME", "Pop");
    // The same value again must not cause a save; the modification time taken after the first
    // write shows whether one happened.
    EXPECT_EQ(std::filesystem::last_write_time(dir / "settings.json"), first);
    EXPECT_EQ(UserSettings::load_projection().sound_name, "Pop");
}

} // namespace

// A checked text is cleared by a blank value; a refused one is logged in lenient
// mode, silently passed over in strict mode, and leaves the field as it was.
TEST(SettingsSetters, CheckedTextsClearWhenBlankAndLogTheirRefusal)
{
    // The capture has to exist before the first write, since the refusals are observed only
    // through the log.
    auto log = palavo::testing::log_capture("warn");
    struct Case {
        std::string_view key;
        std::string_view refused;
        std::string_view logged;
        std::optional<std::string> UserSettings::*field;
    };
    for (auto const& c : {
             Case { "PALAVO_ASR_MODE", "fastest", "palavo::config: Rejected ASR mode write: Unknown AsrProductMode: fastest",
                 &UserSettings::asr_mode },
             Case { "PALAVO_ASR_GATEWAY_URL", "https://gw.example/mint?x=1",
                 "palavo::config: Rejected ASR gateway URL write: gateway mint URL must not carry query or fragment data",
                 &UserSettings::asr_gateway_url },
         }) {
        UserSettings settings;
        // Set directly on the field, bypassing the setter's checks, so the text serves purely as a
        // marker that any unwanted write would replace.
        settings.*c.field = "kept";
        // Empties the capture so that the count below belongs to this row alone.
        log->clear();
        EXPECT_EQ(stage_string(settings, c.key, c.refused, WriteMode::Lenient), false);
        auto lines = log->take();
        // Exactly one line is expected; asserting it here also protects the index that follows.
        ASSERT_EQ(lines.size(), 1u) << c.key;
        // Only the end of the line is compared, so whatever the logger puts in front does not
        // matter.
        EXPECT_TRUE(lines[0].ends_with(c.logged)) << lines[0];
        EXPECT_EQ(settings.*c.field, "kept");
        EXPECT_EQ(stage_string(settings, c.key, c.refused, WriteMode::Strict), false);
        // The lenient line was already taken out, so a match here could only come from the strict
        // call.
        EXPECT_EQ(log->take_count("Rejected"), 0u) << c.key;
        EXPECT_EQ(settings.*c.field, "kept");
        // A space and a tab count as blank: the write succeeds and clears the field instead of
        // being refused.
        EXPECT_TRUE(applied(settings, c.key, " \t"));
        EXPECT_EQ(settings.*c.field, std::nullopt) << c.key;
    }
}

// A text read as a named value is stored in its canonical form; a refused one is
// logged in lenient mode, fails (hard) or is passed over (soft) in strict mode,
// and leaves the field as it was.
TEST(SettingsSetters, NamedTextsStoreTheirCanonicalFormOrAreRefused)
{
    auto log = palavo::testing::log_capture("warn");
    struct Case {
        std::string_view key;
        std::string_view accepted;
        std::string_view refused;
        std::string_view message;
        // True when a strict write returns an error, false when it is merely passed over.
        bool hard;
    };
    // Refused words are chosen to show how they are reported: "Alt" appears as alt, already
    // lowered, and cmd is turned down for the agent channel with its own reason, although the hold
    // modifier can be stored as cmd.
    for (auto const& c : {
             Case { "FORMATTING_LEVEL", "medium", "fancy",
                 R"(Rejected formatting policy write: unknown FORMATTING_LEVEL "fancy"; expected off, correction, smart, or max)", true },
             Case { "PASTE_MODE", " Off ", "loud", R"(Rejected paste mode write: unknown PASTE_MODE "loud"; expected safe, comfort, or off)",
                 true },
             Case { "PALAVO_DEFERRED_INSERT_SHORTCUT", " CMD_ALT_V ", "cmd_v",
                 "Rejected deferred-insert shortcut write: Unknown DeferredInsertShortcut: cmd_v", false },
             Case { "HOLD_ARM_MODIFIER", "Meta", "Alt", "Rejected hold arm modifier write: Unknown HoldArmModifier: alt", false },
             Case { "AGENT_CHANNEL_MODIFIER", " Globe ", "cmd",
                 "Rejected agent channel modifier write: Command cannot be the agent-channel modifier (tab-switching collision)",
                 false },
         }) {
        UserSettings settings;
        EXPECT_TRUE(applied(settings, c.key, c.accepted));
        // A snapshot of the whole record, so that a refused write which altered some other field
        // would be noticed as well.
        auto const stored = settings.to_flat_json_text();
        log->clear();
        EXPECT_EQ(stage_string(settings, c.key, c.refused, WriteMode::Lenient), false);
        auto lines = log->take();
        ASSERT_EQ(lines.size(), 1u) << c.key;
        // The log line is the bare message behind the palavo::config prefix; the strict error
        // further down carries the message without that prefix.
        EXPECT_TRUE(lines[0].ends_with(std::string("palavo::config: ").append(c.message))) << lines[0];
        auto strict = stage_string(settings, c.key, c.refused, WriteMode::Strict);
        // The assertion in this branch guards the error() call; the soft branch instead requires a
        // result holding false.
        if (c.hard) {
            ASSERT_FALSE(strict) << c.key;
            EXPECT_EQ(strict.error().message(), c.message);
        } else {
            EXPECT_EQ(strict, false) << c.key;
        }
        EXPECT_EQ(log->take_count("Rejected"), 0u) << c.key;
        EXPECT_EQ(settings.to_flat_json_text(), stored) << c.key;
    }
    // The accepted values are written once more, into a single record, to check the stored forms
    // themselves; the loop above only showed that they were accepted.
    UserSettings settings;
    for (auto [key, value] : { std::pair { "FORMATTING_LEVEL", "medium" }, { "PASTE_MODE", " Off " },
             { "PALAVO_DEFERRED_INSERT_SHORTCUT", " CMD_ALT_V " }, { "HOLD_ARM_MODIFIER", "Meta" },
             { "AGENT_CHANNEL_MODIFIER", " Globe " } })
        EXPECT_TRUE(applied(settings, key, value));
    // The output follows the writer's own field order, not the order of the writes. The input
    // spellings are gone: "Meta" became cmd, " Globe " became fn, medium became correction and "
    // CMD_ALT_V " became command_option_v.
    EXPECT_EQ(settings.to_flat_json_text(),
        R"({"hold_arm_modifier":"cmd","channel_modifier":"fn","paste_mode":"off","formatting_level":"correction",)"
        R"("deferred_insert_shortcut":"command_option_v"})");
}

// Each plain key writes its own field and no other: flags, counts, texts kept
// as given and sign-in client ids trimmed.
TEST(SettingsSetters, EveryPlainKeyWritesItsOwnField)
{
    struct Case {
        std::string_view key;
        std::string_view value;
        // The complete flat text expected after the write, not just a fragment to search for.
        std::string_view written;
    };
    // Unset fields are left out of the flat text, so one write to a fresh record must print a
    // single pair, and a stray write to a second field would add another. Several keys differ from
    // the field they reach, for example PALAVO_SILERO_FUSION, which sets seal_lane_armed. The
    // value " x " tells the two kinds of text apart: plain texts keep the spaces, while the three
    // client ids store x.
    Case const cases[] = {
        { "TRANSCRIPT_TAGGING_ENABLED", "on", R"({"transcript_tagging_enabled":true})" },
        { "BEEP_ON_START", "on", R"({"beep_on_start":true})" },
        { "SHOW_DOCK_ICON", "on", R"({"show_dock_icon":true})" },
        { "TRANSCRIPTION_OVERLAY_ENABLED", "on", R"({"transcription_overlay_enabled":true})" },
        { "TRAY_START_ASSISTIVE", "on", R"({"tray_start_assistive":true})" },
        { "HOLD_INDICATOR", "on", R"({"hold_indicator":true})" },
        { "RESTORE_CLIPBOARD", "on", R"({"restore_clipboard":true})" },
        { "HOLD_EXCLUSIVE", "on", R"({"hold_exclusive":true})" },
        { "FN_TAP_TOGGLES_DICTATION", "on", R"({"fn_tap_toggles_dictation":true})" },
        { "MIDDLE_MOUSE_ACTS_AS_FN", "on", R"({"middle_mouse_acts_as_fn":true})" },
        { "MIDDLE_MOUSE_AGENT_GESTURE", "on", R"({"middle_mouse_agent_gesture":true})" },
        { "USE_LOCAL_STT", "on", R"({"use_local_stt":true})" },
        { "WHISPER_ADAPTIVE_BUFFER", "on", R"({"whisper_adaptive_buffer":true})" },
        { "PALAVO_FORMAT_ON_DEVICE", "on", R"({"format_on_device":true})" },
        { "PALAVO_SILERO_FUSION", "on", R"({"seal_lane_armed":true})" },
        { "PALAVO_APPLE_DICTATION_TRANSCRIBER", "on", R"({"dictation_witness_armed":true})" },
        { "PALAVO_SEAL_LEDGER_ENABLED", "on", R"({"seal_ledger_enabled":true})" },
        { "PALAVO_APPLE_LIVE_ENABLED", "on", R"({"apple_live_enabled":true})" },
        { "HISTORY_ENABLED", "on", R"({"history_enabled":true})" },
        { "QUICK_NOTES_ENABLED", "on", R"({"quick_notes_enabled":true})" },
        { "QUICK_NOTES_SAVE_ONLY", "on", R"({"quick_notes_save_only":true})" },
        { "START_AT_LOGIN", "on", R"({"start_at_login":true})" },
        { "ORVIK_DAEMON_AUTOSTART", "on", R"({"orvik_daemon_autostart":true})" },
        { "AGENT_ENTER_SENDS", "on", R"({"agent_enter_sends":true})" },
        { "AGENT_AUTO_SEND", "on", R"({"agent_auto_send":true})" },
        { "PALAVO_STT_INITIAL_PROMPT_ENABLED", "on", R"({"stt_initial_prompt_enabled":true})" },
        { "HOLD_START_DELAY_MS", "42", R"({"hold_start_delay_ms":42})" },
        { "DOUBLE_TAP_INTERVAL_MS", "42", R"({"double_tap_interval_ms":42})" },
        { "PALAVO_BUFFER_DELAY_MS", "42", R"({"buffer_delay_ms":42})" },
        { "PALAVO_EMIT_WORDS_MAX", "42", R"({"emit_words_max":42})" },
        { "BACKEND_MAX_UPLOAD_MB", "42", R"({"backend_max_upload_mb":42})" },
        { "HOLD_BADGE_SIZE", "42", R"({"hold_badge_size":42})" },
        { "RESTORE_CLIPBOARD_DELAY_MS", "42", R"({"restore_clipboard_delay_ms":42})" },
        { "WHISPER_LANGUAGE", " x ", R"({"whisper_language":" x "})" },
        { "LLM_ASSISTIVE_MODEL", " x ", R"({"llm_assistive_model":" x "})" },
        { "LLM_ASSISTIVE_PROVIDER", " x ", R"({"llm_assistive_provider":" x "})" },
        { "LLM_FORMATTING_PROVIDER", " x ", R"({"llm_formatting_provider":" x "})" },
        { "TRANSCRIPT_TAG_TEMPLATE", " x ", R"({"transcript_tag_template":" x "})" },
        { "LLM_FORMATTING_MODEL", " x ", R"({"llm_formatting_model":" x "})" },
        { "LOCAL_MODEL", " x ", R"({"local_model":" x "})" },
        { "TRANSCRIPT_SEND_MODE", " x ", R"({"transcript_send_mode":" x "})" },
        { "AUDIO_INPUT_DEVICE", " x ", R"({"audio_input_device":" x "})" },
        { "SOUND_NAME", " x ", R"({"sound_name":" x "})" },
        { "WHISPER_MODEL", " x ", R"({"whisper_model":" x "})" },
        { "ONBOARDING_MODE", " x ", R"({"onboarding_mode":" x "})" },
        { "LLM_OPENAI_OAUTH_CLIENT_ID", " x ", R"({"openai_oauth_client_id":"x"})" },
        { "LLM_ANTHROPIC_OAUTH_CLIENT_ID", " x ", R"({"anthropic_oauth_client_id":"x"})" },
        { "LLM_XAI_OAUTH_CLIENT_ID", " x ", R"({"xai_oauth_client_id":"x"})" },
    };
    for (auto const& c : cases) {
        // A new record for each row; a shared one would collect the earlier writes and break the
        // exact comparison.
        UserSettings settings;
        EXPECT_TRUE(applied(settings, c.key, c.value));
        // A new plain key needs its own row above, because nothing here detects a key missing from
        // the table.
        EXPECT_EQ(settings.to_flat_json_text(), c.written) << c.key;
    }
}
