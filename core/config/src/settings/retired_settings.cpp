#include <palavo/config/settings/retired_settings.h>

#include <palavo/base/fs.h>
#include <palavo/base/log.h>
#include <palavo/config/runtime/app_data_gate.h>
#include <palavo/config/runtime/paths.h>
#include <palavo/config/settings/settings_document.h>
#include <palavo/config/settings/settings_lock.h>

#include "settings/retired_settings_json.h"

namespace palavo::config {

namespace {

Json const* at_pointer(Json const& document, char const* pointer)
{
    auto ptr = Json::json_pointer(pointer);
    if (!document.contains(ptr))
        return nullptr;
    return &document.at(ptr);
}

// The document must read in its own form (nested when it has "schema_version",
// else flat) and, when nested, pass the document check.
Result<void> check_document(Json const& document, bool nested)
{
    if (!nested) {
        TRY(user_settings_from_flat_json(document));
        return {};
    }
    auto v2 = TRY(settings_v2_from_json(document));
    TRY(UserSettings::validate_v2(v2));
    return {};
}

struct Removal {
    std::vector<std::string_view> path;
    std::vector<std::string_view> keys;
};

} // namespace

std::unique_lock<std::mutex> settings_io_lock()
{
    // A std::mutex is never poisoned: a holder that throws releases it on unwind.
    static std::mutex mutex;
    return std::unique_lock<std::mutex>(mutex);
}

std::optional<PasteMode> retired_auto_paste(Json const& document)
{
    auto const* value = at_pointer(document, "/interaction/auto_paste_enabled");
    if (!value)
        value = at_pointer(document, "/auto_paste_enabled");
    if (!value || !value->is_boolean())
        return std::nullopt;
    return value->get<bool>() ? PasteMode::Safe : PasteMode::Off;
}

std::optional<bool> retired_formatting_switch(Json const& document)
{
    for (auto pointer : { "/speech/formatting/enabled", "/ai_formatting_enabled" }) {
        if (auto const* value = at_pointer(document, pointer); value && value->is_boolean())
            return value->get<bool>();
    }
    return std::nullopt;
}

Result<bool> remove_json_keys_at(Json& document, std::span<std::string_view const> path, std::span<std::string_view const> keys)
{
    Json* node = &document;
    for (auto step : path) {
        if (!node->is_object())
            return false;
        auto it = node->find(std::string(step));
        if (it == node->end())
            return false;
        node = &*it;
    }
    if (!node->is_object()) {
        std::string dotted;
        for (auto step : path) {
            if (!dotted.empty())
                dotted += '.';
            dotted += step;
        }
        return err(ErrorKind::invalid_argument, "settings path {} must be an object", dotted.empty() ? "<root>" : dotted);
    }
    bool removed = false;
    for (auto key : keys)
        removed |= node->erase(std::string(key)) > 0;
    return removed;
}

void fold_retired_formatting_switch(UserSettings& settings, std::optional<bool> switch_state)
{
    if (switch_state == false)
        settings.formatting_level = std::string(as_str(FormattingPolicy::Off));
}

Result<void> remove_agent_owned_state()
{
    auto guard = TRY(enter_app_data_io());
    auto lock = settings_io_lock();
    auto path = settings_path();
    if (!TRY(path_present(path)))
        return {};
    auto text = TRY(read_file_bounded(path, metadata_read_limit));
    auto document = TRY_CONTEXT(parse_json(text), "parse {}", path.string());

    bool nested = document.is_object() && document.contains("schema_version");
    TRY_CONTEXT(check_document(document, nested), "read {}", path.string());

    std::vector<Removal> removals;
    if (nested) {
        removals = {
            { { "speech", "assistive" }, { "llm_endpoint", "llm_model", "provider" } },
            { { "system" }, { "agent_workspace_roots", "openai_oauth_client_id", "anthropic_oauth_client_id", "xai_oauth_client_id" } },
            { { "agent" }, { "permissions", "capabilities" } },
            { { "interaction" }, { "agent_enter_sends", "agent_auto_send", "agent_send_hold_sec" } },
        };
    } else {
        removals = {
            { {},
                { "llm_assistive_endpoint", "llm_assistive_model", "llm_assistive_provider", "openai_oauth_client_id",
                    "anthropic_oauth_client_id", "xai_oauth_client_id", "agent_workspace_roots", "agent_permissions",
                    "agent_capabilities", "agent_enter_sends", "agent_auto_send", "agent_send_hold_sec" } },
        };
    }
    bool removed = false;
    for (auto const& removal : removals)
        removed |= TRY(remove_json_keys_at(document, removal.path, removal.keys));
    TRY_CONTEXT(check_document(document, nested), "read edited {}", path.string());
    if (!removed)
        return {};
    // Rewritten as a whole: members of every object in ascending key order.
    TRY(write_json_atomic(path, dump_json(document, JsonStyle::pretty)));
    log::info("palavo::config", "Removed agent-owned settings from {}", path.string());
    return {};
}

} // namespace palavo::config
