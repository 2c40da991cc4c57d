#include "settings/settings_admission.h"

#include <cmath>

#include <palavo/base/fs.h>
#include <palavo/base/text.h>
#include <palavo/config/settings/settings_document.h>

#include "environment/repair_json.h"

namespace palavo::config {

namespace {

constexpr std::string_view unsupported_schema = "unsupported settings schema; source left untouched";
constexpr std::string_view invalid_field_type = "invalid settings field type; source left untouched";
constexpr std::string_view invalid_schema = "invalid settings schema; source left untouched";

Json* at_pointer(Json& document, std::string const& pointer)
{
    auto ptr = Json::json_pointer(pointer);
    if (!document.contains(ptr))
        return nullptr;
    return &document.at(ptr);
}

bool is_filled_string(Json const* value) { return value && value->is_string() && !is_blank(value->get_ref<std::string const&>()); }

bool schema_supported(Json const& version)
{
    if (!version.is_number_unsigned())
        return false;
    auto v = version.get<std::uint64_t>();
    return v == 2 || v == 3;
}

void remove_retired_engine_keys(Json& document, std::vector<RepairAction>& actions)
{
    auto* engine = at_pointer(document, "/speech/engine");
    if (!engine || !engine->is_object())
        return;
    for (char const* key : { "stt_engine", "final_pass_mode", "layered_transcription" }) {
        if (engine->erase(key) > 0)
            actions.push_back(RepairAction::retired_engine_setting_removed(fmt::format("speech.engine.{}", key)));
    }
}

void repair_chat_zoom(Json& document, std::vector<RepairAction>& actions)
{
    auto* zoom = at_pointer(document, "/ui/chat_zoom");
    if (!zoom || zoom->is_null())
        return;
    bool valid = zoom->is_number() && zoom->get<double>() >= 0.75 && zoom->get<double>() <= 2.0;
    if (!valid)
        reset(document, "/ui/chat_zoom", Json(1.0), actions);
}

void repair_formatting_level(Json& document, std::vector<RepairAction>& actions)
{
    auto* level = at_pointer(document, "/speech/formatting/level");
    if (!level || level->is_null())
        return;
    bool valid = level->is_string() && formatting_policy::parse(level->get_ref<std::string const&>()).has_value();
    if (!valid)
        reset(document, "/speech/formatting/level", Json("off"), actions);
}

Result<Json*> ensure_object_member(Json& parent, char const* key, std::string_view refusal)
{
    auto it = parent.find(key);
    if (it == parent.end() || it->is_null()) {
        parent[key] = Json::object();
        return &parent[key];
    }
    if (!it->is_object())
        return err(ErrorKind::corrupt, "{}", refusal);
    return &*it;
}

Result<void> seed_from_pack(Json& document, std::filesystem::path const& seed, std::vector<RepairAction>& actions)
{
    auto text = TRY(read_file_bounded(seed, metadata_read_limit));
    auto pack = TRY(parse_json(text));
    for (char const* key : { "cloud_transcription_endpoint", "asr_mode" }) {
        auto pointer = fmt::format("/speech/engine/{}", key);
        auto const* seed_value = at_pointer(pack, pointer);
        if (!is_filled_string(seed_value))
            continue;
        if (std::string_view(key) == "cloud_transcription_endpoint") {
            if (is_filled_string(at_pointer(document, "/speech/engine/file_transcription_endpoint"))
                || is_filled_string(at_pointer(document, "/speech/engine/live_transcription_endpoint")))
                continue;
        }
        auto const* current = at_pointer(document, pointer);
        if (current && !current->is_null() && (!current->is_string() || !is_blank(current->get_ref<std::string const&>())))
            continue;
        if (!document.is_object())
            return err(ErrorKind::corrupt, "settings root must be an object");
        auto* speech = TRY(ensure_object_member(document, "speech", "speech must be an object"));
        auto* engine = TRY(ensure_object_member(*speech, "engine", "engine must be an object"));
        (*engine)[key] = *seed_value;
        actions.push_back(RepairAction::seeded_from_pack(fmt::format("speech.engine.{}", key)));
    }
    return {};
}

} // namespace

bool AdmittedSettings::file_recreated() const
{
    for (auto const& action : actions)
        if (action.kind == RepairAction::Kind::FileRecreated)
            return true;
    return false;
}

Json default_settings_document()
{
    auto text = dump_json(settings_v2_to_json(UserSettings {}.to_v2()), JsonStyle::compact);
    return MUST(parse_json(text));
}

Result<AdmittedSettings> analyze_settings(std::optional<std::string_view> bytes, std::optional<std::filesystem::path> const& seed)
{
    AdmittedSettings admitted;
    admitted.document = default_settings_document();
    if (bytes) {
        auto parsed = parse_json(*bytes);
        if (parsed)
            admitted.document = std::move(*parsed);
        else
            admitted.actions.push_back(RepairAction::file_recreated(std::string(file_recreated_reason)));
    }
    auto& document = admitted.document;
    bool nested = document.is_object() && document.contains("schema_version");
    if (nested) {
        if (!schema_supported(document["schema_version"]))
            return err(ErrorKind::unsupported, "{}", unsupported_schema);
        remove_retired_engine_keys(document, admitted.actions);
        repair_chat_zoom(document, admitted.actions);
        repair_formatting_level(document, admitted.actions);
        if (seed)
            TRY(seed_from_pack(document, *seed, admitted.actions));
        auto v2 = settings_v2_from_json(document);
        if (!v2)
            return err(ErrorKind::corrupt, "{}", invalid_field_type);
        TRY(UserSettings::validate_v2(*v2));
    } else if (!user_settings_from_flat_json(document)) {
        return err(ErrorKind::corrupt, "{}", invalid_schema);
    }
    return admitted;
}

} // namespace palavo::config
