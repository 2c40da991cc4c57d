/*
 * Turns captured runtime inputs into a record and that record into JSON text. The work is in two
 * steps: `redacted` copies the inputs and swaps speech keys, lane keys and credential variables
 * for presence marks, then `to_json_text` writes what the record holds without looking back at the
 * inputs. User settings take a longer way through a write, read and write-again comparison, which
 * shows the keys that a reader would fill in by itself. Parts that already have a JSON form of
 * their own are parsed and nested, and a part that fails to parse fails the whole text.
 */
#include <palavo/config_snapshot/captured_inputs.h>

#include <palavo/base/utf8.h>
#include <palavo/config/environment/env_registry.h>

#include <nlohmann/json.hpp>

namespace palavo::config {

namespace {

using OrderedJson = nlohmann::ordered_json;

Result<OrderedJson> parse_ordered(std::string_view text, std::string_view what)
{
    // The last argument turns exceptions off, so malformed text comes back as a discarded value
    // and leaves here as an error result.
    auto value = OrderedJson::parse(text, nullptr, false);
    if (value.is_discarded())
        return err("serialize {}: not JSON", what);
    return value;
}

// Inserts null for every key of `normalized` that `exact` lacks, recursively through objects.
void pin_omitted_keys(OrderedJson& exact, OrderedJson const& normalized)
{
    // Arrays and plain values are not compared: a key that `exact` already holds keeps its value.
    // With {"a":1} against {"a":5,"b":2} the result is {"a":1,"b":null}.
    if (!exact.is_object() || !normalized.is_object())
        return;
    for (auto const& [key, value] : normalized.items()) {
        auto it = exact.find(key);
        if (it != exact.end())
            pin_omitted_keys(*it, value);
        else
            exact[key] = nullptr;
    }
}

Result<OrderedJson> exact_user_settings_json(UserSettings const& settings)
{
    auto exact = TRY(parse_ordered(settings.to_flat_json_text(), "user settings"));
    // Reading the text back applies the reader's defaults, so a key found in the second text but
    // not in the first is one the settings did not hold.
    auto reread = TRY_CONTEXT(UserSettings::from_flat_json_text(settings.to_flat_json_text()), "read back user settings");
    auto normalized = TRY(parse_ordered(reread.to_flat_json_text(), "user settings"));
    // Reading fills the plain lists with empty lists; the flat form leaves empty ones out.
    for (auto const* list : { "llm_custom_providers", "pending_key_moves", "pending_env_key_imports" })
        if (!normalized.contains(list))
            normalized[list] = OrderedJson::array();
    // The three lists have to be in `normalized` before this call, otherwise an omitted list would
    // be missing from both sides and get no null.
    pin_omitted_keys(exact, normalized);
    return exact;
}

OrderedJson override_json(RecordedOverride const& value)
{
    // A variable set to an empty text gives {"state":"set","value":""}, which stays distinct from
    // an absent one because "value" is written for the set state alone.
    OrderedJson out = OrderedJson::object();
    switch (value.state) {
    case CapturedEnvValue::State::Set:
        out["state"] = "set";
        out["value"] = value.value;
        break;
    case CapturedEnvValue::State::Absent:
        out["state"] = "absent";
        break;
    case CapturedEnvValue::State::NotUnicode:
        out["state"] = "not_unicode";
        break;
    }
    return out;
}

// A variable whose value is a credential: marked secret in the registry, or
// named like one.
bool secret_variable(std::string_view name)
{
    // Either mark in the registry is enough. The name endings below also cover variables that the
    // registry does not know.
    if (auto const* spec = find_env_var(name); spec && (spec->secret || spec->type == EnvVarType::Secret))
        return true;
    return name.ends_with("_API_KEY") || name.ends_with("_TOKEN") || name.ends_with("_SECRET");
}

} // namespace

CapturedInputsRecord CapturedInputsRecord::redacted(CapturedRuntimeInputs const& inputs)
{
    // The calibration goes through the constructor; the other fields are filled one by one from
    // copies, so the inputs stay as they were.
    CapturedInputsRecord record(inputs.energy_calibration);
    record.values = inputs.config;
    // A key that was not set stays unset, so the record still shows whether there was one.
    for (auto* key : { &record.values.stt_file_api_key, &record.values.stt_live_api_key })
        if (*key)
            *key = std::string(redacted_present);
    record.user_settings = inputs.settings;
    record.settings_path = inputs.settings_path.string();
    // The settings text is kept only when it is valid UTF-8. Otherwise it stays empty and is later
    // written as null, just as when no bytes were captured.
    if (inputs.settings_bytes && is_valid_utf8(*inputs.settings_bytes))
        record.settings_text = *inputs.settings_bytes;
    record.env_overlay_keys = inputs.env_overlay_keys;
    record.loaded_at_unix_ms = inputs.loaded_at_unix_ms;
    record.energy_calibration_path = inputs.energy_calibration_path.string();
    record.overrides = inputs.env;
    // A card never holds a secret: a set credential variable is kept only as present.
    for (auto& [name, value] : record.overrides)
        if (value.state == CapturedEnvValue::State::Set && secret_variable(name))
            value.value = std::string(redacted_present);
    // Presence is whether the optional holds a value; the key text itself is not copied.
    for (auto const& [name, credential] : inputs.lane_credentials)
        record.credentials[name] = RecordedCredential { credential.api_key.has_value(), credential.signed_in };
    record.prompts = inputs.prompts;
    record.repair_receipt = inputs.repair;
    return record;
}

Result<std::string> exact_user_settings(UserSettings const& settings)
{
    return TRY(exact_user_settings_json(settings)).dump();
}

Result<std::string> CapturedInputsRecord::to_json_text(bool pretty) const
{
    // The ordered JSON type keeps insertion order, so the order of these assignments is the key
    // order of the output. Moving one changes the text for the same record.
    OrderedJson out = OrderedJson::object();
    // The configuration's own JSON form never holds a key, whatever `values` carries.
    out["values"] = TRY(parse_ordered(values.to_json_text(false), "runtime configuration"));
    out["user_settings"] = TRY(exact_user_settings_json(user_settings));
    out["settings_path"] = settings_path;
    out["settings_text"] = settings_text ? OrderedJson(*settings_text) : OrderedJson(nullptr);
    out["env_overlay_keys"] = env_overlay_keys;
    out["loaded_at_unix_ms"] = loaded_at_unix_ms;
    out["energy_calibration_path"] = energy_calibration_path;
    out["energy_calibration"] = TRY(parse_ordered(energy_calibration.to_json(), "energy calibration"));
    OrderedJson recorded_overrides = OrderedJson::object();
    // The map iterates by sorted name, which keeps the order of the entries the same from run to
    // run.
    for (auto const& [name, value] : overrides)
        recorded_overrides[name] = override_json(value);
    out["overrides"] = std::move(recorded_overrides);
    OrderedJson recorded_credentials = OrderedJson::object();
    for (auto const& [name, credential] : credentials) {
        OrderedJson entry = OrderedJson::object();
        entry["api_key_present"] = credential.api_key_present;
        entry["signed_in"] = credential.signed_in;
        recorded_credentials[name] = std::move(entry);
    }
    out["credentials"] = std::move(recorded_credentials);
    out["prompts"] = TRY(parse_ordered(prompts.to_json_text(), "prompts"));
    out["repair_receipt"] = TRY(parse_ordered(repair_receipt.to_json_text(), "repair receipt"));
    // Invalid UTF-8 in paths or values is replaced rather than refused.
    return out.dump(pretty ? 2 : -1, ' ', false, OrderedJson::error_handler_t::replace);
}

} // namespace palavo::config
