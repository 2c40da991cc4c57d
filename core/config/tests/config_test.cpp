#include <palavo/config/runtime/config.h>
#include <palavo/config/settings/user_settings.h>

#include <gtest/gtest.h>

#include <cmath>
#include <map>

using namespace palavo::config;

namespace {

// A runtime lookup over a fixed map.
struct FakeEnv {
    std::map<std::string, std::string, std::less<>> values;
    EnvLookup lookup() const
    {
        return [this](std::string_view name) -> std::optional<std::string> {
            auto it = values.find(name);
            return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
    }
};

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
    EXPECT_EQ(config.sound_name, default_sound_name());
    EXPECT_EQ(config.local_model, default_local_model());
    EXPECT_EQ(config.transcript_tag_template, default_transcript_tag_template());
    EXPECT_EQ(config.widget_shortcut.wire_id(), "ctrl+shift+b");
    EXPECT_EQ(config.audio_retention, AudioRetention::Forever);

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
    settings.hold_arm_modifier = "not-a-modifier";
    settings.widget_shortcut = "ctrl+option+space";
    settings.audio_retention = AudioRetention::Days7;
    settings.asr_mode = "cloud";
    settings.cloud_consent = "granted";
    settings.stt_cloud_refine_endpoint = "  ";
    settings.hold_badge_size = 1ull << 40;
    settings.mode_bindings = std::vector<ModeBinding> { { WorkMode::Dictation, ShortcutBinding::HoldCtrl } };

    FakeEnv env;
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
    EXPECT_EQ(load(settings, env).hold_start_delay_ms, 800u);
}

TEST(Config, EnvironmentValues)
{
    struct Case {
        char const* name;
        char const* value;
        std::function<bool(Config const&)> check;
    };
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
        FakeEnv env;
        env.values[c.name] = c.value;
        EXPECT_TRUE(c.check(load(UserSettings {}, env))) << c.name << "=" << c.value;
    }
}

TEST(Config, BlankDeviceVariableClearsTheSettingsDevice)
{
    UserSettings settings;
    settings.audio_input_device = "Studio Mic";
    EXPECT_EQ(load(settings, FakeEnv {}).audio_input_device, "Studio Mic");
    FakeEnv env;
    env.values["AUDIO_INPUT_DEVICE"] = "  ";
    EXPECT_EQ(load(settings, env).audio_input_device, std::nullopt);
}

TEST(Config, SettingsValuesAreSanitisedToo)
{
    UserSettings settings;
    settings.light_plus_sentence_pause_sec = std::nanf("");
    settings.double_tap_interval_ms = 5;
    settings.sound_volume = 3.0f;
    settings.ledger_sensitivity = 400;
    auto config = load(settings, FakeEnv {});
    EXPECT_EQ(config.light_plus_sentence_pause_sec, 0.7f);
    EXPECT_EQ(config.double_tap_interval_ms, 100u);
    EXPECT_EQ(config.sound_volume, 1.0f);
    EXPECT_EQ(config.ledger_sensitivity, 100);
}

TEST(Config, ChannelModifierOneKeyOneRole)
{
    auto keys = [](bool fn, bool ctrl) {
        RecordingKeys k;
        k.fn_key = fn;
        k.ctrl_key = ctrl;
        return k;
    };
    EXPECT_EQ(resolve_channel_modifier(ChannelModifier::Ctrl, keys(false, false)), ChannelModifier::Ctrl);
    EXPECT_EQ(resolve_channel_modifier(ChannelModifier::Ctrl, keys(false, true)), ChannelModifier::Fn);
    EXPECT_EQ(resolve_channel_modifier(ChannelModifier::Ctrl, keys(true, true)), ChannelModifier::Off);
    EXPECT_EQ(resolve_channel_modifier(ChannelModifier::Fn, keys(true, false)), ChannelModifier::Ctrl);
    EXPECT_EQ(resolve_channel_modifier(ChannelModifier::Fn, keys(true, true)), ChannelModifier::Off);
    EXPECT_EQ(resolve_channel_modifier(ChannelModifier::Fn, keys(false, true)), ChannelModifier::Fn);
    EXPECT_EQ(resolve_channel_modifier(ChannelModifier::Off, keys(false, false)), ChannelModifier::Off);

    // Bindings with a Ctrl hold for dictation and the channel modifier "ctrl".
    UserSettings settings;
    settings.mode_bindings = std::vector<ModeBinding> { { WorkMode::Dictation, ShortcutBinding::HoldCtrl } };
    FakeEnv env;
    env.values["AGENT_CHANNEL_MODIFIER"] = "ctrl";
    auto config = load(settings, env);
    config.resolve_channel_modifier(RecordingKeys::from_bindings(mode_binding_for(settings, WorkMode::Dictation),
        mode_binding_for(settings, WorkMode::Formatting), mode_binding_for(settings, WorkMode::Assistive), false));
    EXPECT_EQ(config.channel_modifier, ChannelModifier::Fn);
}

TEST(Config, SecretFreeForms)
{
    Config config;
    config.stt_live_endpoint = "wss://stt.example.com/live";
    config.stt_live_api_key = "sk-live-SECRET";
    auto debug = config.debug_text();
    EXPECT_EQ(debug.find("SECRET"), std::string::npos);
    EXPECT_NE(debug.find("stt_file_api_key_present: false"), std::string::npos);
    EXPECT_NE(debug.find("stt_live_api_key_present: true"), std::string::npos);
    EXPECT_LT(debug.find("stt_live_endpoint:"), debug.find("stt_file_api_key_present"));

    auto digest = config.digest_text();
    EXPECT_EQ(digest.find("SECRET"), std::string::npos);
    EXPECT_NE(digest.find("stt_live_api_key: Some(<redacted:present>)"), std::string::npos);
    EXPECT_NE(digest.find("stt_file_api_key: None"), std::string::npos);

    auto json = config.to_json_text(true);
    EXPECT_EQ(json.find("SECRET"), std::string::npos);
    EXPECT_NE(json.find("\"stt_live_api_key\": \"<redacted:present>\""), std::string::npos);
    EXPECT_NE(json.find("\"stt_file_api_key\": null"), std::string::npos);
    EXPECT_LT(json.find("\"mode_bindings\""), json.find("\"dump_audio_logs\""));
}
