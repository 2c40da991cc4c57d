#include <palavo/config/settings/settings_document.h>

#include "settings/settings_json.h"
#include "text_util.h"

namespace palavo::config {

namespace {

using config::put_field;
using config::read_field;

// Each section's field list (settings_document.h), whose names are its keys,
// gives the section's writer and its reader (object by key, or array by position).
#define PALAVO_PUT(type, member) put_field(out, #member, section.member);
#define PALAVO_KEY(type, member) #member,
#define PALAVO_READ(type, member) TRY(read_field(members[index++], place.child(#member), section.member));

#define PALAVO_DEFINE_SECTION(Type, FIELDS)                                                   \
    OrderedJson section_to_json(Type const& section)                                        \
    {                                                                                         \
        OrderedJson out = OrderedJson::object();                                              \
        FIELDS(PALAVO_PUT)                                                                    \
        return out;                                                                           \
    }                                                                                         \
    [[maybe_unused]] void put_field(OrderedJson& out, char const* name, Type const& section)  \
    {                                                                                         \
        out[name] = section_to_json(section);                                                 \
    }                                                                                         \
    Result<void> read_field(Json const* value, JsonPlace const& place, Type& section)         \
    {                                                                                         \
        static constexpr std::string_view keys[] = { FIELDS(PALAVO_KEY) };                    \
        auto members = TRY(record_members(value, place, #Type, keys));                        \
        section = Type {};                                                                    \
        std::size_t index = 0;                                                                \
        FIELDS(PALAVO_READ)                                                                   \
        return {};                                                                            \
    }

PALAVO_DEFINE_SECTION(TriggerV2, PALAVO_TRIGGER_V2_FIELDS)
PALAVO_DEFINE_SECTION(HoldV2, PALAVO_HOLD_V2_FIELDS)
PALAVO_DEFINE_SECTION(InteractionV2, PALAVO_INTERACTION_V2_FIELDS)
PALAVO_DEFINE_SECTION(SpeechEngineV2, PALAVO_SPEECH_ENGINE_V2_FIELDS)
PALAVO_DEFINE_SECTION(FormattingV2, PALAVO_FORMATTING_V2_FIELDS)
PALAVO_DEFINE_SECTION(AssistiveV2, PALAVO_ASSISTIVE_V2_FIELDS)
PALAVO_DEFINE_SECTION(EmissionV2, PALAVO_EMISSION_V2_FIELDS)
PALAVO_DEFINE_SECTION(SpeechV2, PALAVO_SPEECH_V2_FIELDS)
PALAVO_DEFINE_SECTION(FeedbackV2, PALAVO_FEEDBACK_V2_FIELDS)
PALAVO_DEFINE_SECTION(AudioV2, PALAVO_AUDIO_V2_FIELDS)
PALAVO_DEFINE_SECTION(UiV2, PALAVO_UI_FIELDS)
PALAVO_DEFINE_SECTION(FeaturesV2, PALAVO_FEATURES_FIELDS)
PALAVO_DEFINE_SECTION(SystemV2, PALAVO_SYSTEM_V2_FIELDS)
PALAVO_DEFINE_SECTION(AgentV2, PALAVO_AGENT_V2_FIELDS)
PALAVO_DEFINE_SECTION(ProvidersV2, PALAVO_PROVIDERS_V2_FIELDS)

bool has_content(AgentV2 const& agent) { return agent.permissions || agent.capabilities; }

bool has_content(ProvidersV2 const& providers)
{
    return !providers.custom.empty() || !providers.pending_key_moves.empty() || !providers.pending_env_key_imports.empty();
}

std::optional<std::string> canonical_level(std::optional<std::string> const& level)
{
    if (!level)
        return std::nullopt;
    auto policy = formatting_policy::parse(*level);
    if (!policy)
        return std::nullopt;
    return std::string(as_str(*policy));
}

} // namespace

OrderedJson settings_v2_to_json(SettingsV2 const& document)
{
    OrderedJson out = OrderedJson::object();
    out["schema_version"] = document.schema_version;
    out["interaction"] = section_to_json(document.interaction);
    out["speech"] = section_to_json(document.speech);
    out["audio"] = section_to_json(document.audio);
    out["ui"] = section_to_json(document.ui);
    out["features"] = section_to_json(document.features);
    out["system"] = section_to_json(document.system);
    if (has_content(document.agent))
        out["agent"] = section_to_json(document.agent);
    if (has_content(document.providers))
        out["providers"] = section_to_json(document.providers);
    return out;
}

Result<SettingsV2> settings_v2_from_json(Json const& value)
{
    static constexpr std::string_view keys[] = { "schema_version", "interaction", "speech", "audio", "ui", "features", "system",
        "agent", "providers" };
    JsonPlace root;
    if (!value.is_object())
        return std::unexpected(type_error(root, value, "struct SettingsV2"));
    auto members = TRY(record_members(&value, root, "SettingsV2", keys));
    SettingsV2 document;
    std::optional<std::uint32_t> version;
    TRY(read_field(members[0], root.child("schema_version"), version));
    document.schema_version = version.value_or(0);
    TRY(read_field(members[1], root.child("interaction"), document.interaction));
    TRY(read_field(members[2], root.child("speech"), document.speech));
    TRY(read_field(members[3], root.child("audio"), document.audio));
    TRY(read_field(members[4], root.child("ui"), document.ui));
    TRY(read_field(members[5], root.child("features"), document.features));
    TRY(read_field(members[6], root.child("system"), document.system));
    TRY(read_field(members[7], root.child("agent"), document.agent));
    TRY(read_field(members[8], root.child("providers"), document.providers));
    return document;
}

std::string settings_v2_to_json_text(SettingsV2 const& document)
{
    return dump_json(settings_v2_to_json(document), JsonStyle::pretty);
}

Result<SettingsV2> settings_v2_from_json_text(std::string_view text)
{
    auto value = TRY(parse_json(text));
    return settings_v2_from_json(value);
}

namespace {

// The fields the document and the flat settings hold alike, each pair named
// once for both directions: `each(document_field, settings_field)`.
template<typename Document, typename Settings, typename Each>
void each_shared_field(Document& document, Settings& settings, Each each)
{
    auto& interaction = document.interaction;
    each(interaction.trigger.double_tap_interval_ms, settings.double_tap_interval_ms);
    each(interaction.trigger.toggle_silence_timeout_sec, settings.toggle_silence_sec);
    each(interaction.hold.exclusive, settings.hold_exclusive);
    each(interaction.hold.arm_modifier, settings.hold_arm_modifier);
    each(interaction.hold.start_delay_ms, settings.hold_start_delay_ms);
    each(interaction.send_mode, settings.transcript_send_mode);
    each(interaction.agent_enter_sends, settings.agent_enter_sends);
    each(interaction.paste_mode, settings.paste_mode);
    each(interaction.deferred_insert_shortcut, settings.deferred_insert_shortcut);
    each(interaction.channel_modifier, settings.channel_modifier);
    each(interaction.widget_shortcut, settings.widget_shortcut);
    each(interaction.fn_tap_toggles_dictation, settings.fn_tap_toggles_dictation);
    each(interaction.middle_mouse_acts_as_fn, settings.middle_mouse_acts_as_fn);
    each(interaction.middle_mouse_agent_gesture, settings.middle_mouse_agent_gesture);
    each(interaction.restore_clipboard, settings.restore_clipboard);
    each(interaction.restore_clipboard_delay_ms, settings.restore_clipboard_delay_ms);

    auto& speech = document.speech;
    each(speech.language, settings.whisper_language);
    auto& engine = speech.engine;
    each(engine.local_model_id, settings.local_model);
    each(engine.file_transcription_endpoint, settings.stt_file_endpoint);
    each(engine.live_transcription_endpoint, settings.stt_live_endpoint);
    each(engine.cloud_max_upload_mb, settings.backend_max_upload_mb);
    each(engine.whisper_model, settings.whisper_model);
    each(engine.whisper_adaptive_buffer, settings.whisper_adaptive_buffer);
    each(engine.ledger_sensitivity, settings.ledger_sensitivity);
    each(engine.initial_prompt_enabled, settings.stt_initial_prompt_enabled);
    each(engine.asr_mode, settings.asr_mode);
    each(engine.gateway_session_url, settings.asr_gateway_url);
    auto& formatting = speech.formatting;
    each(formatting.on_device, settings.format_on_device);
    each(formatting.transcript_tagging_enabled, settings.transcript_tagging_enabled);
    each(formatting.transcript_tag_template, settings.transcript_tag_template);
    each(formatting.llm_provider, settings.llm_formatting_provider);
    each(formatting.llm_model, settings.llm_formatting_model);
    each(formatting.llm_reasoning, settings.llm_formatting_reasoning);
    each(speech.assistive.provider, settings.llm_assistive_provider);
    each(speech.assistive.llm_model, settings.llm_assistive_model);
    each(speech.assistive.llm_reasoning, settings.llm_assistive_reasoning);
    each(speech.emission.buffer_delay_ms, settings.buffer_delay_ms);
    each(speech.emission.typing_cps, settings.typing_cps);
    each(speech.emission.emit_words_max, settings.emit_words_max);
    each(speech.emission.interim_cadence_sec, settings.buffered_interim_sec);

    auto& audio = document.audio;
    each(audio.input_device_id, settings.audio_input_device);
    each(audio.retention, settings.audio_retention);
    each(audio.dictation_witness_armed, settings.dictation_witness_armed);
    each(audio.seal_ledger_enabled, settings.seal_ledger_enabled);
    each(audio.apple_live_enabled, settings.apple_live_enabled);
    each(audio.feedback.beep_on_start, settings.beep_on_start);
    each(audio.feedback.sound_name, settings.sound_name);
    each(audio.feedback.volume, settings.sound_volume);

#define PALAVO_EACH_UI(type, name) each(document.ui.name, settings.name);
    PALAVO_UI_FIELDS(PALAVO_EACH_UI)
#undef PALAVO_EACH_UI
#define PALAVO_EACH_FEATURE(type, name) each(document.features.name, settings.name);
    PALAVO_FEATURES_FIELDS(PALAVO_EACH_FEATURE)
#undef PALAVO_EACH_FEATURE

    auto& system = document.system;
    each(system.start_at_login, settings.start_at_login);
    each(system.orvik_daemon_autostart, settings.orvik_daemon_autostart);
    each(system.orvik_donor, settings.orvik_donor);
    each(system.onboarding_mode, settings.onboarding_mode);
    each(system.agent_workspace_roots, settings.agent_workspace_roots);
    each(system.openai_oauth_client_id, settings.openai_oauth_client_id);
    each(system.anthropic_oauth_client_id, settings.anthropic_oauth_client_id);
    each(system.xai_oauth_client_id, settings.xai_oauth_client_id);
    each(system.cloud_audio_egress_consent, settings.cloud_consent);
    each(system.cloud_audio_egress_consent_at, settings.cloud_consent_at);

    each(document.agent.permissions, settings.agent_permissions);
    each(document.agent.capabilities, settings.agent_capabilities);

    each(document.providers.custom, settings.llm_custom_providers);
    each(document.providers.pending_key_moves, settings.pending_key_moves);
    each(document.providers.pending_env_key_imports, settings.pending_env_key_imports);
}

} // namespace

SettingsV2 UserSettings::to_v2() const
{
    SettingsV2 document;
    document.schema_version = settings_schema_version;
    each_shared_field(document, *this, [](auto& field, auto const& value) { field = value; });

    auto& interaction = document.interaction;
    interaction.mode_bindings = mode_bindings_normalized(*this);
    interaction.agent_auto_send = agent_auto_send.value_or(false);
    interaction.agent_send_hold_sec = agent_send_hold_sec.value_or(10);
    auto& engine = document.speech.engine;
    if (use_local_stt)
        engine.mode = *use_local_stt ? "local_whisper" : "cloud_whisper";
    engine.cloud_refine_endpoint = cloud_refine_endpoint_or_default(*this);
    engine.whisper_context_window_sec = whisper_context_window_sec.value_or(8.0f);
    engine.light_plus_sentence_pause_sec = light_plus_sentence_pause_sec.value_or(0.7f);
    document.speech.formatting.level = canonical_level(formatting_level);
    document.audio.seal_lane_armed = seal_lane_armed;
    return document;
}

UserSettings UserSettings::from_v2(SettingsV2 const& document)
{
    UserSettings settings;
    each_shared_field(document, settings, [](auto const& field, auto& value) { value = field; });

    auto const& interaction = document.interaction;
    settings.mode_bindings = interaction.mode_bindings;
    settings.agent_auto_send = interaction.agent_auto_send;
    settings.agent_send_hold_sec = interaction.agent_send_hold_sec;
    auto const& engine = document.speech.engine;
    // Blank means "no choice"; any text other than exactly "local_whisper" means cloud.
    if (engine.mode && !text::trim(*engine.mode).empty())
        settings.use_local_stt = *engine.mode == "local_whisper";
    settings.stt_cloud_refine_endpoint = engine.cloud_refine_endpoint;
    settings.whisper_context_window_sec = engine.whisper_context_window_sec;
    settings.light_plus_sentence_pause_sec = engine.light_plus_sentence_pause_sec;
    settings.formatting_level = canonical_level(document.speech.formatting.level);
    settings.seal_lane_armed = document.audio.seal_lane_armed.value_or(true);
    return settings;
}

UserSettings normalize_settings(UserSettings const& settings) { return UserSettings::from_v2(settings.to_v2()); }

Result<void> UserSettings::validate_v2(SettingsV2 const& document)
{
    if (document.schema_version != 2 && document.schema_version != 3)
        return err(ErrorKind::unsupported, "settings schema_version must be 2 or 3");
    if (auto zoom = document.ui.chat_zoom; zoom && !(*zoom >= 0.75 && *zoom <= 2.0))
        return err(ErrorKind::invalid_argument, "ui.chat_zoom must be within [0.75, 2.0]");
    if (auto const& level = document.speech.formatting.level) {
        if (auto policy = formatting_policy::parse(*level); !policy)
            return std::unexpected(std::move(policy).error());
    }
    return {};
}

} // namespace palavo::config
