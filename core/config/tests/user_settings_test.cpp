/*
 * Checks the flat JSON form of UserSettings in both directions, then the helpers that turn raw
 * settings into usable values. Writing emits only fields that are set, in a fixed order, and
 * reading must give back an equal object; where that cannot hold, as with non-finite numbers, the
 * loss itself is pinned. Refusals are compared by full message, so the path to the bad value is
 * part of the contract. The remaining tests cover the debug text, the formatting policy, defaults
 * and normalising, mode bindings and the provider registry.
 */
#include <palavo/config/settings/user_settings.h>
#include <palavo/testing/enum_names.h>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

using namespace palavo::config;

TEST(UserSettingsFlat, DefaultIsEmptyObjectBothWays)
{
    EXPECT_EQ(UserSettings {}.to_flat_json_text(), "{}");
    EXPECT_EQ(UserSettings::from_flat_json_text("{}"), UserSettings {});
}

TEST(UserSettingsFlat, WritesOnlySetFieldsInDeclarationOrder)
{
    UserSettings only_paste;
    only_paste.paste_mode = PasteMode::Comfort;
    EXPECT_EQ(only_paste.to_flat_json_text(), R"({"paste_mode":"comfort"})");

    UserSettings settings;
    // This field is set first but written last, which shows that output order does not follow
    // assignment. The blob is also normalised: its keys come out sorted, a before b, and its
    // spaces are gone.
    settings.agent_capabilities = *JsonBlob::from_text(R"({"b": 1, "a": [true]})");
    settings.whisper_language = "pl";
    // Floats are written in their short decimal form: 0.7f gives 0.7 and not the longer digits of
    // its widened double value, and 1.0f keeps its ".0".
    settings.light_plus_sentence_pause_sec = 0.7f;
    settings.sound_volume = 1.0f;
    settings.typing_cps = 90.1f;
    settings.chat_zoom = 1.1;
    settings.ledger_sensitivity = -100;
    settings.mode_bindings = std::vector<ModeBinding> { { WorkMode::Assistive, ShortcutBinding::Disabled } };
    settings.llm_custom_providers.push_back({ "p", "P", palavo::llm::WireFamily::AnthropicMessages, "https://p.example/v1/messages" });
    settings.pending_key_moves.push_back({ "LLM_API_KEY", "LLM_OPENAI_API_KEY" });
    settings.audio_retention = AudioRetention::Days7;
    EXPECT_EQ(settings.to_flat_json_text(),
        R"({"whisper_language":"pl","mode_bindings":[{"mode":"assistive","binding":"disabled"}],)"
        R"("light_plus_sentence_pause_sec":0.7,"ledger_sensitivity":-100,"sound_volume":1.0,)"
        R"("llm_custom_providers":[{"id":"p","name":"P","wire":"messages","endpoint":"https://p.example/v1/messages"}],)"
        R"("pending_key_moves":[{"from":"LLM_API_KEY","to":"LLM_OPENAI_API_KEY"}],"chat_zoom":1.1,)"
        R"("audio_retention":"7_days","typing_cps":90.1,"agent_capabilities":{"a":[true],"b":1}})");

    auto back = UserSettings::from_flat_json_text(settings.to_flat_json_text());
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, settings);
    // Exact comparison is intended: the short text 0.7 must read back as the very same float.
    EXPECT_EQ(*back->light_plus_sentence_pause_sec, 0.7f);
}

TEST(UserSettingsFlat, NonFiniteFloatsBecomeNullAndReadBackUnset)
{
    UserSettings settings;
    // JSON has no NaN or infinity, so these are written as null, and null reads as unset. The
    // round trip therefore ends in default settings instead of an error.
    settings.sound_volume = std::numeric_limits<float>::quiet_NaN();
    settings.typing_cps = std::numeric_limits<float>::infinity();
    settings.chat_zoom = -std::numeric_limits<double>::infinity();
    auto text = settings.to_flat_json_text();
    EXPECT_EQ(text, R"({"sound_volume":null,"chat_zoom":null,"typing_cps":null})");
    EXPECT_EQ(UserSettings::from_flat_json_text(text), UserSettings {});
}

TEST(UserSettingsFlat, EmptyOptionalListStaysSetButEmpty)
{
    UserSettings settings;
    // A set but empty list is a value of its own and is written as []. Plain lists such as
    // llm_custom_providers have no unset state and are left out when empty, which is why default
    // settings give "{}".
    settings.agent_workspace_roots = std::vector<std::string> {};
    EXPECT_EQ(settings.to_flat_json_text(), R"({"agent_workspace_roots":[]})");
    auto back = UserSettings::from_flat_json_text(settings.to_flat_json_text());
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->agent_workspace_roots.has_value());
    EXPECT_NE(*back, UserSettings {});
}

TEST(UserSettingsFlat, ReaderRules)
{
    // Unknown names are skipped even when repeated, whereas a repeated known field is refused
    // below. A null leaves the field unset.
    auto ignored = UserSettings::from_flat_json_text(R"({"no_such_field": 1, "no_such_field": 2, "hold_exclusive": null})");
    ASSERT_TRUE(ignored);
    EXPECT_EQ(*ignored, UserSettings {});

    // Each message starts with the path to the bad value, such as mode_bindings[0].binding.
    // Missing and duplicate fields are reported at the object that should hold them, so at the top
    // level a duplicate has no prefix at all.
    struct Case {
        char const* json;
        char const* message;
    };
    // The numeric rows sit just past the limits: 4294967296 is one above the largest u32 and
    // -2147483649 one below the smallest i32. An integer out of range is an "invalid value", while
    // 1.5 for an integer field is an "invalid type". The KeyMove rows show that a structure may
    // also be given as an array by position, where one element lacks `to` and three are too many.
    Case const refused[] = {
        { R"({"hold_start_delay_ms": 1, "hold_start_delay_ms": 2})", "duplicate field `hold_start_delay_ms`" },
        { R"({"mode_bindings": [{"mode": "dictation", "mode": "assistive", "binding": "disabled"}]})",
            "mode_bindings[0]: duplicate field `mode`" },
        { R"({"hold_exclusive": "yes"})", "hold_exclusive: invalid type: string \"yes\", expected a boolean" },
        { R"({"hold_start_delay_ms": -5})", "hold_start_delay_ms: invalid value: integer `-5`, expected u64" },
        { R"({"hold_start_delay_ms": 1.5})", "hold_start_delay_ms: invalid type: floating point `1.5`, expected u64" },
        { R"({"agent_send_hold_sec": 4294967296})", "agent_send_hold_sec: invalid value: integer `4294967296`, expected u32" },
        { R"({"ledger_sensitivity": -2147483649})", "ledger_sensitivity: invalid value: integer `-2147483649`, expected i32" },
        { R"({"paste_mode": "Comfort"})", "paste_mode: unknown variant `Comfort`, expected one of `safe`, `comfort`, `off`" },
        { R"({"mode_bindings": [{"mode": "dictation"}]})", "mode_bindings[0]: missing field `binding`" },
        { R"({"pending_env_key_imports": [{"env_path": "/x", "source": "A"}]})", "pending_env_key_imports[0]: missing field `target`" },
        { R"({"pending_env_key_imports": [{"env_path": "/x", "source": 2, "target": "t"}]})",
            "pending_env_key_imports[0].source: invalid type: integer `2`, expected a string" },
        { R"({"pending_key_moves": [{"from": 1, "to": "b"}]})", "pending_key_moves[0].from: invalid type: integer `1`, expected a string" },
        { R"({"pending_key_moves": [["a"]]})", "pending_key_moves[0]: missing field `to`" },
        { R"({"pending_key_moves": [["a", "b", "c"]]})", "pending_key_moves[0]: invalid length 3, expected struct KeyMove with 2 elements" },
        { R"({"pending_key_moves": [7]})", "pending_key_moves[0]: invalid type: integer `7`, expected struct KeyMove" },
        { R"({"mode_bindings": [{"mode": "dictation", "binding": 3}]})", "mode_bindings[0].binding: invalid type: integer `3`, expected a string" },
        { R"({"mode_bindings": [{"mode": "typing", "binding": "disabled"}]})",
            "mode_bindings[0].mode: unknown variant `typing`, expected one of `dictation`, `formatting`, `assistive`" },
        { R"({"agent_permissions": [1]})", "agent_permissions: invalid type: sequence, expected a map" },
        { R"([])", "<root>: invalid type: sequence, expected struct UserSettings" },
    };
    for (auto const& c : refused) {
        auto result = UserSettings::from_flat_json_text(c.json);
        ASSERT_FALSE(result) << c.json;
        EXPECT_EQ(result.error().message(), c.message) << c.json;
    }
    EXPECT_FALSE(UserSettings::from_flat_json_text("{"));
    // Hostile nesting is refused, not recursed into.
    auto deep = UserSettings::from_flat_json_text(R"({"agent_permissions": {"x": )" + std::string(200000, '[') + "}}");
    ASSERT_FALSE(deep);
    // The text is also malformed, as its brackets are never closed. Getting the depth message
    // shows that the limit stops the reader before it reaches that error.
    EXPECT_EQ(deep.error().message(), "JSON nesting exceeds 128 levels");
    // 100 arrays inside two objects make 102 levels, within the limit of 128.
    EXPECT_TRUE(UserSettings::from_flat_json_text(R"({"agent_permissions": {"x": )" + std::string(100, '[') + std::string(100, ']') + "}}"));

    // The binding is given by position, mode first and then binding, and the integer 7 is accepted
    // for a float field.
    auto mixed = UserSettings::from_flat_json_text(R"({"mode_bindings": [["formatting", "disabled"]], "typing_cps": 7})");
    ASSERT_TRUE(mixed) << mixed.error().message();
    EXPECT_EQ(*mixed->mode_bindings, (std::vector<ModeBinding> { { WorkMode::Formatting, ShortcutBinding::Disabled } }));
    EXPECT_EQ(mixed->typing_cps, 7.0f);
}

TEST(UserSettings, DebugTextListsEveryFieldInOrder)
{
    UserSettings settings;
    settings.hold_exclusive = true;
    settings.paste_mode = PasteMode::Off;
    // The quote and the line break must appear escaped in the debug text, which keeps it on one
    // line.
    settings.transcript_tag_template = "a\"b\n";
    settings.toggle_silence_sec = 5.0f;
    auto text = settings.debug_text();
    EXPECT_TRUE(text.starts_with("UserSettings { whisper_language: None, hold_exclusive: Some(true), hold_arm_modifier: None,")) << text;
    EXPECT_NE(text.find("toggle_silence_sec: Some(5.0),"), std::string::npos);
    EXPECT_NE(text.find("paste_mode: Some(Off),"), std::string::npos);
    EXPECT_NE(text.find(R"(transcript_tag_template: Some("a\"b\n"),)"), std::string::npos);
    EXPECT_NE(text.find("llm_custom_providers: [],"), std::string::npos);
    EXPECT_TRUE(text.ends_with("agent_permissions: None, agent_capabilities: None }")) << text;
    std::size_t fields = 0;
    // Counts one ": " per field. This works only because no value set here contains that pair; a
    // template such as "a: b" or a provider printed with its own fields could raise the count.
    for (std::size_t at = text.find(": "); at != std::string::npos; at = text.find(": ", at + 1))
        ++fields;
    // A field added to the structure has to appear both in the debug text and in this constant, or
    // the two counts part.
    EXPECT_EQ(fields, user_settings_field_count);
}

TEST(FormattingPolicy, ParseAndResolve)
{
    struct Case {
        char const* text;
        FormattingPolicy policy;
    };
    // Besides the four names there are older-style aliases: raw for Off, medium for Correction and
    // creative for Vez. Surrounding spaces are ignored.
    Case const accepted[] = {
        { "off", FormattingPolicy::Off },
        { "raw", FormattingPolicy::Off },
        { "correction", FormattingPolicy::Correction },
        { " medium", FormattingPolicy::Correction },
        { "smart", FormattingPolicy::Smart },
        { "max", FormattingPolicy::Vez },
        { " creative ", FormattingPolicy::Vez },
    };
    for (auto const& c : accepted)
        EXPECT_EQ(formatting_policy::parse(c.text), c.policy) << c.text;
    // Vez is spelled "max" in settings text and "Vez" only in debug output, so the debug name is
    // not valid input, as the refusal below confirms.
    palavo::testing::expect_names_both_ways<FormattingPolicy>(
        { { FormattingPolicy::Off, "off" }, { FormattingPolicy::Correction, "correction" }, { FormattingPolicy::Smart, "smart" },
            { FormattingPolicy::Vez, "max" } },
        [](FormattingPolicy policy) { return as_str(policy); }, [](std::string_view text) { return formatting_policy::parse(text); });
    palavo::testing::expect_names<FormattingPolicy>({ { FormattingPolicy::Off, "Off" }, { FormattingPolicy::Correction, "Correction" },
                                                        { FormattingPolicy::Smart, "Smart" }, { FormattingPolicy::Vez, "Vez" } },
        [](FormattingPolicy policy) { return debug_name(policy); });

    EXPECT_EQ(formatting_policy::parse("Vez").error().message(),
        "unknown FORMATTING_LEVEL \"Vez\"; expected off, correction, smart, or max");
    // Blank text is refused, not treated as unset, and the message quotes the trimmed text. In the
    // next case the inner quote is escaped as well.
    EXPECT_EQ(formatting_policy::parse("   ").error().message(), "unknown FORMATTING_LEVEL \"\"; expected off, correction, smart, or max");
    EXPECT_EQ(formatting_policy::parse(" a\"b ").error().message(),
        "unknown FORMATTING_LEVEL \"a\\\"b\"; expected off, correction, smart, or max");

    // With neither value given the policy is Correction. The first argument takes precedence over
    // the second, and an invalid first one is an error: "nope" does not fall through to "smart".
    EXPECT_EQ(formatting_policy::resolve(std::nullopt, std::nullopt), FormattingPolicy::Correction);
    EXPECT_EQ(formatting_policy::resolve(std::nullopt, "smart"), FormattingPolicy::Smart);
    EXPECT_FALSE(formatting_policy::resolve("nope", "smart"));
}

TEST(UserSettings, DefaultsAndNormalisers)
{
    struct Case {
        float in;
        float out;
    };
    // Values are rounded to the nearest half and kept within 0.5 to 10. For example 3.24 doubles
    // to 6.48, rounds to 6 and gives 3.0, while 3.25 doubles to 6.5, where the tie goes up to 7
    // and gives 3.5.
    Case const cases[] = { { 0.2f, 0.5f }, { 3.3f, 3.5f }, { 3.24f, 3.0f }, { 3.25f, 3.5f }, { 12.0f, 10.0f }, { 8.0f, 8.0f } };
    for (auto const& c : cases)
        EXPECT_EQ(normalize_whisper_context_window_sec(c.in), c.out) << c.in;
    EXPECT_EQ(normalize_whisper_context_window_sec(std::nanf("")), 8.0f);
    // Infinity gets the fallback of 8, like NaN, and not the upper limit of 10, so finiteness has
    // to be tested before clamping.
    EXPECT_EQ(normalize_whisper_context_window_sec(std::numeric_limits<float>::infinity()), 8.0f);

    EXPECT_EQ(default_sound_name(), "Tink");
    EXPECT_EQ(default_local_model(), "whisper-large-v3-turbo");
    EXPECT_EQ(default_transcript_tag_template(), "<palavo mode=\"{mode}\" lang=\"{lang}\">\n{text}\n</palavo>");
    EXPECT_TRUE(default_cloud_refine_endpoint().starts_with("https://"));
    EXPECT_TRUE(default_cloud_refine_endpoint().ends_with("/v1/audio/transcriptions"));

    UserSettings settings;
    // An endpoint of spaces alone counts as unset and yields the default; any other text is used
    // with its outer spaces removed.
    settings.stt_cloud_refine_endpoint = "   ";
    EXPECT_EQ(cloud_refine_endpoint_or_default(settings), default_cloud_refine_endpoint());
    settings.stt_cloud_refine_endpoint = " https://x.example/t ";
    EXPECT_EQ(cloud_refine_endpoint_or_default(settings), "https://x.example/t");
}

TEST(UserSettings, ModeBindingsNormalised)
{
    UserSettings settings;
    auto defaults = default_mode_bindings();
    EXPECT_EQ(mode_bindings_normalized(settings), std::vector<ModeBinding>(defaults.begin(), defaults.end()));
    // Two entries for one mode and none for the others. The result must still hold one entry per
    // mode in the default order: the gaps are filled from the defaults and the Assistive pair
    // collapses to Disabled.
    settings.mode_bindings = std::vector<ModeBinding> {
        { WorkMode::Assistive, ShortcutBinding::HoldCtrl },
        { WorkMode::Assistive, ShortcutBinding::Disabled },
    };
    EXPECT_EQ(mode_bindings_normalized(settings), (std::vector<ModeBinding> {
                                                      { WorkMode::Dictation, ShortcutBinding::HoldFn },
                                                      { WorkMode::Formatting, ShortcutBinding::DoubleLeftOption },
                                                      { WorkMode::Assistive, ShortcutBinding::Disabled },
                                                  }));
    // The single lookup has to agree with the normalised list, including for Formatting, which the
    // settings do not mention.
    EXPECT_EQ(mode_binding_for(settings, WorkMode::Assistive), ShortcutBinding::Disabled);
    EXPECT_EQ(mode_binding_for(settings, WorkMode::Formatting), ShortcutBinding::DoubleLeftOption);
}

TEST(UserSettings, RegistryFromSettings)
{
    UserSettings settings;
    settings.llm_custom_providers.push_back(*palavo::llm::CustomProvider::create("Mine", palavo::llm::WireFamily::OpenAiResponses, "https://m.example"));
    auto registry = palavo::llm::ProviderRegistry::from_settings(settings);
    ASSERT_EQ(registry.custom().size(), 1u);
    // The name "Mine" is looked up by the lower-case id "mine" behind the "custom:" prefix. The
    // bare host given at creation comes back with the path for its wire family, /v1/responses,
    // added.
    EXPECT_EQ(registry.resolve(*palavo::llm::ProviderRef::parse("custom:mine"))->endpoint, "https://m.example/v1/responses");
}
