/*
 * Carries settings from .env variables and retired JSON fields into UserSettings, and secrets from
 * .env files into the keychain bundle. The first import saves the settings with a list of pending
 * secrets; each secret is then stored and its entry struck off, so an interrupted import resumes
 * at the next call. Only afterwards are .env lines dropped, and only from the data directory's own
 * file. Language-model and speech lanes go through the same helpers whether their old fields come
 * from the environment or from JSON. The hooks at the end hand these migrations to the settings
 * code.
 */
#include "environment/env_import_internal.h"
#include "text_util.h"

#include <palavo/base/fs.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/config/runtime/app_data_gate.h>
#include <palavo/config/environment/env_import.h>
#include <palavo/config/environment/keychain_bundle.h>
#include <palavo/config/runtime/paths.h>
#include <palavo/config/environment/repair_receipt.h>
#include <palavo/config/settings/settings_document.h>
#include <palavo/config/settings/settings_setters.h>
#include <palavo/config/settings/settings_store.h>
#include <palavo/config/settings/settings_types.h>
#include <palavo/stt_endpoints/stt_endpoint.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <filesystem>
#include <set>

namespace palavo::config {

namespace {

constexpr std::string_view log_target = "palavo::config";

// A variable that is set but empty comes back as an empty string, not as absent; env_has_value is
// the test that treats blank as missing.
std::optional<std::string> env_get(EnvMap const& env, std::string_view key)
{
    auto found = env.find(std::string(key));
    if (found == env.end())
        return std::nullopt;
    return found->second;
}

bool env_has_value(EnvMap const& env, std::string_view key)
{
    auto value = env_get(env, key);
    return value && !is_blank(*value);
}

// The first pointer that exists is taken (a later one is not tried even when
// that value is not a string); its string value trimmed, empty as absent.
std::optional<std::string> optional_json_str(Json const& document, std::initializer_list<char const*> pointers)
{
    for (auto pointer : pointers) {
        Json::json_pointer ptr(pointer);
        if (!document.contains(ptr))
            continue;
        auto const& value = document.at(ptr);
        if (!value.is_string())
            return std::nullopt;
        return text::trimmed_non_empty(value.get<std::string>());
    }
    return std::nullopt;
}

// Unreadable text, or JSON whose top level is not an object, such as "[1]", becomes an empty
// object. Readers then find no fields and the migrations have nothing to do, without an exception.
Json parse_document(std::string_view text)
{
    auto parsed = Json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return Json::object();
    return parsed;
}

// Text other than "1" or "true" in any letter case is false, including "yes" and " 1", since
// nothing is trimmed.
bool flag_value(std::string_view text) { return text == "1" || iequals_ascii(text, "true"); }

template<typename T>
std::optional<T> number_value(std::string_view text)
{
    T value {};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be a number: "250" is read, while "250ms" stops at the "m" and is
    // refused, as are empty text and values out of range.
    if (ec != std::errc {} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

template<typename T>
struct EnvKey {
    char const* key;
    // A pointer to member lets one loop in take_values fill many fields of the same type.
    std::optional<T> UserSettings::*field;
};

// Each variable that is set and that `parse` reads; any other text is passed over.
template<typename T, typename Parse>
void take_values(EnvMap const& env, UserSettings& settings, std::initializer_list<EnvKey<T>> keys, Parse parse)
{
    for (auto const& [key, field] : keys)
        if (auto value = env_get(env, key))
            if (auto parsed = parse(*value))
                settings.*field = parsed;
}

// The parts of a URL that the retired-endpoint split rewrites.
struct UrlParts {
    std::string scheme;
    std::string authority;
    std::string path;
};

std::optional<UrlParts> split_url(std::string_view url)
{
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos)
        return std::nullopt;
    UrlParts parts;
    parts.scheme = ascii_lower(url.substr(0, scheme_end));
    auto rest = url.substr(scheme_end + 3);
    // With none of these characters the authority is all the rest and the path stays empty.
    auto authority_end = rest.find_first_of("/?#");
    parts.authority = std::string(rest.substr(0, authority_end));
    if (authority_end != std::string_view::npos) {
        auto tail = rest.substr(authority_end);
        parts.path = std::string(tail.substr(0, tail.find_first_of("?#")));
    }
    return parts;
}

// The explicit port of an authority ("host:8446", "[::1]:8446"), if any.
std::optional<std::pair<std::string, std::string>> split_port(std::string const& authority)
{
    auto colon = authority.rfind(':');
    if (colon == std::string::npos)
        return std::nullopt;
    // A last colon inside the brackets is part of an IPv6 address. In "[::1]" it stands at 2,
    // before the bracket at 4, so there is no port; in "[::1]:8446" it stands at 5 and splits off
    // "8446".
    auto bracket = authority.rfind(']');
    if (bracket != std::string::npos && bracket > colon)
        return std::nullopt;
    return std::pair { authority.substr(0, colon), authority.substr(colon + 1) };
}

// The file endpoint that a live ".../transcribe" endpoint implies.
std::optional<std::string> derived_file_endpoint(std::string const& live)
{
    auto parts = split_url(live);
    if (!parts || !parts->path.ends_with("/transcribe"))
        return std::nullopt;
    std::string scheme;
    if (parts->scheme == "ws")
        scheme = "http";
    else if (parts->scheme == "wss")
        scheme = "https";
    else
        return std::nullopt;
    // Only the last word is cut, so the slash before it stays: "/v1/transcribe" loses 10 of its 14
    // characters and leaves "/v1/".
    auto path = parts->path.substr(0, parts->path.size() - std::string_view("transcribe").size()) + "transcriptions";
    auto authority = parts->authority;
    // The local speech server serves files on 8444 beside its stream on 8446.
    if (stt::stt_auth_mode(live) == stt::SttAuthMode::None)
        if (auto port = split_port(authority); port && port->second == "8446")
            authority = port->first + ":8444";
    // The assembled address has to pass the same check as one typed by a user, and the form the
    // validator returns is the one kept.
    auto file = stt::validate_stt_endpoint(stt::SttLane::File, scheme + "://" + authority + path);
    if (!file)
        return std::nullopt;
    return *file;
}

std::pair<std::optional<std::string>, std::optional<std::string>> split_stt_endpoint_quietly(std::string_view endpoint);

// A lane may be filled only when neither the settings nor the document names it, so a migration
// never replaces an explicit endpoint. A blank settings value counts as unset.
bool lane_unset(std::optional<std::string> const& settings_value, std::optional<std::string> const& document_value)
{
    return !text::trimmed_non_empty(settings_value) && !document_value;
}

std::string custom_provider_id_with_suffix(std::string const& id, unsigned counter) { return id + "-" + std::to_string(counter); }

} // namespace

// JSON readers shared with the settings load path.

namespace {

std::pair<std::optional<std::string>, std::optional<std::string>> split_stt_endpoint_quietly(std::string_view endpoint)
{
    // Runs the real migration on empty settings, so both lanes are open and the rules cannot drift
    // apart. The pair is file first, then live. Only the retirement notice is left out; an invalid
    // endpoint is still logged by migrate_stt_lanes.
    UserSettings settings;
    migrate_stt_lanes(SttImportFields::from_endpoint(endpoint), settings);
    return { settings.stt_file_endpoint, settings.stt_live_endpoint };
}

} // namespace

// Each field is looked for first at its nested path under "/speech" and then at its flat top-level
// key, so the nested one wins when both exist.
SpeechV2Legacy speech_legacy_from_json(Json const& document)
{
    SpeechV2Legacy legacy;
    legacy.llm_endpoint = optional_json_str(document, { "/speech/llm_endpoint", "/llm_endpoint" });
    legacy.llm_model = optional_json_str(document, { "/speech/llm_model", "/llm_model" });
    legacy.llm_formatting_endpoint = optional_json_str(document, { "/speech/formatting/llm_endpoint", "/llm_formatting_endpoint" });
    legacy.llm_formatting_model = optional_json_str(document, { "/speech/formatting/llm_model", "/llm_formatting_model" });
    legacy.llm_assistive_endpoint = optional_json_str(document, { "/speech/assistive/llm_endpoint", "/llm_assistive_endpoint" });
    legacy.llm_assistive_model = optional_json_str(document, { "/speech/assistive/llm_model", "/llm_assistive_model" });
    legacy.llm_assistive_provider = optional_json_str(document, { "/speech/assistive/provider", "/llm_assistive_provider" });
    return legacy;
}

SttImportFields stt_import_fields_from_json(Json const& document)
{
    // `file` and `live` are read only so that lane_unset can see that the document already names a
    // lane; migrate_stt_lanes does not copy them into the settings.
    SttImportFields fields;
    fields.retired = optional_json_str(document, { "/speech/engine/cloud_transcription_endpoint", "/stt_endpoint" });
    fields.file = optional_json_str(document, { "/speech/engine/file_transcription_endpoint" });
    fields.live = optional_json_str(document, { "/speech/engine/live_transcription_endpoint" });
    return fields;
}

// Legacy language-model keys.

bool SpeechV2Legacy::needs_migration() const
{
    // The lane models and the assistive provider do not count, since prepare_env_import can take
    // them over unchanged. Presence decides and not content: an LLM_ENDPOINT set to nothing in the
    // environment triggers the migration, whereas the JSON reader has already turned blanks into
    // absent.
    return llm_endpoint || llm_model || llm_formatting_endpoint || llm_assistive_endpoint;
}

SpeechV2Legacy SpeechV2Legacy::from_env(EnvMap const& env)
{
    SpeechV2Legacy legacy;
    legacy.llm_endpoint = env_get(env, "LLM_ENDPOINT");
    legacy.llm_model = env_get(env, "LLM_MODEL");
    legacy.llm_formatting_endpoint = env_get(env, "LLM_FORMATTING_ENDPOINT");
    legacy.llm_formatting_model = env_get(env, "LLM_FORMATTING_MODEL");
    legacy.llm_assistive_endpoint = env_get(env, "LLM_ASSISTIVE_ENDPOINT");
    legacy.llm_assistive_model = env_get(env, "LLM_ASSISTIVE_MODEL");
    legacy.llm_assistive_provider = env_get(env, "LLM_ASSISTIVE_PROVIDER");
    return legacy;
}

SpeechV2Legacy SpeechV2Legacy::from_json(std::string_view document) { return speech_legacy_from_json(parse_document(document)); }

SttImportFields SttImportFields::from_endpoint(std::string_view endpoint) { return SttImportFields { std::string(endpoint), {}, {} }; }

SttImportFields SttImportFields::from_json(std::string_view document) { return stt_import_fields_from_json(parse_document(document)); }

std::optional<std::string> migrated_value(std::optional<EnvMap> const& env, std::string_view key)
{
    if (!env)
        return std::nullopt;
    return env_get(*env, key);
}

// Finds the provider that an old endpoint stands for. No endpoint gives the lane's default, a
// known vendor host gives that vendor and drops the rest of the address, and another usable
// address becomes a custom provider. This can add a row to `settings`, so a key account must be
// looked up after the call.
llm::ProviderRef resolve_legacy_endpoint(llm::ProviderKind default_kind, std::optional<std::string_view> endpoint, UserSettings& settings)
{
    auto text = endpoint ? trim(*endpoint) : std::string_view {};
    if (text.empty())
        return llm::ProviderRef::vendor(default_kind);
    auto host = llm::endpoint_host(text);
    if (!host.empty()) {
        for (auto kind : { llm::ProviderKind::CorvaneResponses, llm::ProviderKind::OpenAiResponses, llm::ProviderKind::XaiResponses,
                 llm::ProviderKind::AnthropicMessages })
            if (llm::provider_kind::matches_host(kind, host))
                return llm::ProviderRef::vendor(kind);
    }
    // An address does not say which protocol it speaks, so the wire family is taken from the
    // lane's default provider.
    auto created = llm::CustomProvider::create(host, llm::provider_kind::wire_family(default_kind), text);
    if (!created) {
        // The endpoint may carry "user:pass@"; neither it nor the error's copy of it reaches the log.
        log::info(log_target, "{}",
            without_url_userinfo(fmt::format("legacy endpoint \"{}\" is not a usable custom provider ({}); lane keeps {}", text,
                created.error().message(), llm::provider_kind::as_str(default_kind))));
        return llm::ProviderRef::vendor(default_kind);
    }
    auto& providers = settings.llm_custom_providers;
    // Lanes that share an endpoint and a wire family share one row. The same endpoint with a
    // different family gets a row of its own.
    for (auto const& existing : providers)
        if (existing.endpoint == created->endpoint && existing.wire == created->wire)
            return llm::ProviderRef::custom(existing.id);
    auto taken = [&](std::string const& id) {
        for (auto const& existing : providers)
            if (existing.id == id)
                return true;
        return false;
    };
    auto first_id = created->id;
    // The number is always added to the first id, so repeated clashes give "host", "host-2" and
    // "host-3", not "host-2-3".
    for (unsigned counter = 2; taken(created->id); ++counter)
        created->id = custom_provider_id_with_suffix(first_id, counter);
    providers.push_back(*created);
    return llm::ProviderRef::custom(created->id);
}

// A custom provider is looked up in `settings`, so its row must have been added first. An id with
// no row falls through to the account at the end.
std::string key_account_for(llm::ProviderRef const& provider, UserSettings const& settings)
{
    if (auto kind = provider.kind())
        return std::string(llm::provider_kind::api_key_account(*kind));
    auto id = provider.custom_id();
    for (auto const& custom : settings.llm_custom_providers)
        if (id && custom.id == *id)
            return custom.key_account();
    return "LLM_OPENAI_API_KEY";
}

// Overwrites provider and model of both lanes and returns which old key account belongs to which
// new one. The keys themselves are not moved here; callers turn the list into pending work.
std::vector<KeyMove> migrate_legacy_llm_lanes(SpeechV2Legacy const& legacy, UserSettings& settings)
{
    auto assistive_default = llm::ProviderKind::OpenAiResponses;
    // A provider name that from_str does not know leaves the default in place.
    if (legacy.llm_assistive_provider)
        if (auto kind = llm::provider_kind::from_str(*legacy.llm_assistive_provider))
            assistive_default = *kind;

    std::vector<KeyMove> moves;
    auto lane = [&](bool assistive) {
        auto const& lane_endpoint = assistive ? legacy.llm_assistive_endpoint : legacy.llm_formatting_endpoint;
        auto const& lane_model = assistive ? legacy.llm_assistive_model : legacy.llm_formatting_model;
        // A lane's own value hides the general one as soon as it is present, even if blank. From
        // the environment, a blank LLM_FORMATTING_ENDPOINT therefore selects the default provider
        // rather than LLM_ENDPOINT, and a blank lane model ends as no model.
        auto endpoint = lane_endpoint ? lane_endpoint : legacy.llm_endpoint;
        auto model = text::trimmed_non_empty(lane_model ? lane_model : legacy.llm_model);
        auto provider = resolve_legacy_endpoint(assistive ? assistive_default : llm::ProviderKind::OpenAiResponses,
            endpoint ? std::optional<std::string_view>(*endpoint) : std::nullopt, settings);
        auto account = key_account_for(provider, settings);
        if (assistive) {
            settings.llm_assistive_provider = provider.as_string();
            settings.llm_assistive_model = model;
            moves.push_back(KeyMove { "LLM_ASSISTIVE_API_KEY", account });
        } else {
            settings.llm_formatting_provider = provider.as_string();
            settings.llm_formatting_model = model;
            moves.push_back(KeyMove { "LLM_FORMATTING_API_KEY", account });
        }
        log::info(log_target, "migrated legacy LLM lane lane={} provider={} model={}", assistive ? "assistive" : "formatting",
            provider.as_string(), model.value_or("<none>"));
    };
    lane(false);
    lane(true);

    // The general key follows the general endpoint, even when both lanes have endpoints of their
    // own, so this call may add another custom provider. Without a general endpoint it goes to the
    // default vendor's account.
    auto general = resolve_legacy_endpoint(llm::ProviderKind::OpenAiResponses,
        legacy.llm_endpoint ? std::optional<std::string_view>(*legacy.llm_endpoint) : std::nullopt, settings);
    moves.push_back(KeyMove { "LLM_API_KEY", key_account_for(general, settings) });
    return moves;
}

// Retired speech endpoint.

SttLaneMigration migrate_stt_lanes(SttImportFields const& fields, UserSettings& settings)
{
    std::optional<std::string> file_candidate;
    std::optional<std::string> live_candidate;
    if (fields.retired) {
        // The live form is tried first because it can supply both lanes, while a file endpoint
        // supplies only the file lane.
        if (auto live = stt::validate_stt_endpoint(stt::SttLane::Live, *fields.retired)) {
            live_candidate = *live;
            file_candidate = derived_file_endpoint(*live);
        } else if (auto file = stt::validate_stt_endpoint(stt::SttLane::File, *fields.retired)) {
            file_candidate = *file;
        } else {
            log::warn(log_target, "Retired STT endpoint is invalid; no lane synthesized");
        }
    }

    // A step is recorded only for a lane filled by this call, so empty steps tell the callers that
    // there is nothing new to save.
    SttLaneMigration result;
    if (file_candidate && lane_unset(settings.stt_file_endpoint, fields.file)) {
        settings.stt_file_endpoint = *file_candidate;
        result.steps.push_back({ *file_candidate, "STT_ENDPOINT", "STT_FILE_ENDPOINT" });
    }
    if (live_candidate && lane_unset(settings.stt_live_endpoint, fields.live)) {
        settings.stt_live_endpoint = *live_candidate;
        result.steps.push_back({ *live_candidate, "STT_ENDPOINT", "STT_LIVE_ENDPOINT" });
    }
    // The accounts cover each lane that has an endpoint now, whether it was just filled or set
    // before. With no lane at all the file account stands in, so the list is never empty.
    if (text::trimmed_non_empty(settings.stt_file_endpoint))
        result.accounts.emplace_back("STT_FILE_API_KEY");
    if (text::trimmed_non_empty(settings.stt_live_endpoint))
        result.accounts.emplace_back("STT_LIVE_API_KEY");
    if (result.accounts.empty())
        result.accounts.emplace_back("STT_FILE_API_KEY");
    return result;
}

std::pair<std::optional<std::string>, std::optional<std::string>> split_retired_stt_endpoint(std::string_view endpoint)
{
    static std::atomic<bool> warned { false };
    // The exchange lets exactly one caller see false, so the notice appears once per process even
    // with several threads.
    if (!warned.exchange(true))
        log::warn(log_target, "STT_ENDPOINT is retired; use STT_FILE_ENDPOINT / STT_LIVE_ENDPOINT (removed after 2026-10-15)");
    return split_stt_endpoint_quietly(endpoint);
}

// The first import.

std::optional<UserSettings> prepare_env_import(std::optional<EnvMap> const& env_map)
{
    if (!env_map) {
        log::debug(log_target, "No .env snapshot present, skipping migration");
        return std::nullopt;
    }
    if (env_map->empty()) {
        log::debug(log_target, "Empty .env snapshot, skipping migration");
        return std::nullopt;
    }
    auto const& env = *env_map;
    // Nothing is saved in this function and no secret is copied; migrate_if_needed saves the
    // result, and the secrets are only listed as pending.
    UserSettings settings;
    settings.whisper_language = env_get(env, "WHISPER_LANGUAGE");

    std::vector<KeyMove> lane_moves;
    auto legacy = SpeechV2Legacy::from_env(env);
    // Old endpoints or a general model mean that the lanes must be worked out. Otherwise the lane
    // variables already have their present meaning and are copied as they are.
    if (legacy.needs_migration()) {
        lane_moves = migrate_legacy_llm_lanes(legacy, settings);
    } else {
        settings.llm_formatting_model = env_get(env, "LLM_FORMATTING_MODEL");
        settings.llm_assistive_model = env_get(env, "LLM_ASSISTIVE_MODEL");
        settings.llm_assistive_provider = env_get(env, "LLM_ASSISTIVE_PROVIDER");
    }
    // Comes after the lane migration so that a provider named outright replaces the one derived
    // from an old endpoint.
    if (auto provider = env_get(env, "LLM_FORMATTING_PROVIDER"))
        settings.llm_formatting_provider = provider;

    if (auto level = env_get(env, "FORMATTING_LEVEL")) {
        // The parsed policy is written back through as_str, so the settings hold its standard
        // spelling and not the text from the file.
        if (auto policy = formatting_policy::parse(*level))
            settings.formatting_level = std::string(as_str(*policy));
        else
            log::warn(log_target, "Migration: ignored invalid formatting policy: {}", policy.error());
    }
    settings.local_model = env_get(env, "LOCAL_MODEL");
    if (auto file = env_get(env, "STT_FILE_ENDPOINT"))
        if (auto valid = stt::validate_stt_endpoint(stt::SttLane::File, *file))
            settings.stt_file_endpoint = *valid;
    if (auto live = env_get(env, "STT_LIVE_ENDPOINT"))
        if (auto valid = stt::validate_stt_endpoint(stt::SttLane::Live, *live))
            settings.stt_live_endpoint = *valid;
    // Runs after the two explicit endpoints, because migrate_stt_lanes fills only lanes that are
    // still unset. An explicit endpoint that failed its check above leaves its lane open to this
    // one.
    if (auto retired = env_get(env, "STT_ENDPOINT"))
        migrate_stt_lanes(SttImportFields::from_endpoint(*retired), settings);

    settings.transcript_send_mode = env_get(env, "TRANSCRIPT_SEND_MODE");
    settings.audio_input_device = env_get(env, "AUDIO_INPUT_DEVICE");
    settings.sound_name = env_get(env, "SOUND_NAME");
    settings.whisper_model = env_get(env, "WHISPER_MODEL");
    // Must follow FORMATTING_LEVEL, which it overrides: with a level set and
    // AI_FORMATTING_ENABLED=0 the result is "off". A true value leaves the level alone.
    if (auto enabled = env_get(env, "AI_FORMATTING_ENABLED"); enabled && !flag_value(*enabled))
        settings.formatting_level = "off";
    if (auto paste = env_get(env, "PASTE_MODE")) {
        if (auto mode = parse_paste_mode(*paste))
            settings.paste_mode = *mode;
        else
            log::warn(log_target, "Migration: ignored invalid paste mode: {}", mode.error());
    }

    // The optional is always filled, so a flag variable that is set always stores a value, and
    // "no" stores false rather than being passed over.
    auto flag = [](std::string_view text) { return std::optional<bool>(flag_value(text)); };
    take_values<bool>(env, settings,
        {
            { "BEEP_ON_START", &UserSettings::beep_on_start },
            { "HOLD_EXCLUSIVE", &UserSettings::hold_exclusive },
            { "USE_LOCAL_STT", &UserSettings::use_local_stt },
            { "HISTORY_ENABLED", &UserSettings::history_enabled },
            { "QUICK_NOTES_ENABLED", &UserSettings::quick_notes_enabled },
            { "QUICK_NOTES_SAVE_ONLY", &UserSettings::quick_notes_save_only },
            { "START_AT_LOGIN", &UserSettings::start_at_login },
            { "AGENT_ENTER_SENDS", &UserSettings::agent_enter_sends },
            { "AGENT_AUTO_SEND", &UserSettings::agent_auto_send },
        },
        flag);
    take_values<std::uint64_t>(env, settings,
        {
            { "HOLD_START_DELAY_MS", &UserSettings::hold_start_delay_ms },
            { "DOUBLE_TAP_INTERVAL_MS", &UserSettings::double_tap_interval_ms },
            { "PALAVO_BUFFER_DELAY_MS", &UserSettings::buffer_delay_ms },
            { "PALAVO_EMIT_WORDS_MAX", &UserSettings::emit_words_max },
            { "BACKEND_MAX_UPLOAD_MB", &UserSettings::backend_max_upload_mb },
        },
        number_value<std::uint64_t>);
    take_values<float>(env, settings,
        {
            { "SOUND_VOLUME", &UserSettings::sound_volume },
            { "TOGGLE_SILENCE_SEC", &UserSettings::toggle_silence_sec },
            { "WHISPER_CONTEXT_WINDOW_SEC", &UserSettings::whisper_context_window_sec },
            { "LIGHT_PLUS_SENTENCE_PAUSE_SEC", &UserSettings::light_plus_sentence_pause_sec },
            { "PALAVO_TYPING_CPS", &UserSettings::typing_cps },
            { "PALAVO_BUFFERED_INTERIM_SEC", &UserSettings::buffered_interim_sec },
        },
        number_value<float>);

    if (auto roots = env_get(env, "AGENT_WORKSPACE_ROOTS"))
        if (auto parsed = parse_agent_workspace_roots(*roots); !parsed.empty())
            settings.agent_workspace_roots = std::move(parsed);

    // Where the secrets are now, so that the import can read them there later.
    std::filesystem::path path = env_path();
    // The path is recorded in absolute form because the pending import may run later from another
    // working directory. If that directory cannot be found, the settings go back without any
    // pending secrets.
    if (path.is_relative()) {
        std::error_code ec;
        auto cwd = std::filesystem::current_path(ec);
        if (ec) {
            log::warn(log_target, "Cannot resolve credential import source path: {}", ec.message());
            return settings;
        }
        path = cwd / path;
    }
    // Pairs of source variable and target account. A known account keeps its name, the lane moves
    // rename the old language-model keys, and one source may feed several targets.
    std::vector<std::pair<std::string, std::string>> pairs;
    for (auto account : known_accounts())
        pairs.emplace_back(account, account);
    for (auto const& move : lane_moves)
        pairs.emplace_back(move.from, move.to);
    // The old shared speech key is offered to both lanes, except a lane with a key of its own in
    // this environment, which it would otherwise compete with.
    for (auto target : { "STT_FILE_API_KEY", "STT_LIVE_API_KEY" })
        if (!env_has_value(env, target))
            pairs.emplace_back(legacy_stt_key_account, target);
    // Blank sources are left out here because import_pending_credentials stops at an entry whose
    // source is blank or missing, which would hold up the entries behind it.
    for (auto& [source, target] : pairs)
        if (env_has_value(env, source))
            settings.pending_env_key_imports.push_back(PendingEnvKeyImport { path.string(), std::move(source), std::move(target) });
    return settings;
}

// Migrations that read and write the stores.

namespace {

// The trip through the v2 form and back gives callers settings as that form represents them,
// rather than as the migration left them.
UserSettings normalized(UserSettings const& settings) { return UserSettings::from_v2(settings.to_v2()); }

// Only the data directory's own ".env" (a regular file, not a link) is ours to
// edit once its secrets live in the credential store.
bool is_default_env_file(std::filesystem::path const& file)
{
    if (file.filename() != ".env")
        return false;
    std::error_code ec;
    // symlink_status does not follow a link, so a linked ".env" is not a regular file here and is
    // refused.
    auto status = std::filesystem::symlink_status(file, ec);
    if (ec || !std::filesystem::is_regular_file(status))
        return false;
    // Both directories are made canonical before they are compared, so different spellings of the
    // same place, or links on the way to it, still match.
    auto parent = std::filesystem::weakly_canonical(file.parent_path(), ec);
    if (ec)
        return false;
    auto data = std::filesystem::weakly_canonical(config_dir(), ec);
    return !ec && parent == data;
}

std::string debug_optional(std::optional<std::string> const& text)
{
    return text ? fmt::format("Some(\"{}\")", *text) : std::string("None");
}

// Moves the pending .env secrets into the bundle, first entry first; returns
// the (file, key) lines that no pending entry reads any more.
Result<void> import_pending_credentials(UserSettings& settings, KeychainBundleService& keychain,
    std::set<std::pair<std::string, std::string>>& imported)
{
    auto& pending = settings.pending_env_key_imports;
    while (!pending.empty()) {
        // A copy, because the entry is erased from the list below and its path and source are
        // still needed after that.
        auto entry = pending.front();
        auto file = TRY(parse_env_file(entry.env_path));
        auto value = file.find(entry.source);
        // This entry and the ones behind it stay pending and are tried again at the next import.
        if (value == file.end() || is_blank(value->second))
            return err(ErrorKind::not_found, "pending credential source is absent: {}", entry.source);
        // The key is stored before its entry is struck off and the settings are saved. A stop in
        // between leaves the entry on disk, and the next run stores the same key again; the other
        // order could lose track of a key never stored. The source is noted last, so its .env line
        // is not dropped until the settings are saved.
        TRY(keychain.save_key(entry.target, value->second));
        pending.erase(pending.begin());
        TRY(settings.save_unlocked());
        imported.emplace(entry.env_path, entry.source);
    }
    return {};
}

} // namespace

std::optional<UserSettings> migrate_if_needed(std::optional<EnvMap> const& env, bool import_credentials)
{
    return migrate_if_needed(env, import_credentials, process_keychain());
}

// A value comes back only when the first import could not be saved, and then the credential step
// is not reached. In every other case the result is empty, also after a successful import, whose
// settings are then on disk.
std::optional<UserSettings> migrate_if_needed(std::optional<EnvMap> const& env, bool import_credentials, KeychainBundleService& keychain)
{
    // The first import: only while settings.json is missing.
    if (auto gate = begin_app_data_io(); !gate) {
        log::warn(log_target, "Initial settings import unavailable during app-data reset");
    } else {
        // The app-data gate is taken before the settings lock, here and in the credential block
        // below; keep that order in both.
        auto lock = settings_io_lock();
        // A path that cannot be examined counts as missing; the save then reports why.
        if (!path_present(settings_path()).value_or(false)) {
            if (auto settings = prepare_env_import(env)) {
                if (auto saved = settings->save_unlocked(); !saved) {
                    log::warn(log_target, "Initial settings import remains uncommitted: {}", saved.error());
                    return settings;
                }
                log::info(log_target, "Imported settings and recorded credential migration intent");
            }
        }
    }
    if (!import_credentials)
        return std::nullopt;

    // Filled by reference and declared outside the locked block, so entries that went through
    // before a failure still have their lines cleaned up.
    std::set<std::pair<std::string, std::string>> imported;
    std::vector<PendingEnvKeyImport> still_pending;
    {
        auto gate = begin_app_data_io();
        if (!gate) {
            log::warn(log_target, "Credential import remains pending: {}", gate.error().display());
            return std::nullopt;
        }
        auto lock = settings_io_lock();
        // Without settings.json no pending entries have been recorded, so there is nothing to
        // import.
        if (!path_present(settings_path()).value_or(false))
            return std::nullopt;
        auto settings = UserSettings::load_unlocked();
        if (auto done = import_pending_credentials(settings, keychain, imported); !done)
            log::warn(log_target, "Credential import remains pending: {}", done.error());
        // Copied while the lock is held, because the clean-up below runs without it.
        still_pending = settings.pending_env_key_imports;
    }

    // With the settings lock released (.env writers take the persistence lock
    // first), drop the lines whose secrets now live in the bundle.
    std::map<std::string, std::vector<std::string>> lines_by_file;
    for (auto const& [file, key] : imported) {
        // One source can serve two targets. If the old speech key reached the file lane but the
        // live lane failed, an entry still reads that line, so it has to stay.
        bool still_read = std::ranges::any_of(still_pending, [&](PendingEnvKeyImport const& entry) {
            return entry.env_path == file && entry.source == key;
        });
        if (!still_read)
            lines_by_file[file].push_back(key);
    }
    for (auto const& [file, keys] : lines_by_file) {
        if (!is_default_env_file(file)) {
            // A project's own .env (PALAVO_ENV_PATH, or a path recorded in
            // settings.json) is not ours to rewrite: the secret stays there and
            // the receipt asks the user to remove it.
            log::warn(log_target, "Imported credentials left in {}: not the data directory's .env", file);
            // One receipt is recorded for each file, naming its keys but never their values.
            RepairReceipt receipt;
            receipt.unrepairable.push_back(ConfigUnrepairable { file,
                fmt::format("imported credential(s) left in place, remove by hand: {}", fmt::join(keys, ", ")) });
            record(receipt);
            continue;
        }
        if (auto removed = remove_env_keys_at(file, keys); !removed)
            log::warn(log_target, "Imported credentials remain in {}: {}", file, removed.error());
        else
            log::info(log_target, "Removed {} imported credential line(s) from {}", keys.size(), file);
    }
    return std::nullopt;
}

// Works on settings that already exist, unlike the first import. A list already in the settings
// wins, and the environment is checked first so that settings are not loaded when it offers no
// roots.
void migrate_agent_workspace_roots_if_needed(std::optional<EnvMap> const& env)
{
    auto value = migrated_value(env, "AGENT_WORKSPACE_ROOTS");
    if (!value)
        return;
    auto roots = parse_agent_workspace_roots(*value);
    if (roots.empty())
        return;
    auto settings = UserSettings::load();
    if (settings.agent_workspace_roots && !settings.agent_workspace_roots->empty())
        return;
    settings.agent_workspace_roots = std::move(roots);
    if (auto saved = settings.save(); !saved)
        log::warn(log_target, "Migration: failed to persist agent workspace roots: {}", saved.error());
    else
        log::info(log_target, "Migrated AGENT_WORKSPACE_ROOTS into settings.json");
}

// Reads settings.json again as raw JSON, because the retired endpoint is looked up in the document
// and not in `settings`. A file that cannot be read counts as an empty document, which gives no
// steps and leaves everything unchanged.
void migrate_stt_lanes_once(UserSettings& settings)
{
    Json document = Json::object();
    if (auto bytes = read_file_bounded(settings_path(), metadata_read_limit))
        document = parse_document(*bytes);
    auto migration = migrate_stt_lanes(stt_import_fields_from_json(document), settings);
    if (migration.steps.empty())
        return;
    // After a failed save the migrated lanes stay in `settings` for this run, while the retired
    // field remains the source on disk.
    if (auto saved = settings.save_unlocked(); !saved) {
        log::warn(log_target, "Failed to persist STT lane migration: {}", saved.error());
        return;
    }
    settings = normalized(settings);
    log::info(log_target, "Migrated retired STT lanes steps={}", migration.steps.size());
}

// With `persist` the result is saved and the speech fields are read again from disk. Without it
// the same migrations change only `settings`, with the speech fields taken from `document`.
void migrate_retired_llm_lanes_once(Json const& document, UserSettings& settings, bool persist)
{
    auto legacy = speech_legacy_from_json(document);
    bool needed = legacy.needs_migration();
    std::vector<KeyMove> moves;
    if (needed)
        moves = migrate_legacy_llm_lanes(legacy, settings);
    auto append_moves = [&] {
        // Appended, so key moves that were already waiting keep their place ahead of the new ones.
        settings.pending_key_moves.insert(settings.pending_key_moves.end(), moves.begin(), moves.end());
    };
    if (persist) {
        migrate_stt_lanes_once(settings);
        if (!needed)
            return;
        append_moves();
        if (auto saved = settings.save_unlocked(); !saved)
            log::warn(log_target, "Failed to persist migrated LLM lanes: {}", saved.error());
        else
            log::info(log_target, "Migrated legacy LLM lane fields to the provider registry (formatting={}, assistive={}, custom_rows={})",
                debug_optional(settings.llm_formatting_provider), debug_optional(settings.llm_assistive_provider),
                settings.llm_custom_providers.size());
        // Also done after a failed save, so the caller goes on with the migrated lanes in either
        // case.
        settings = normalized(settings);
        return;
    }
    // Settings are rebuilt only when a lane was filled, so a document with nothing to migrate
    // leaves them untouched.
    if (!migrate_stt_lanes(stt_import_fields_from_json(document), settings).steps.empty())
        settings = normalized(settings);
    if (needed) {
        append_moves();
        settings = normalized(settings);
    }
}

// Wiring.

SettingsMigrationHooks env_import_settings_hooks()
{
    SettingsMigrationHooks hooks;
    hooks.migrate_retired_llm_lanes_once = [](Json const& document, UserSettings& settings, bool persist) {
        migrate_retired_llm_lanes_once(document, settings, persist);
    };
    hooks.migrate_stt_lanes_once = [](UserSettings& settings) { migrate_stt_lanes_once(settings); };
    // The hook's type allows an error but this one never returns any; an absent or empty
    // environment shows as an empty optional.
    hooks.prepare_env_import = [](EnvMap const& env) -> Result<std::optional<UserSettings>> { return prepare_env_import(env); };
    // The caller has already warned once for the process.
    hooks.split_retired_stt_endpoint = [](std::string_view endpoint) { return split_stt_endpoint_quietly(endpoint); };
    return hooks;
}

} // namespace palavo::config
