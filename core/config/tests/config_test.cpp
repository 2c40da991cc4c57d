/*
 * Checks how Config is built from settings and variables, and how it is written as text. The early
 * tests go through load, which applies settings, then variables, then sanitises; the large tables
 * near the end call apply_settings or apply_env alone, so raw values stay visible. Between them
 * come the JSON, debug and digest forms, which must keep API keys out. changed_fields compares two
 * configs through their digest text, so a single string shows which fields moved and to what.
 */
#include <palavo/config/runtime/config.h>
#include <palavo/config/settings/user_settings.h>
#include <palavo/testing/testing.h>

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "full_settings.h"
#include "runtime/config_fields.h"

using namespace palavo::config;

namespace {

// A runtime lookup over a fixed map.
struct FakeEnv {
    // The transparent std::less<> lets find take a string_view without building a std::string
    // first.
    std::map<std::string, std::string, std::less<>> values;
    EnvLookup lookup() const
    {
        // Captures this, so the FakeEnv must outlive the lookup. A name missing from the map gives
        // nullopt, while an empty or blank value counts as present; several tests depend on that
        // difference.
        return [this](std::string_view name) -> std::optional<std::string> {
            auto it = values.find(name);
            return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
    }
};

// The order matters. apply_settings gets the lookup too, because it skips a setting whose variable
// is present; apply_env then reads those variables; sanitize comes last so that its bounds hold
// for values from both sources.
Config load(UserSettings const& settings, FakeEnv const& env)
{
    Config config;
    config.apply_settings(settings, env.lookup());
    config.apply_env(env.lookup());
    config.sanitize();
    return config;
}

} // namespace

TEST(Config, Defaults)
{
    Config config;
    EXPECT_EQ(config.mode_bindings.size(), 3u);
    EXPECT_EQ(config.hold_start_delay_ms, 800u);
    EXPECT_EQ(config.double_tap_interval_ms, 200u);
    EXPECT_EQ(config.hold_badge_offset_y, -10);
    // Compared with the default functions here; the literal texts, such as "Tink", are pinned by
    // the written JSON of the defaults below.
    EXPECT_EQ(config.sound_name, default_sound_name());
    EXPECT_EQ(config.local_model, default_local_model());
    EXPECT_EQ(config.transcript_tag_template, default_transcript_tag_template());
    EXPECT_EQ(config.widget_shortcut.wire_id(), "ctrl+shift+b");
    EXPECT_EQ(config.audio_retention, AudioRetention::Forever);

    // An empty load keeps the default refine endpoint, and cloud refinement stays unselected
    // because neither a mode nor a consent is given.
    auto loaded = load(UserSettings {}, FakeEnv {});
    EXPECT_EQ(loaded.stt_cloud_refine_endpoint, default_cloud_refine_endpoint());
    EXPECT_FALSE(loaded.cloud_refine_selected);
}

TEST(Config, SettingsApplyWhereTheVariableIsAbsent)
{
    UserSettings settings;
    settings.hold_start_delay_ms = 1200;
    settings.paste_mode = PasteMode::Comfort;
    settings.whisper_language = "pl";
    // Several settings are kept as plain text and parsed only when applied, so a bad word can
    // reach apply_settings. It must leave the default in place and not fail the load.
    settings.hold_arm_modifier = "not-a-modifier";
    settings.widget_shortcut = "ctrl+option+space";
    settings.audio_retention = AudioRetention::Days7;
    // The cloud mode and the granted consent are set together here, and cloud_refine_selected
    // comes out true.
    settings.asr_mode = "cloud";
    settings.cloud_consent = "granted";
    // A blank endpoint counts as none, so the default endpoint stands.
    settings.stt_cloud_refine_endpoint = "  ";
    // The setting is wider than the 32-bit field it lands in: 1ull << 40 is 1099511627776, far
    // above 4294967295.
    settings.hold_badge_size = 1ull << 40;
    settings.mode_bindings = std::vector<ModeBinding> { { WorkMode::Dictation, ShortcutBinding::HoldCtrl } };

    FakeEnv env;
    // Both sources name a paste mode, comfort in the settings and off in the variable, to show
    // which one wins.
    env.values["PASTE_MODE"] = "off";
    auto config = load(settings, env);
    EXPECT_EQ(config.hold_start_delay_ms, 1200u);
    EXPECT_EQ(config.paste_mode, PasteMode::Off); // the variable wins
    EXPECT_EQ(config.whisper_language, Language::Polish);
    EXPECT_EQ(config.hold_arm_modifier, HoldArmModifier::Shift); // unparsable setting ignored
    EXPECT_EQ(config.widget_shortcut.wire_id(), "ctrl+option+space");
    EXPECT_EQ(config.audio_retention, AudioRetention::Days7);
    EXPECT_TRUE(config.cloud_refine_selected);
    EXPECT_EQ(config.stt_cloud_refine_endpoint, default_cloud_refine_endpoint());
    EXPECT_EQ(config.hold_badge_size, 12u); // capped, then not one of 4, 8, 12
    EXPECT_EQ(config.mode_bindings[0], (ModeBinding { WorkMode::Dictation, ShortcutBinding::HoldCtrl }));

    // A variable whose value does not parse still hides the setting.
    env.values["HOLD_START_DELAY_MS"] = "soon";
    // apply_settings skips 1200 because the variable is present, then apply_env cannot parse
    // "soon", so the default of 800 is what remains.
    EXPECT_EQ(load(settings, env).hold_start_delay_ms, 800u);
}

TEST(Config, EnvironmentValues)
{
    // The check is a function because the rows look at fields of different types.
    struct Case {
        char const* name;
        char const* value;
        std::function<bool(Config const&)> check;
    };
    // Booleans do not share one rule: "TRUE" does not switch HOLD_EXCLUSIVE on but "yes" does, and
    // "no" leaves SHOW_TRAY_GLYPH on while "false" clears it. Numbers out of range move to the
    // nearest bound: a double-tap interval of 50 becomes 100 and 1000 becomes 450. The text " 300"
    // does not parse because of its blank, so the default 200 stays. NaN falls back to the field's
    // default, such as 0.7 for the sentence pause, and so does an infinite pause. A context window
    // of 3.3 comes out as 3.5.
    Case const cases[] = {
        { "HOLD_EXCLUSIVE", "TRUE", [](Config const& c) { return !c.hold_exclusive; } },
        { "HOLD_EXCLUSIVE", "yes", [](Config const& c) { return c.hold_exclusive; } },
        { "SHOW_TRAY_GLYPH", "no", [](Config const& c) { return c.show_tray_glyph; } },
        { "SHOW_TRAY_GLYPH", "false", [](Config const& c) { return !c.show_tray_glyph; } },
        { "HISTORY_ENABLED", "0", [](Config const& c) { return c.history_enabled; } },
        { "PALAVO_TRANSCRIPT_TAGGING", "enabled", [](Config const& c) { return c.transcript_tagging_enabled; } },
        { "HOLD_BADGE_SIZE", "10", [](Config const& c) { return c.hold_badge_size == 12; } },
        { "HOLD_BADGE_SIZE", "8", [](Config const& c) { return c.hold_badge_size == 8; } },
        { "DOUBLE_TAP_INTERVAL_MS", "50", [](Config const& c) { return c.double_tap_interval_ms == 100; } },
        { "DOUBLE_TAP_INTERVAL_MS", "1000", [](Config const& c) { return c.double_tap_interval_ms == 450; } },
        { "DOUBLE_TAP_INTERVAL_MS", " 300", [](Config const& c) { return c.double_tap_interval_ms == 200; } },
        { "LIGHT_PLUS_SENTENCE_PAUSE_SEC", "NaN", [](Config const& c) { return c.light_plus_sentence_pause_sec == 0.7f; } },
        { "LIGHT_PLUS_SENTENCE_PAUSE_SEC", "inf", [](Config const& c) { return c.light_plus_sentence_pause_sec == 0.7f; } },
        { "LIGHT_PLUS_SENTENCE_PAUSE_SEC", "5", [](Config const& c) { return c.light_plus_sentence_pause_sec == 2.0f; } },
        { "TOGGLE_SILENCE_SEC", "0.1", [](Config const& c) { return c.toggle_silence_sec == 0.5f; } },
        { "TOGGLE_SILENCE_SEC", "nan", [](Config const& c) { return c.toggle_silence_sec == 5.0f; } },
        { "SOUND_VOLUME", "-2", [](Config const& c) { return c.sound_volume == 0.0f; } },
        { "SOUND_VOLUME", "NaN", [](Config const& c) { return c.sound_volume == 1.0f; } },
        { "PALAVO_LEDGER_SENSITIVITY", "-500", [](Config const& c) { return c.ledger_sensitivity == -100; } },
        { "WHISPER_CONTEXT_WINDOW_SEC", "3.3", [](Config const& c) { return c.whisper_context_window_sec == 3.5f; } },
        { "OVERLAY_CUSTOM_X", "12.5", [](Config const& c) { return c.overlay_custom_x == 12.5; } },
        { "AI_MAX_TOKENS", "+64", [](Config const& c) { return c.ai_max_tokens == 64; } },
        { "AUDIO_INPUT_DEVICE", "USB Mic", [](Config const& c) { return c.audio_input_device == "USB Mic"; } },
        { "WIDGET_SHORTCUT", "nonsense", [](Config const& c) { return c.widget_shortcut.wire_id() == "ctrl+shift+b"; } },
        { "STT_FILE_API_KEY", "k", [](Config const& c) { return c.stt_file_api_key == "k"; } },
    };
    for (auto const& c : cases) {
        // A fresh environment for each row, so that one variable cannot influence the next.
        FakeEnv env;
        env.values[c.name] = c.value;
        // Goes through the full load, so the expected values are the sanitised ones. Name and
        // value are printed because several rows share a variable.
        EXPECT_TRUE(c.check(load(UserSettings {}, env))) << c.name << "=" << c.value;
    }
}

TEST(Config, BlankDeviceVariableClearsTheSettingsDevice)
{
    UserSettings settings;
    settings.audio_input_device = "Studio Mic";
    EXPECT_EQ(load(settings, FakeEnv {}).audio_input_device, "Studio Mic");
    FakeEnv env;
    // Present but blank: its presence keeps "Studio Mic" out, and its blank value then names no
    // device.
    env.values["AUDIO_INPUT_DEVICE"] = "  ";
    EXPECT_EQ(load(settings, env).audio_input_device, std::nullopt);
}

TEST(Config, SettingsValuesAreSanitisedToo)
{
    UserSettings settings;
    // Every ordered comparison with NaN is false, so a plain clamp would let it through. The
    // expected 0.7 shows that it is handled separately.
    settings.light_plus_sentence_pause_sec = std::nanf("");
    settings.double_tap_interval_ms = 5;
    settings.sound_volume = 3.0f;
    settings.ledger_sensitivity = 400;
    // No variable is set, so each result comes from a setting: an interval of 5 rises to 100, a
    // volume of 3.0 drops to 1.0 and a sensitivity of 400 drops to 100.
    auto config = load(settings, FakeEnv {});
    EXPECT_EQ(config.light_plus_sentence_pause_sec, 0.7f);
    EXPECT_EQ(config.double_tap_interval_ms, 100u);
    EXPECT_EQ(config.sound_volume, 1.0f);
    EXPECT_EQ(config.ledger_sensitivity, 100);
}

TEST(Config, ChannelModifierOneKeyOneRole)
{
    // Sets just the two keys that compete with the channel modifier; the rest of RecordingKeys
    // keeps its defaults.
    auto keys = [](bool fn, bool ctrl) {
        RecordingKeys k;
        k.fn_key = fn;
        k.ctrl_key = ctrl;
        return k;
    };
    // A key that already holds a recording cannot also be the channel modifier. The wanted key is
    // kept when free, else the other of Ctrl and Fn is taken, and when both are busy the result is
    // Off.
    EXPECT_EQ(resolve_channel_modifier(ChannelModifier::Ctrl, keys(false, false)), ChannelModifier::Ctrl);
    EXPECT_EQ(resolve_channel_modifier(ChannelModifier::Ctrl, keys(false, true)), ChannelModifier::Fn);
    EXPECT_EQ(resolve_channel_modifier(ChannelModifier::Ctrl, keys(true, true)), ChannelModifier::Off);
    EXPECT_EQ(resolve_channel_modifier(ChannelModifier::Fn, keys(true, false)), ChannelModifier::Ctrl);
    EXPECT_EQ(resolve_channel_modifier(ChannelModifier::Fn, keys(true, true)), ChannelModifier::Off);
    // Ctrl being busy does not matter when Fn is wanted and free.
    EXPECT_EQ(resolve_channel_modifier(ChannelModifier::Fn, keys(false, true)), ChannelModifier::Fn);
    // Off is a choice of its own and is not replaced by a free key.
    EXPECT_EQ(resolve_channel_modifier(ChannelModifier::Off, keys(false, false)), ChannelModifier::Off);

    // Bindings with a Ctrl hold for dictation and the channel modifier "ctrl".
    UserSettings settings;
    // Dictation is held with Ctrl and the variable below also asks for ctrl, so the two roles
    // collide.
    settings.mode_bindings = std::vector<ModeBinding> { { WorkMode::Dictation, ShortcutBinding::HoldCtrl } };
    FakeEnv env;
    env.values["AGENT_CHANNEL_MODIFIER"] = "ctrl";
    auto config = load(settings, env);
    // Resolved explicitly after load, because the recording keys come from the bindings of all
    // three modes. Ctrl is taken by dictation, so the modifier moves to Fn.
    config.resolve_channel_modifier(RecordingKeys::from_bindings(mode_binding_for(settings, WorkMode::Dictation),
        mode_binding_for(settings, WorkMode::Formatting), mode_binding_for(settings, WorkMode::Assistive), false));
    EXPECT_EQ(config.channel_modifier, ChannelModifier::Fn);
}

TEST(Config, SecretFreeForms)
{
    Config config;
    config.stt_live_endpoint = "wss://stt.example.com/live";
    // The marker word lets one search per text form catch a leaked key, whatever syntax surrounds
    // it.
    config.stt_live_api_key = "sk-live-SECRET";
    auto debug = config.debug_text();
    EXPECT_EQ(debug.find("SECRET"), std::string::npos);
    // The debug text does not show a key in any form, only a flag saying whether there is one.
    EXPECT_NE(debug.find("stt_file_api_key_present: false"), std::string::npos);
    EXPECT_NE(debug.find("stt_live_api_key_present: true"), std::string::npos);
    // The presence flags come after the endpoints, not at the place the keys have in the record.
    EXPECT_LT(debug.find("stt_live_endpoint:"), debug.find("stt_file_api_key_present"));

    // The digest keeps each key under its own field name, so a missing key (None) can be told from
    // a present one (redacted).
    auto digest = config.digest_text();
    EXPECT_EQ(digest.find("SECRET"), std::string::npos);
    EXPECT_NE(digest.find("stt_live_api_key: Some(<redacted:present>)"), std::string::npos);
    EXPECT_NE(digest.find("stt_file_api_key: None"), std::string::npos);

    // The pretty form puts a space after each colon, which the searched texts below include.
    auto json = config.to_json_text(true);
    EXPECT_EQ(json.find("SECRET"), std::string::npos);
    EXPECT_NE(json.find("\"stt_live_api_key\": \"<redacted:present>\""), std::string::npos);
    EXPECT_NE(json.find("\"stt_file_api_key\": null"), std::string::npos);
    // Checks the order of fields through the first and the last one.
    EXPECT_LT(json.find("\"mode_bindings\""), json.find("\"dump_audio_logs\""));
}

namespace {

// Every field away from its default.
Config every_field_set()
{
    // Many values sit right beside their defaults, such as 801 against 800 and 201 against 200, so
    // a field that fell back to its default would still be noticed. Nothing is sanitised here: a
    // silence of 0.1 and a badge size of 4294967295 would not survive load.
    Config c;
    c.mode_bindings = { { WorkMode::Formatting, ShortcutBinding::HoldCtrlShift } };
    c.hold_exclusive = true;
    c.hold_arm_modifier = HoldArmModifier::Cmd;
    c.hold_start_delay_ms = 801;
    c.double_tap_interval_ms = 201;
    // 0.1 has no exact float form. Widened to double it would print as 0.10000000149011612, so the
    // expected "0.1" requires the writer to format it as a float.
    c.toggle_silence_sec = 0.1f;
    c.whisper_context_window_sec = 9.5f;
    c.whisper_adaptive_buffer = true;
    c.format_on_device = true;
    c.light_plus_sentence_pause_sec = 1.3f;
    c.ledger_sensitivity = -7;
    c.deferred_insert_shortcut = DeferredInsertShortcut::CommandControlV;
    c.channel_modifier = ChannelModifier::Fn;
    // The parse result is used unchecked, so this text must stay valid. It also lists the
    // modifiers in an order other than the written one.
    c.widget_shortcut = *WidgetShortcut::parse("cmd+option+space");
    c.fn_tap_toggles_dictation = true;
    c.middle_mouse_acts_as_fn = true;
    c.middle_mouse_agent_gesture = true;
    c.whisper_language = Language::Polish;
    c.paste_mode = PasteMode::Comfort;
    c.transcript_send_mode = TranscriptSendMode::Streaming;
    c.transcript_tagging_enabled = true;
    // Holds quotes, brackets and braces, so the writer has to escape the quotes and leave the rest
    // alone.
    c.transcript_tag_template = "[\"{tag}\"]";
    c.ai_max_tokens = 2048;
    c.ai_assistive_max_tokens = -1;
    c.show_tray_glyph = false;
    c.show_dock_icon = false;
    c.transcription_overlay_enabled = false;
    c.tray_start_assistive = true;
    c.hold_indicator = false;
    // The largest 32-bit unsigned value; a writer that went through a signed int would turn it
    // negative.
    c.hold_badge_size = 4294967295u;
    // Written as a subtraction because 2147483648 does not fit in an int, so negating that literal
    // would give a wider type.
    c.hold_badge_offset_x = -2147483647 - 1;
    c.hold_badge_offset_y = 2147483647;
    c.overlay_position_mode = OverlayPositionMode::Custom;
    c.overlay_custom_x = 12.25;
    c.overlay_custom_y = -0.5;
    c.beep_on_start = false;
    c.sound_name = "Glass";
    c.sound_volume = 0.3f;
    c.audio_input_device = "usb:ż";
    c.audio_retention = AudioRetention::Hours24;
    c.history_enabled = false;
    c.quick_notes_enabled = true;
    c.quick_notes_save_only = true;
    c.use_local_stt = false;
    c.local_model = "base.en";
    c.stt_file_endpoint = "https://stt.example.com/file";
    c.stt_file_api_key = "sk-file-SECRET";
    c.stt_live_endpoint = "wss://stt.example.com/live";
    c.stt_live_api_key = "sk-live-SECRET";
    c.stt_cloud_refine_endpoint = "https://refine.example.com";
    c.cloud_refine_selected = true;
    c.stt_initial_prompt_enabled = true;
    c.restore_clipboard = false;
    // The largest 64-bit unsigned value. A double cannot hold it exactly, so the writer must keep
    // integers as integers.
    c.restore_clipboard_delay_ms = 18446744073709551615u;
    c.start_at_login = true;
    c.agent_enter_sends = false;
    c.agent_auto_send = true;
    c.dump_audio_logs = false;
    return c;
}

} // namespace

// The written form of the defaults and of a record with every field set.
TEST(ConfigJson, WrittenFormsAreFixed)
{
    Config defaults;
    // One binding replaces the three defaults, so the text below pins every default except the
    // bindings.
    defaults.mode_bindings = { { WorkMode::Dictation, ShortcutBinding::HoldFn } };
    // Compact form: no blanks between tokens, fields in record order, absent optionals as null.
    // Whole floats keep their fraction ("5.0"), and the line breaks of the tag template are
    // escaped.
    EXPECT_EQ(defaults.to_json_text(false),
        R"json({"mode_bindings":[{"mode":"dictation","binding":"hold_fn"}],"hold_exclusive":false,"hold_arm_modifier":"shift","hold_start_delay_ms":800,"double_tap_interval_ms":200,"toggle_silence_sec":5.0,"whisper_context_window_sec":8.0,"whisper_adaptive_buffer":false,"format_on_device":false,"light_plus_sentence_pause_sec":0.7,"ledger_sensitivity":0,"deferred_insert_shortcut":"disabled","channel_modifier":"ctrl","widget_shortcut":"ctrl+shift+b","fn_tap_toggles_dictation":false,"middle_mouse_acts_as_fn":false,"middle_mouse_agent_gesture":false,"whisper_language":"auto","paste_mode":"safe","transcript_send_mode":"end_of_utterance","transcript_tagging_enabled":false,"transcript_tag_template":"<palavo mode=\"{mode}\" lang=\"{lang}\">\n{text}\n</palavo>","ai_max_tokens":0,"ai_assistive_max_tokens":0,"show_tray_glyph":true,"show_dock_icon":true,"transcription_overlay_enabled":true,"tray_start_assistive":false,"hold_indicator":true,"hold_badge_size":12,"hold_badge_offset_x":10,"hold_badge_offset_y":-10,"overlay_position_mode":"snapped_top_right","overlay_custom_x":null,"overlay_custom_y":null,"beep_on_start":true,"sound_name":"Tink","sound_volume":1.0,"audio_input_device":null,"audio_retention":"forever","history_enabled":true,"quick_notes_enabled":false,"quick_notes_save_only":false,"use_local_stt":true,"local_model":"whisper-large-v3-turbo","stt_file_endpoint":null,"stt_file_api_key":null,"stt_live_endpoint":null,"stt_live_api_key":null,"stt_cloud_refine_endpoint":"https://api.corvane.ai/v1/audio/transcriptions","cloud_refine_selected":false,"stt_initial_prompt_enabled":false,"restore_clipboard":true,"restore_clipboard_delay_ms":1000,"start_at_login":false,"agent_enter_sends":true,"agent_auto_send":false,"dump_audio_logs":true})json");
    auto full = every_field_set();
    // Enum values appear as their wire names, for example Hours24 as "24h". A present key is
    // written as a redaction mark, so it still differs from null.
    EXPECT_EQ(full.to_json_text(false),
        R"json({"mode_bindings":[{"mode":"formatting","binding":"hold_ctrl_shift"}],"hold_exclusive":true,"hold_arm_modifier":"cmd","hold_start_delay_ms":801,"double_tap_interval_ms":201,"toggle_silence_sec":0.1,"whisper_context_window_sec":9.5,"whisper_adaptive_buffer":true,"format_on_device":true,"light_plus_sentence_pause_sec":1.3,"ledger_sensitivity":-7,"deferred_insert_shortcut":"command_control_v","channel_modifier":"fn","widget_shortcut":"option+cmd+space","fn_tap_toggles_dictation":true,"middle_mouse_acts_as_fn":true,"middle_mouse_agent_gesture":true,"whisper_language":"polish","paste_mode":"comfort","transcript_send_mode":"streaming","transcript_tagging_enabled":true,"transcript_tag_template":"[\"{tag}\"]","ai_max_tokens":2048,"ai_assistive_max_tokens":-1,"show_tray_glyph":false,"show_dock_icon":false,"transcription_overlay_enabled":false,"tray_start_assistive":true,"hold_indicator":false,"hold_badge_size":4294967295,"hold_badge_offset_x":-2147483648,"hold_badge_offset_y":2147483647,"overlay_position_mode":"custom","overlay_custom_x":12.25,"overlay_custom_y":-0.5,"beep_on_start":false,"sound_name":"Glass","sound_volume":0.3,"audio_input_device":"usb:ż","audio_retention":"24h","history_enabled":false,"quick_notes_enabled":true,"quick_notes_save_only":true,"use_local_stt":false,"local_model":"base.en","stt_file_endpoint":"https://stt.example.com/file","stt_file_api_key":"<redacted:present>","stt_live_endpoint":"wss://stt.example.com/live","stt_live_api_key":"<redacted:present>","stt_cloud_refine_endpoint":"https://refine.example.com","cloud_refine_selected":true,"stt_initial_prompt_enabled":true,"restore_clipboard":false,"restore_clipboard_delay_ms":18446744073709551615,"start_at_login":true,"agent_enter_sends":false,"agent_auto_send":true,"dump_audio_logs":false})json");
    // Only both ends are compared, since the compact text already pins the values. The start shows
    // two blanks of indent for each nesting level.
    auto pretty = full.to_json_text(true);
    EXPECT_TRUE(pretty.starts_with("{\n  \"mode_bindings\": [\n    {\n      \"mode\": \"formatting\",")) << pretty;
    EXPECT_TRUE(pretty.ends_with("\n  \"dump_audio_logs\": false\n}")) << pretty;

    // Read back, each field is what was written; the keys come back as their redacted form.
    auto expected = full;
    // The real keys are gone after writing, so this JSON cannot be used to store or restore them.
    expected.stt_file_api_key = expected.stt_live_api_key = "<redacted:present>";
    // Taken from the written text, where the "cmd+option+space" given above stands as
    // "option+cmd+space".
    expected.widget_shortcut = *WidgetShortcut::parse("option+cmd+space");
    EXPECT_EQ(Config::from_json_text(full.to_json_text(false)), expected);
    auto read_defaults = Config::from_json_text(defaults.to_json_text(false));
    EXPECT_EQ(read_defaults, defaults);
}

// The debug and digest texts of the defaults and of a record with every field set.
TEST(Config, DebugAndDigestTextsAreFixed)
{
    // The defaults and the full record each contribute a debug and a digest text, joined by line
    // breaks into one golden file. Renaming or reordering a field, or changing a default,
    // therefore means updating that file.
    auto full = every_field_set();
    auto texts = Config().debug_text() + "\n" + Config().digest_text() + "\n" + full.debug_text() + "\n" + full.digest_text() + "\n";
    EXPECT_EQ(texts, palavo::testing::read_file(golden("config_debug.txt")));
}

// Each kind of field's refusal, word for word (empty: the text is read).
TEST(ConfigJson, RefusalsNameTheFieldAndTheRule)
{
    // Both members are views of string literals, so the table owns no text.
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // A refusal starts with the path of the field, down to "mode_bindings[0].mode" for a nested
    // one, and faults of the whole text mostly use "<root>". A number of the right kind but out of
    // range is an invalid value: 4294967296 is one more than u32 holds, 2147483648 one more than
    // i32. 18446744073709551616 is one more than u64 holds, so it is read as floating point and
    // refused as an invalid type. The count of 58 in the array case is the number of Config fields
    // and changes with them.
    Case const cases[] = {
        { R"({"hold_exclusive":1})", "hold_exclusive: invalid type: integer `1`, expected a boolean" },
        { R"({"hold_start_delay_ms":-1})", "hold_start_delay_ms: invalid value: integer `-1`, expected u64" },
        { R"({"hold_start_delay_ms":1.5})", "hold_start_delay_ms: invalid type: floating point `1.5`, expected u64" },
        { R"({"hold_badge_size":4294967296})", "hold_badge_size: invalid value: integer `4294967296`, expected u32" },
        { R"({"ledger_sensitivity":"x"})", R"(ledger_sensitivity: invalid type: string "x", expected i32)" },
        { R"({"ai_max_tokens":2147483648})", "ai_max_tokens: invalid value: integer `2147483648`, expected i32" },
        { R"({"toggle_silence_sec":"x"})", R"(toggle_silence_sec: invalid type: string "x", expected f32)" },
        { R"({"toggle_silence_sec":1e300})", "toggle_silence_sec: invalid value: floating point `1e+300` out of range for f32" },
        { R"({"overlay_custom_x":"x"})", R"(overlay_custom_x: invalid type: string "x", expected f64)" },
        { R"({"sound_name":7})", "sound_name: invalid type: integer `7`, expected a string" },
        { R"({"audio_input_device":false})", "audio_input_device: invalid type: boolean `false`, expected a string" },
        { R"({"stt_file_api_key":[]})", "stt_file_api_key: invalid type: sequence, expected a string" },
        { R"({"hold_arm_modifier":"alt"})", "hold_arm_modifier: unknown variant `alt`, expected one of `shift`, `cmd`" },
        { R"({"hold_arm_modifier":3})", "hold_arm_modifier: invalid type: integer `3`, expected variant identifier" },
        { R"({"deferred_insert_shortcut":"x"})", "deferred_insert_shortcut: unknown variant `x`, expected one of `disabled`, `command_option_v`, `command_shift_v`, `command_control_v`" },
        { R"({"channel_modifier":"cmd"})", "channel_modifier: unknown variant `cmd`, expected one of `ctrl`, `fn`, `off`" },
        { R"({"paste_mode":"Safe"})", "paste_mode: unknown variant `Safe`, expected one of `safe`, `comfort`, `off`" },
        { R"({"transcript_send_mode":"x"})", "transcript_send_mode: unknown variant `x`, expected one of `end_of_utterance`, `streaming`" },
        { R"({"overlay_position_mode":"x"})", "overlay_position_mode: unknown variant `x`, expected one of `snapped_top_right`, `custom`" },
        { R"({"audio_retention":"1y"})", "audio_retention: unknown variant `1y`, expected one of `30_days`, `7_days`, `24h`, `off`, `forever`" },
        { R"({"whisper_language":"pl"})", "whisper_language: unknown variant `pl`, expected one of `auto`, `polish`, `english`" },
        { R"({"whisper_language":null})", "whisper_language: invalid type: null, expected variant identifier" },
        { R"({"widget_shortcut":"ctrl+"})", R"(widget_shortcut: Unknown widget shortcut token: "")" },
        { R"({"widget_shortcut":5})", "widget_shortcut: invalid type: integer `5`, expected a string" },
        { R"({"mode_bindings":{}})", "mode_bindings: invalid type: map, expected a sequence" },
        { R"({"mode_bindings":[{"mode":"x","binding":"hold_fn"}]})", "mode_bindings[0].mode: unknown variant `x`, expected one of `dictation`, `formatting`, `assistive`" },
        { R"({"hold_exclusive":true,"hold_exclusive":false})", "<root>: duplicate field `hold_exclusive`" },
        { "[true]", "invalid length 1, expected struct Config with 58 elements" },
        { R"("x")", R"(<root>: invalid type: string "x", expected struct Config)" },
        { R"({"hold_exclusive":null})", "" },
        { R"({"dump_audio_logs":"yes"})", R"(dump_audio_logs: invalid type: string "yes", expected a boolean)" },
        { R"({"sound_name":null})", "" },
        { R"({"overlay_custom_x":null,"audio_input_device":null})", "" },
        { R"({"hold_arm_modifier":null})", "hold_arm_modifier: invalid type: null, expected variant identifier" },
        { R"({"widget_shortcut":null})", "" },
        { R"({"mode_bindings":null})", "" },
        { R"({"nope":1})", "" },
        { R"({"restore_clipboard_delay_ms":18446744073709551616})", "restore_clipboard_delay_ms: invalid type: floating point `1.8446744073709552e+19`, expected u64" },
    };
    for (auto const& c : cases) {
        // Unknown names are ignored and absent fields are accepted, as {"nope":1} shows. Null is
        // accepted for fields such as hold_exclusive, sound_name and mode_bindings, but refused
        // for the enum fields tried here, hold_arm_modifier and whisper_language.
        auto read = Config::from_json_text(c.text);
        if (c.error.empty()) {
            // gtest evaluates the streamed message only when the check fails, so error() is not
            // called on a successful read.
            EXPECT_TRUE(read) << c.text << ": " << read.error().to_string();
            continue;
        }
        // ASSERT, not EXPECT, because the lines below need an error to look at.
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error().to_string(), c.error) << c.text;
        // Even a well-formed JSON text with one bad value counts as corrupt.
        EXPECT_EQ(read.error().kind(), palavo::ErrorKind::corrupt) << c.text;
    }
}

namespace {

// Each field's text in the digest form (every field under its own name, in
// field order, keys redacted), by name.
std::vector<std::pair<std::string_view, std::string>> digest_fields(Config const& config)
{
    // The names come from the same field visitor the code under test provides, so a new field is
    // covered here without editing this helper.
    std::vector<std::string_view> names;
    each_config_field(config, [&](std::string_view name, auto const&, ConfigFieldKind) { names.push_back(name); });
    auto text = config.digest_text();
    std::vector<std::pair<std::string_view, std::string>> fields;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The added 2 skips the colon and the blank, so start is the first character of the value.
        // This relies on each name being present in the digest.
        auto start = text.find(std::string(names[i]) + ": ") + names[i].size() + 2;
        // A value ends where the next field's name begins, not at the next comma, because values
        // such as the bindings contain commas themselves. The last value stops two characters
        // before the end, which leaves out the closing of the record.
        auto end = i + 1 < names.size() ? text.find(", " + std::string(names[i + 1]) + ": ", start) : text.size() - 2;
        fields.emplace_back(names[i], text.substr(start, end - start));
    }
    return fields;
}

// The fields in which `config` differs from `base`, as "name=text" in field order.
std::string changed_fields(Config const& base, Config const& config)
{
    // Comparing texts lets fields of different types share one loop. It also means that replacing
    // one key by another goes unseen, since both are shown in the same redacted form.
    auto before = digest_fields(base);
    auto after = digest_fields(config);
    std::string out;
    // Both lists follow the same field order, so index i names the same field in each.
    for (std::size_t i = 0; i < after.size(); ++i) {
        if (before[i].second != after[i].second)
            out += (out.empty() ? "" : " ") + std::string(after[i].first) + "=" + after[i].second;
    }
    // Empty when nothing differs, which the variable table below uses to say that a value had no
    // effect.
    return out;
}

// The settings goldens' record, with the overlaid fields it leaves at the
// runtime defaults moved off them.
UserSettings every_overlaid_setting()
{
    auto s = full_settings();
    // These settings are moved because a value equal to the runtime default would not appear in
    // changed_fields, and a lost setting would go unnoticed.
    s.hold_exclusive = true;
    s.middle_mouse_agent_gesture = true;
    s.transcription_overlay_enabled = false;
    s.restore_clipboard = false;
    s.use_local_stt = false;
    s.transcript_send_mode = "streaming";
    return s;
}

} // namespace

// Every settings field reaches its own field, and each variable, when present,
// keeps exactly its own setting out.
TEST(Config, EverySettingReachesItsFieldUnlessItsVariableIsSet)
{
    // The same settings serve both halves of the test: first with no variables, then with one
    // variable at a time.
    auto settings = every_overlaid_setting();
    FakeEnv none;
    Config laid;
    // Without sanitising, so the badge size of 16 is expected as stored; load would turn it into
    // 12.
    laid.apply_settings(settings, none.lookup());
    // A field not named in this text must have kept its default. The comparison therefore also
    // catches a setting that lands in the wrong field.
    EXPECT_EQ(changed_fields(Config {}, laid),
        "mode_bindings=[ModeBinding { mode: Dictation, binding: HoldCtrl }, ModeBinding { mode: Formatting, "
        "binding: DoubleLeftOption }, ModeBinding { mode: Assistive, binding: DoubleRightOption }] "
        "hold_exclusive=true hold_arm_modifier=cmd hold_start_delay_ms=500 double_tap_interval_ms=250 "
        "toggle_silence_sec=4.5 whisper_context_window_sec=6.5 whisper_adaptive_buffer=true "
        "format_on_device=true light_plus_sentence_pause_sec=0.9 ledger_sensitivity=-40 "
        "deferred_insert_shortcut=command_shift_v channel_modifier=fn widget_shortcut=ctrl+option+k "
        "fn_tap_toggles_dictation=true middle_mouse_acts_as_fn=true middle_mouse_agent_gesture=true "
        "whisper_language=polish paste_mode=Comfort transcript_send_mode=streaming "
        "transcript_tagging_enabled=true transcript_tag_template=\"<t>{text}</t>\" show_dock_icon=false "
        "transcription_overlay_enabled=false tray_start_assistive=true hold_indicator=false "
        "hold_badge_size=16 beep_on_start=false sound_name=\"Pop\" sound_volume=0.3 "
        "audio_input_device=Some(\"Mic\") audio_retention=Hours24 history_enabled=false "
        "quick_notes_enabled=true quick_notes_save_only=true use_local_stt=false local_model=\"whisper-base\" "
        "stt_file_endpoint=Some(\"https://f.example/v1/audio/transcriptions\") "
        "stt_live_endpoint=Some(\"wss://l.example/live\") "
        "stt_cloud_refine_endpoint=\"https://r.example/v1/audio/transcriptions\" "
        "stt_initial_prompt_enabled=true restore_clipboard=false restore_clipboard_delay_ms=900 "
        "start_at_login=true agent_enter_sends=false agent_auto_send=true");

    // kept_out is the text of the one field that changes: its runtime default, since the setting
    // did not get in.
    struct Case {
        std::string_view variable;
        std::string_view kept_out;
    };
    // One row for each variable that can hide a setting. The bindings, the audio retention and the
    // refine endpoint are also laid from the settings but have no row here. A new setting with a
    // variable needs a row, or nothing here shows that its variable hides it.
    Case const cases[] = {
        { "HOLD_EXCLUSIVE", "hold_exclusive=false" },
        { "HOLD_ARM_MODIFIER", "hold_arm_modifier=shift" },
        { "HOLD_START_DELAY_MS", "hold_start_delay_ms=800" },
        { "DOUBLE_TAP_INTERVAL_MS", "double_tap_interval_ms=200" },
        { "TOGGLE_SILENCE_SEC", "toggle_silence_sec=5.0" },
        { "WHISPER_CONTEXT_WINDOW_SEC", "whisper_context_window_sec=8.0" },
        { "WHISPER_ADAPTIVE_BUFFER", "whisper_adaptive_buffer=false" },
        { "PALAVO_FORMAT_ON_DEVICE", "format_on_device=false" },
        { "LIGHT_PLUS_SENTENCE_PAUSE_SEC", "light_plus_sentence_pause_sec=0.7" },
        { "PALAVO_LEDGER_SENSITIVITY", "ledger_sensitivity=0" },
        { "PALAVO_DEFERRED_INSERT_SHORTCUT", "deferred_insert_shortcut=disabled" },
        { "AGENT_CHANNEL_MODIFIER", "channel_modifier=ctrl" },
        { "WIDGET_SHORTCUT", "widget_shortcut=ctrl+shift+b" },
        { "FN_TAP_TOGGLES_DICTATION", "fn_tap_toggles_dictation=false" },
        { "MIDDLE_MOUSE_ACTS_AS_FN", "middle_mouse_acts_as_fn=false" },
        { "MIDDLE_MOUSE_AGENT_GESTURE", "middle_mouse_agent_gesture=false" },
        { "WHISPER_LANGUAGE", "whisper_language=auto" },
        { "PASTE_MODE", "paste_mode=Safe" },
        { "TRANSCRIPT_SEND_MODE", "transcript_send_mode=end_of_utterance" },
        { "PALAVO_TRANSCRIPT_TAGGING", "transcript_tagging_enabled=false" },
        { "PALAVO_TRANSCRIPT_TAG_TEMPLATE", "transcript_tag_template=\"<palavo mode=\\\"{mode}\\\" lang=\\\"{lang}\\\">\\n{text}\\n</palavo>\"" },
        { "SHOW_DOCK_ICON", "show_dock_icon=true" },
        { "TRANSCRIPTION_OVERLAY_ENABLED", "transcription_overlay_enabled=true" },
        { "TRAY_START_ASSISTIVE", "tray_start_assistive=false" },
        { "HOLD_INDICATOR", "hold_indicator=true" },
        { "HOLD_BADGE_SIZE", "hold_badge_size=12" },
        { "BEEP_ON_START", "beep_on_start=true" },
        { "SOUND_NAME", "sound_name=\"Tink\"" },
        { "SOUND_VOLUME", "sound_volume=1.0" },
        { "AUDIO_INPUT_DEVICE", "audio_input_device=None" },
        { "HISTORY_ENABLED", "history_enabled=true" },
        { "QUICK_NOTES_ENABLED", "quick_notes_enabled=false" },
        { "QUICK_NOTES_SAVE_ONLY", "quick_notes_save_only=false" },
        { "USE_LOCAL_STT", "use_local_stt=true" },
        { "LOCAL_MODEL", "local_model=\"whisper-large-v3-turbo\"" },
        { "STT_FILE_ENDPOINT", "stt_file_endpoint=None" },
        { "STT_LIVE_ENDPOINT", "stt_live_endpoint=None" },
        { "PALAVO_STT_INITIAL_PROMPT_ENABLED", "stt_initial_prompt_enabled=false" },
        { "RESTORE_CLIPBOARD", "restore_clipboard=true" },
        { "RESTORE_CLIPBOARD_DELAY_MS", "restore_clipboard_delay_ms=1000" },
        { "START_AT_LOGIN", "start_at_login=false" },
        { "AGENT_ENTER_SENDS", "agent_enter_sends=true" },
        { "AGENT_AUTO_SEND", "agent_auto_send=false" },
    };
    for (auto const& c : cases) {
        FakeEnv env;
        // "x" is not a valid number or mode, which does not matter: apply_settings looks at
        // whether the variable is present, and apply_env is not called.
        env.values[std::string(c.variable)] = "x";
        Config hidden;
        hidden.apply_settings(settings, env.lookup());
        // Compared with the fully laid config, not with the defaults, so exactly one field may
        // differ. With HOLD_BADGE_SIZE present the size goes from 16 back to 12, and the text is
        // "hold_badge_size=12".
        EXPECT_EQ(changed_fields(laid, hidden), c.kept_out) << c.variable;
    }
}

// Each variable reaches its own field by its own reading rule.
TEST(Config, EveryVariableReachesItsFieldByItsRule)
{
    // The values of a row are tried one by one, and their results stand in the same order in
    // changed.
    struct Case {
        std::string_view variable;
        std::vector<std::string_view> values;
        std::string_view changed; // per value, joined by " | "
    };
    // An empty part means the field kept its default, either because the value was refused or
    // because it equals the default. For fields that start false, "yes" switches on, while
    // "enabled" does so only for transcript tagging and the initial prompt. For fields that start
    // true, "enabled" switches some off, such as SHOW_DOCK_ICON, but leaves others on, such as
    // HISTORY_ENABLED. Unsigned numbers refuse -3 and 2.5, signed ones take -3, and floats take
    // both. An empty text is kept for SOUND_NAME, but a blank AUDIO_INPUT_DEVICE means no device.
    Case const cases[] = {
        { "HOLD_EXCLUSIVE", { "yes", "enabled", "false" }, "hold_exclusive=true |  | " },
        { "HOLD_ARM_MODIFIER", { "command", "x" }, "hold_arm_modifier=cmd | " },
        { "AGENT_CHANNEL_MODIFIER", { "fn", "x" }, "channel_modifier=fn | " },
        { "WIDGET_SHORTCUT", { "cmd+k", "x" }, "widget_shortcut=cmd+k | " },
        { "FN_TAP_TOGGLES_DICTATION", { "yes", "enabled", "false" }, "fn_tap_toggles_dictation=true |  | " },
        { "MIDDLE_MOUSE_ACTS_AS_FN", { "yes", "enabled", "false" }, "middle_mouse_acts_as_fn=true |  | " },
        { "MIDDLE_MOUSE_AGENT_GESTURE", { "yes", "enabled", "false" }, "middle_mouse_agent_gesture=true |  | " },
        { "HOLD_START_DELAY_MS", { "7", "-3", "2.5", "x" }, "hold_start_delay_ms=7 |  |  | " },
        { "DOUBLE_TAP_INTERVAL_MS", { "7", "-3", "2.5", "x" }, "double_tap_interval_ms=7 |  |  | " },
        { "TOGGLE_SILENCE_SEC", { "7", "-3", "2.5", "x" }, "toggle_silence_sec=7.0 | toggle_silence_sec=-3.0 | toggle_silence_sec=2.5 | " },
        { "WHISPER_ADAPTIVE_BUFFER", { "yes", "enabled", "false" }, "whisper_adaptive_buffer=true |  | " },
        { "WHISPER_CONTEXT_WINDOW_SEC", { "7", "-3", "2.5", "x" }, "whisper_context_window_sec=7.0 | whisper_context_window_sec=-3.0 | whisper_context_window_sec=2.5 | " },
        { "LIGHT_PLUS_SENTENCE_PAUSE_SEC", { "7", "-3", "2.5", "x" }, "light_plus_sentence_pause_sec=7.0 | light_plus_sentence_pause_sec=-3.0 | light_plus_sentence_pause_sec=2.5 | " },
        { "PALAVO_LEDGER_SENSITIVITY", { "7", "-3", "2.5", "x" }, "ledger_sensitivity=7 | ledger_sensitivity=-3 |  | " },
        { "PALAVO_DEFERRED_INSERT_SHORTCUT", { "cmd_shift_v", "x" }, "deferred_insert_shortcut=command_shift_v | " },
        { "WHISPER_LANGUAGE", { "pl", "x" }, "whisper_language=polish | " },
        { "PALAVO_FORMAT_ON_DEVICE", { "yes", "enabled", "false" }, "format_on_device=true |  | " },
        { "PASTE_MODE", { "off", "x" }, "paste_mode=Off | " },
        { "TRANSCRIPT_SEND_MODE", { "stream", "x" }, "transcript_send_mode=streaming | " },
        { "PALAVO_TRANSCRIPT_TAGGING", { "yes", "enabled", "false" }, "transcript_tagging_enabled=true | transcript_tagging_enabled=true | " },
        { "PALAVO_TRANSCRIPT_TAG_TEMPLATE", { "t", "" }, "transcript_tag_template=\"t\" | transcript_tag_template=\"\"" },
        { "AI_MAX_TOKENS", { "7", "-3", "2.5", "x" }, "ai_max_tokens=7 | ai_max_tokens=-3 |  | " },
        { "AI_ASSISTIVE_MAX_TOKENS", { "7", "-3", "2.5", "x" }, "ai_assistive_max_tokens=7 | ai_assistive_max_tokens=-3 |  | " },
        { "SHOW_TRAY_GLYPH", { "yes", "enabled", "false" }, " |  | show_tray_glyph=false" },
        { "SHOW_DOCK_ICON", { "yes", "enabled", "false" }, " | show_dock_icon=false | show_dock_icon=false" },
        { "TRANSCRIPTION_OVERLAY_ENABLED", { "yes", "enabled", "false" }, " | transcription_overlay_enabled=false | transcription_overlay_enabled=false" },
        { "TRAY_START_ASSISTIVE", { "yes", "enabled", "false" }, "tray_start_assistive=true |  | " },
        { "HOLD_INDICATOR", { "yes", "enabled", "false" }, " | hold_indicator=false | hold_indicator=false" },
        { "HOLD_BADGE_SIZE", { "7", "-3", "2.5", "x" }, "hold_badge_size=7 |  |  | " },
        { "HOLD_BADGE_OFFSET_X", { "7", "-3", "2.5", "x" }, "hold_badge_offset_x=7 | hold_badge_offset_x=-3 |  | " },
        { "HOLD_BADGE_OFFSET_Y", { "7", "-3", "2.5", "x" }, "hold_badge_offset_y=7 | hold_badge_offset_y=-3 |  | " },
        { "OVERLAY_POSITION_MODE", { "manual", "x" }, "overlay_position_mode=custom | " },
        { "OVERLAY_CUSTOM_X", { "7", "-3", "2.5", "x" }, "overlay_custom_x=Some(7.0) | overlay_custom_x=Some(-3.0) | overlay_custom_x=Some(2.5) | " },
        { "OVERLAY_CUSTOM_Y", { "7", "-3", "2.5", "x" }, "overlay_custom_y=Some(7.0) | overlay_custom_y=Some(-3.0) | overlay_custom_y=Some(2.5) | " },
        { "BEEP_ON_START", { "yes", "enabled", "false" }, " | beep_on_start=false | beep_on_start=false" },
        { "AGENT_ENTER_SENDS", { "yes", "enabled", "false" }, " | agent_enter_sends=false | agent_enter_sends=false" },
        { "AGENT_AUTO_SEND", { "yes", "enabled", "false" }, "agent_auto_send=true |  | " },
        { "SOUND_NAME", { "t", "" }, "sound_name=\"t\" | sound_name=\"\"" },
        { "SOUND_VOLUME", { "7", "-3", "2.5", "x" }, "sound_volume=7.0 | sound_volume=-3.0 | sound_volume=2.5 | " },
        { "AUDIO_INPUT_DEVICE", { "mic", " " }, "audio_input_device=Some(\"mic\") | " },
        { "HISTORY_ENABLED", { "yes", "enabled", "false" }, " |  | history_enabled=false" },
        { "QUICK_NOTES_ENABLED", { "yes", "enabled", "false" }, "quick_notes_enabled=true |  | " },
        { "QUICK_NOTES_SAVE_ONLY", { "yes", "enabled", "false" }, "quick_notes_save_only=true |  | " },
        { "STT_FILE_ENDPOINT", { "https://a.example", "" }, "stt_file_endpoint=Some(\"https://a.example\") | stt_file_endpoint=Some(\"\")" },
        { "STT_LIVE_ENDPOINT", { "wss://a.example", "" }, "stt_live_endpoint=Some(\"wss://a.example\") | stt_live_endpoint=Some(\"\")" },
        { "STT_FILE_API_KEY", { "k" }, "stt_file_api_key=Some(<redacted:present>)" },
        { "STT_LIVE_API_KEY", { "k" }, "stt_live_api_key=Some(<redacted:present>)" },
        { "PALAVO_STT_INITIAL_PROMPT_ENABLED", { "yes", "enabled", "false" }, "stt_initial_prompt_enabled=true | stt_initial_prompt_enabled=true | " },
        { "USE_LOCAL_STT", { "yes", "enabled", "false" }, " | use_local_stt=false | use_local_stt=false" },
        { "LOCAL_MODEL", { "t", "" }, "local_model=\"t\" | local_model=\"\"" },
        { "RESTORE_CLIPBOARD", { "yes", "enabled", "false" }, " |  | restore_clipboard=false" },
        { "RESTORE_CLIPBOARD_DELAY_MS", { "7", "-3", "2.5", "x" }, "restore_clipboard_delay_ms=7 |  |  | " },
        { "START_AT_LOGIN", { "yes", "enabled", "false" }, "start_at_login=true |  | " },
        { "DUMP_AUDIO_LOGS", { "yes", "enabled", "false" }, " | dump_audio_logs=false | dump_audio_logs=false" },
    };
    for (auto const& c : cases) {
        std::string changed;
        for (std::size_t i = 0; i < c.values.size(); ++i) {
            // A new environment and a new Config for each value, so an accepted value cannot hide
            // that the next one was refused.
            FakeEnv env;
            env.values[std::string(c.variable)] = std::string(c.values[i]);
            Config config;
            // Only apply_env runs, so values appear as parsed: a double-tap interval of 7 stays 7
            // here, while load would raise it to 100.
            config.apply_env(env.lookup());
            // The separator is added even when a value changed nothing, so position tells which
            // value had which effect. HOLD_EXCLUSIVE gives "hold_exclusive=true |  | ": a change
            // for "yes", none for "enabled" or "false".
            changed += (i == 0 ? "" : " | ") + changed_fields(Config {}, config);
        }
        EXPECT_EQ(changed, c.changed) << c.variable;
    }
}
