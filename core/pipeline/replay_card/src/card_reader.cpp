/*
 * Turns the JSON text of a replay card, or of its settings record alone, back into typed values.
 * Both entry points parse the text under one set of bounds, walk the parsed tree object by object,
 * and send a refusal through a step that adds the line and column. Fields are fetched by their
 * index in a key table, so the order of a table and the numbers in the calls have to change
 * together. The last function converts a settings record that has been read into runtime inputs.
 */
#include <palavo/replay_card/card_reader.h>

#include <array>
#include <vector>

#include <palavo/base/json.h>
#include <palavo/base/json_position.h>

#include "card_fields.h"

namespace palavo::replay_card {

// The position of the name in `capture_turn_intent_names` is cast straight to the enum, so that
// list has to stay in the order of the enumerators: a name found at position 1 becomes the
// enumerator with value 1.
Result<streaming::CaptureTurnIntent> CaptureTurnName::read(palavo::json::Json const& value, std::string_view) const
{
    if (value.is_object()) {
        // The size is checked before `begin()` is dereferenced, since an empty map has no first
        // entry to look at.
        if (value.size() != 1)
            return err(ErrorKind::corrupt, "invalid value: map, expected map with a single key");
        auto const only = value.begin();
        std::string const name = only.key();
        // Checked before the name is looked up, so a map with both an unknown name and a value
        // other than null is refused for the value.
        if (!only.value().is_null())
            return palavo::json::invalid_type(only.value(), "unit variant");
        return streaming::CaptureTurnIntent(TRY(palavo::json::name_index(name, streaming::capture_turn_intent_names)));
    }
    return streaming::CaptureTurnIntent(TRY(palavo::json::variant_index(value, streaming::capture_turn_intent_names)));
}

namespace {

using palavo::json::FieldReader;
using palavo::json::Json;

// `read_record` addresses these by position: 0 is "values", 7 is "energy_calibration", 11 is
// "repair_receipt". A key inserted in the middle shifts the numbers after it.
constexpr std::array<std::string_view, 12> record_keys { "values", "user_settings", "settings_path", "settings_text",
    "env_overlay_keys", "loaded_at_unix_ms", "energy_calibration_path", "energy_calibration", "overrides", "credentials",
    "prompts", "repair_receipt" };
// The order matters to the switch in `read_overrides`: 0 is set, 1 is absent, and what remains is
// taken as not_unicode. A fourth state added here would land in that default branch too.
constexpr std::array<std::string_view, 3> override_states { "set", "absent", "not_unicode" };
constexpr std::array<std::string_view, 2> credential_keys { "api_key_present", "signed_in" };

// `positioned` hands the same depth limit to its search, so the parse and the search for a
// failure's place go by one number.
palavo::json::ReadBounds bounds() { return { .max_bytes = card_read_limit, .max_depth = card_max_depth, .kind = ErrorKind::corrupt }; }

Result<std::map<std::string, config::RecordedOverride>> read_overrides(Json const& value)
{
    // `items()` walks arrays as well, with the index as the key, so without this check a list
    // would be read as overrides named "0", "1" and so on.
    if (!value.is_object())
        return palavo::json::invalid_type(value, "a map");
    std::map<std::string, config::RecordedOverride> out;
    static constexpr std::array<std::string_view, 2> keys { "state", "value" };
    for (auto const& [name, entry] : value.items()) {
        // A lambda, so that each `TRY` inside it leaves the lambda and not the outer function; the
        // override's name is then added to the error in one place below.
        auto read = [&]() -> Result<config::RecordedOverride> {
            auto f = TRY(FieldReader::of(entry, "RecordedOverride", keys, { .array_form = false }));
            auto state = TRY(f.get(0, [](Json const& v) { return palavo::json::variant_index(v, override_states); }));
            switch (state) {
            // "value" is fetched in this branch alone; the other two states are built without
            // looking at it.
            case 0:
                return config::CapturedEnvValue::set(TRY(f.get(1, palavo::json::text_of)));
            case 1:
                return config::CapturedEnvValue::absent();
            default:
                return config::CapturedEnvValue::not_unicode();
            }
        };
        // One entry that does not read refuses the whole map, and the map filled so far is
        // dropped.
        out[name] = TRY_CONTEXT(read(), "{}", name);
    }
    return out;
}

// A recorded credential is two flags per name, whether an API key was present and whether the user
// was signed in. No key text is read here.
Result<std::map<std::string, config::RecordedCredential>> read_credentials(Json const& value)
{
    if (!value.is_object())
        return palavo::json::invalid_type(value, "a map");
    std::map<std::string, config::RecordedCredential> out;
    for (auto const& [name, entry] : value.items()) {
        auto f = TRY_CONTEXT(FieldReader::of(entry, "RecordedCredential", credential_keys), "{}", name);
        config::RecordedCredential credential;
        credential.api_key_present = TRY(f.get(0, palavo::json::bool_of));
        credential.signed_in = TRY(f.get(1, palavo::json::bool_of));
        out[name] = credential;
    }
    return out;
}

// The four prompts as the take composed them (its custom files included), so
// the rebuilt snapshot seals the same prompt texts.
Result<config::CapturedPrompt> read_prompt(Json const& value)
{
    static constexpr std::array<std::string_view, 3> keys { "content", "source", "tuning" };
    // The position is cast to `PromptSource`, so "ReadError" gives the enumerator with value 2.
    // Reordering this list changes what existing cards mean.
    static constexpr std::array<std::string_view, 3> sources { "CustomFile", "BuiltInFallback", "ReadError" };
    auto f = TRY(FieldReader::of(value, "CapturedPrompt", keys));
    config::CapturedPrompt prompt;
    prompt.content = TRY(f.get(0, palavo::json::text_of));
    prompt.source = config::PromptSource(TRY(f.get(1, [](Json const& v) { return palavo::json::variant_index(v, sources); })));
    // Read through `optional`, unlike the two fields above, so a prompt without tuning is still
    // accepted.
    prompt.tuning = TRY(f.optional(2, palavo::json::text_of));
    return prompt;
}

Result<config::CapturedRuntimePrompts> read_prompts(Json const& value)
{
    static constexpr std::array<std::string_view, 4> keys { "correction", "smart", "max", "assistive" };
    auto f = TRY(FieldReader::of(value, "CapturedRuntimePrompts", keys));
    config::CapturedRuntimePrompts prompts;
    prompts.correction = TRY(f.get(0, read_prompt));
    prompts.smart = TRY(f.get(1, read_prompt));
    prompts.max = TRY(f.get(2, read_prompt));
    prompts.assistive = TRY(f.get(3, read_prompt));
    return prompts;
}

// One repair action: an object whose one key names the kind.
Result<config::RepairAction> read_repair_action(Json const& value)
{
    using Kind = config::RepairAction::Kind;
    // Used twice: the position is cast to `Kind`, so the order has to follow the enumerators, and
    // the text serves as the record name in `text_field`.
    static constexpr std::array<std::string_view, 6> kinds { "FieldReset", "RetiredEngineSettingRemoved", "FileRecreated", "SeededFromPack",
        "UnknownEnvKey", "PrecedenceNote" };
    if (!value.is_object())
        return palavo::json::invalid_type(value, "string or map");
    if (value.size() != 1)
        return err(ErrorKind::corrupt, "invalid value: map, expected map with a single key");
    auto const only = value.begin();
    auto const kind = Kind(TRY(palavo::json::name_index(only.key(), kinds)));
    auto const& fields = only.value();
    // Five of the six kinds carry a single text and differ just in its key. For {"FileRecreated":
    // {"reason": "x"}} the call `text_field("reason")` yields "x".
    auto text_field = [&](std::string_view key) -> Result<std::string> {
        std::array<std::string_view, 1> const names { key };
        auto f = TRY(FieldReader::of(fields, kinds[std::size_t(kind)], names, { .array_form = false }));
        return f.get(0, palavo::json::text_of);
    };
    switch (kind) {
    case Kind::FieldReset: {
        static constexpr std::array<std::string_view, 3> keys { "field", "from", "to" };
        auto f = TRY(FieldReader::of(fields, "FieldReset", keys, { .array_form = false }));
        // The old and new values may be of any JSON type, so they are kept as JSON text: the
        // number 5 becomes 5, and the string a becomes "a" with its quotes.
        auto const dump = [](Json const& v) -> Result<std::string> { return v.dump(); };
        return config::RepairAction::field_reset(TRY(f.get(0, palavo::json::text_of)), TRY(f.get(1, dump)), TRY(f.get(2, dump)));
    }
    case Kind::RetiredEngineSettingRemoved:
        return config::RepairAction::retired_engine_setting_removed(TRY(text_field("field")));
    case Kind::SeededFromPack:
        return config::RepairAction::seeded_from_pack(TRY(text_field("field")));
    case Kind::FileRecreated:
        return config::RepairAction::file_recreated(TRY(text_field("reason")));
    case Kind::UnknownEnvKey:
        return config::RepairAction::unknown_env_key(TRY(text_field("key")));
    case Kind::PrecedenceNote:
        break;
    }
    // PrecedenceNote is handled after the switch, so no path can run off the end of the function
    // without a result.
    return config::RepairAction::precedence_note(TRY(text_field("key")));
}

Result<config::ConfigUnrepairable> read_unrepairable(Json const& value)
{
    static constexpr std::array<std::string_view, 2> keys { "path", "reason" };
    auto f = TRY(FieldReader::of(value, "ConfigUnrepairable", keys));
    // Read into locals one after the other, so when both fields are bad the refusal is about
    // "path".
    auto path = TRY(f.get(0, palavo::json::text_of));
    auto reason = TRY(f.get(1, palavo::json::text_of));
    return config::ConfigUnrepairable { std::move(path), std::move(reason) };
}

Result<config::RepairReceipt> read_repair_receipt(Json const& value)
{
    static constexpr std::array<std::string_view, 3> keys { "actions", "backups", "unrepairable" };
    auto f = TRY(FieldReader::of(value, "RepairReceipt", keys));
    config::RepairReceipt receipt;
    // All three lists go through `list_or_empty` and not `get`, so a receipt that leaves one out
    // gives an empty list.
    receipt.actions = TRY(f.list_or_empty(0, palavo::json::list_of(read_repair_action)));
    receipt.backups = TRY(f.list_or_empty(1, palavo::json::list_of(palavo::json::text_of)));
    receipt.unrepairable = TRY(f.list_or_empty(2, palavo::json::list_of(read_unrepairable)));
    return receipt;
}

Result<config::CapturedInputsRecord> read_record(Json const& value)
{
    auto f = TRY(FieldReader::of(value, "CapturedInputsRecord", record_keys));
    // Key 7 is read ahead of key 0 because the record can't be constructed without its
    // calibration. A record with several bad fields is therefore refused for the calibration
    // first.
    auto const* calibration_json = TRY(f.required(7));
    auto calibration = TRY_CONTEXT(calibration::SealedEnergyCalibration::from_json(calibration_json->dump()), "energy_calibration");
    config::CapturedInputsRecord record(std::move(calibration));
    auto const* values = TRY(f.required(0));
    // The subtree is written back to text because `Config` does its own reading from text, as the
    // calibration and the user settings do. The context names the part that failed.
    record.values = TRY_CONTEXT(config::Config::from_json_text(values->dump()), "values");
    auto const* user_settings = TRY(f.required(1));
    record.user_settings = TRY_CONTEXT(config::UserSettings::from_flat_json_text(user_settings->dump()), "user_settings");
    record.settings_path = TRY(f.get(2, palavo::json::text_of));
    record.settings_text = TRY(f.optional(3, palavo::json::text_of));
    record.env_overlay_keys = TRY(f.get(4, palavo::json::list_of(palavo::json::text_of)));
    record.loaded_at_unix_ms = TRY(f.get(5, palavo::json::integer<std::uint64_t>("loaded_at_unix_ms")));
    record.energy_calibration_path = TRY(f.get(6, palavo::json::text_of));
    record.overrides = TRY(f.get(8, read_overrides));
    record.credentials = TRY(f.get(9, read_credentials));
    record.prompts = TRY(f.get(10, read_prompts));
    record.repair_receipt = TRY(f.get(11, read_repair_receipt));
    return record;
}

// The refusal followed by where reading stopped: the byte a syntax error or a
// repeated key was found at, else the end of the text.
template<typename T>
Result<T> positioned(Result<T> result, std::string_view text, Json const* root)
{
    // A success passes through untouched, without a search of the text.
    if (result)
        return result;
    // `root` is null when the parse itself failed and there is no tree; after a parse it is the
    // tree that was being walked.
    auto const at = palavo::json::failure_position(text, root, root, card_max_depth);
    // The kind is kept and just the message grows, so a caller can still tell refusals apart by
    // kind.
    return err(result.error().kind(), "{} at line {} column {}", result.error().to_string(), at.line, at.column);
}

// A text past the bound is refused unread, without a position.
Result<Json> parse_card_text(std::string_view text)
{
    auto value = palavo::json::parse_strict(text, bounds());
    if (!value && value.error().kind() == ErrorKind::too_large)
        return value;
    return positioned(std::move(value), text, nullptr);
}

// The card's keys: its schema, its facts, its settings.
std::span<std::string_view const> card_keys()
{
    // The vector is static because a span to it is returned. It holds views, so the names they
    // point to have to live as long as the process.
    static std::vector<std::string_view> const keys = [] {
        auto const facts = palavo::json::record_keys<ReplayCardFacts>();
        // This order fixes the indices in `read_card_value`: "schema" is 0, the 14 facts take 1 to
        // 14, and "settings" is 15, the last.
        std::vector<std::string_view> out { "schema" };
        out.insert(out.end(), facts.begin(), facts.end());
        out.push_back("settings");
        return out;
    }();
    return keys;
}

Result<ReadCard> read_card_value(Json const& value)
{
    auto const keys = card_keys();
    auto f = TRY(FieldReader::of(value, "ReplayCard", keys));
    // The settings first: a card whose settings do not read is refused for them.
    auto settings = TRY(f.get(keys.size() - 1, read_record));
    ReplayCard card(std::move(settings));
    // The schema text is returned as it was read and compared with nothing here; judging it is
    // left to the caller.
    auto schema_text = TRY(f.get(0, palavo::json::text_of));
    // The 1 skips "schema", so the first fact is read from key 1. The cast limits the reading to
    // the facts part of the card, leaving the settings already moved in alone.
    TRY(palavo::json::read_fields(f, 1, static_cast<ReplayCardFacts&>(card)));
    return ReadCard { std::move(schema_text), std::move(card) };
}

} // namespace

Result<config::CapturedInputsRecord> read_captured_inputs(std::string_view text)
{
    // A parse failure leaves here with its position already added, so the call below adds one only
    // to failures of the walk, and no message gets two.
    auto value = TRY(parse_card_text(text));
    return positioned(read_record(value), text, &value);
}

Result<ReadCard> read_card(std::string_view text)
{
    auto value = TRY(parse_card_text(text));
    return positioned(read_card_value(value), text, &value);
}

// Copies field by field, and some names differ between the two types: `values` becomes `config`,
// `overrides` becomes `env`, and `settings_text` becomes `settings_bytes`. A field added to the
// record has to be added here by hand.
config::CapturedRuntimeInputs runtime_inputs_from_record(config::CapturedInputsRecord const& record)
{
    config::CapturedRuntimeInputs inputs(record.energy_calibration);
    inputs.config = record.values;
    inputs.settings = record.user_settings;
    inputs.settings_path = record.settings_path;
    inputs.env_overlay_keys = record.env_overlay_keys;
    inputs.energy_calibration_path = record.energy_calibration_path;
    inputs.prompts = record.prompts;
    inputs.repair = record.repair_receipt;
    inputs.settings_bytes = record.settings_text;
    inputs.env = record.overrides;
    // The record knows whether a key was present but not its text, so a present key becomes the
    // `redacted_present` placeholder and an absent one nullopt. The result can show that a
    // credential existed but cannot be used to sign in with it.
    for (auto const& [name, credential] : record.credentials)
        inputs.lane_credentials[name] = config::CapturedLaneCredential {
            credential.api_key_present ? std::optional<std::string>(std::string(config::redacted_present)) : std::nullopt,
            credential.signed_in };
    inputs.loaded_at_unix_ms = record.loaded_at_unix_ms;
    return inputs;
}

} // namespace palavo::replay_card
