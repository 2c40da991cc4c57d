// JSON plumbing of the settings code: parsing with duplicate-key tracking, the
// printer (shortest floats, null for non-finite, two-space pretty form), typed
// value readers with readable errors, and the JSON forms of the settings types.
// Private to palavo_config; the settings store builds on it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <palavo/base/error.h>
#include <palavo/base/json.h>
#include <palavo/config/settings/user_settings.h>

namespace palavo::config {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

struct JsonBlobAccess {
    static JsonBlob make(std::string compact)
    {
        JsonBlob blob;
        blob.m_text = std::move(compact);
        return blob;
    }
};

// The keys that occurred more than once in one object, as (JSON pointer of the
// object, key). The parsed value keeps the last occurrence.
using DuplicateKeys = palavo::json::RepeatedKeys;

// Deeper nesting is refused when parsing, so that no reader or printer recurses without bound.
inline constexpr int max_json_depth = 128;

// Parses JSON text through the strict reader of base (text after the value or
// a NUL byte, nesting past `max_json_depth` and a text past
// `metadata_read_limit` are refused, as `corrupt`). A repeated key is not
// refused here but where a reader reads it: with `duplicates` it is recorded
// there; the value keeps its last occurrence.
Result<Json> parse_json(std::string_view text, DuplicateKeys* duplicates = nullptr);

enum class JsonStyle : bool { compact, pretty };
// Serialises in the settings file's style: two-space indentation when pretty,
// floats in their shortest round-trip form ("8.0", "0.7"), NaN and infinities as
// null, strings as UTF-8 (invalid bytes replaced).
std::string dump_json(OrderedJson const& value, JsonStyle style);
std::string dump_json(Json const& value, JsonStyle style);

// The double whose shortest decimal form is that of the float, so that 0.7f
// prints as 0.7 rather than 0.699999988079071.
double widen_f32(float value);

// Where a reader is: the dotted path for messages, the JSON pointer for the
// duplicate-key lookup, and the duplicates of the parse (none for a generic value).
struct JsonPlace {
    std::string path;
    std::string pointer;
    DuplicateKeys const* duplicates { nullptr };

    JsonPlace child(std::string_view key) const;
    JsonPlace index(std::size_t i) const;
    std::string describe() const { return path.empty() ? std::string("<root>") : path; }
};

Error type_error(JsonPlace const& place, Json const& value, std::string_view expected);

// Readers: an absent value (nullptr) and JSON null give none.
Result<std::optional<bool>> read_bool(Json const* value, JsonPlace const& place);
Result<std::optional<std::uint32_t>> read_u32(Json const* value, JsonPlace const& place);
Result<std::optional<std::uint64_t>> read_u64(Json const* value, JsonPlace const& place);
Result<std::optional<std::int32_t>> read_i32(Json const* value, JsonPlace const& place);
Result<std::optional<float>> read_f32(Json const* value, JsonPlace const& place);
Result<std::optional<double>> read_f64(Json const* value, JsonPlace const& place);
Result<std::optional<std::string>> read_string(Json const* value, JsonPlace const& place);
Result<std::optional<std::vector<std::string>>> read_string_list(Json const* value, JsonPlace const& place);
Result<std::optional<PasteMode>> read_paste_mode(Json const* value, JsonPlace const& place);
Result<std::optional<AudioRetention>> read_audio_retention(Json const* value, JsonPlace const& place);
Result<std::optional<std::vector<ModeBinding>>> read_mode_bindings(Json const* value, JsonPlace const& place);
Result<std::optional<std::vector<llm::CustomProvider>>> read_custom_providers(Json const* value, JsonPlace const& place);
Result<std::optional<std::vector<KeyMove>>> read_key_moves(Json const* value, JsonPlace const& place);
Result<std::optional<std::vector<PendingEnvKeyImport>>> read_env_key_imports(Json const* value, JsonPlace const& place);
// A JSON object kept as compact text.
Result<std::optional<JsonBlob>> read_object_blob(Json const* value, JsonPlace const& place);

// The members of a record given as an object (by key; a duplicated key is
// refused when the parse tracked duplicates) or as an array (by position;
// missing trailing elements are absent, extra ones an error).
Result<std::vector<Json const*>> record_members(Json const* value, JsonPlace const& place, std::string_view type_name,
    std::span<std::string_view const> keys);

OrderedJson to_json(ModeBinding const& binding);
OrderedJson to_json(KeyMove const& move);
OrderedJson to_json(PendingEnvKeyImport const& import);
OrderedJson to_json(JsonBlob const& blob);

// One field into an object: written only when set (plain lists only when non-empty).
void put_field(OrderedJson& out, char const* name, std::optional<bool> const& value);
void put_field(OrderedJson& out, char const* name, std::optional<std::uint32_t> const& value);
void put_field(OrderedJson& out, char const* name, std::optional<std::uint64_t> const& value);
void put_field(OrderedJson& out, char const* name, std::optional<std::int32_t> const& value);
void put_field(OrderedJson& out, char const* name, std::optional<float> const& value);
void put_field(OrderedJson& out, char const* name, std::optional<double> const& value);
void put_field(OrderedJson& out, char const* name, std::optional<std::string> const& value);
void put_field(OrderedJson& out, char const* name, std::optional<PasteMode> const& value);
void put_field(OrderedJson& out, char const* name, std::optional<AudioRetention> const& value);
void put_field(OrderedJson& out, char const* name, std::optional<JsonBlob> const& value);
void put_field(OrderedJson& out, char const* name, std::optional<std::vector<ModeBinding>> const& value);
void put_field(OrderedJson& out, char const* name, std::optional<std::vector<std::string>> const& value);
void put_field(OrderedJson& out, char const* name, std::vector<llm::CustomProvider> const& value);
void put_field(OrderedJson& out, char const* name, std::vector<KeyMove> const& value);
void put_field(OrderedJson& out, char const* name, std::vector<PendingEnvKeyImport> const& value);

// One field from a member (nullptr when absent); a plain list reads as empty when absent.
Result<void> read_field(Json const* value, JsonPlace const& place, std::optional<bool>& field);
Result<void> read_field(Json const* value, JsonPlace const& place, std::optional<std::uint32_t>& field);
Result<void> read_field(Json const* value, JsonPlace const& place, std::optional<std::uint64_t>& field);
Result<void> read_field(Json const* value, JsonPlace const& place, std::optional<std::int32_t>& field);
Result<void> read_field(Json const* value, JsonPlace const& place, std::optional<float>& field);
Result<void> read_field(Json const* value, JsonPlace const& place, std::optional<double>& field);
Result<void> read_field(Json const* value, JsonPlace const& place, std::optional<std::string>& field);
Result<void> read_field(Json const* value, JsonPlace const& place, std::optional<PasteMode>& field);
Result<void> read_field(Json const* value, JsonPlace const& place, std::optional<AudioRetention>& field);
Result<void> read_field(Json const* value, JsonPlace const& place, std::optional<JsonBlob>& field);
Result<void> read_field(Json const* value, JsonPlace const& place, std::optional<std::vector<ModeBinding>>& field);
Result<void> read_field(Json const* value, JsonPlace const& place, std::optional<std::vector<std::string>>& field);
Result<void> read_field(Json const* value, JsonPlace const& place, std::vector<llm::CustomProvider>& field);
Result<void> read_field(Json const* value, JsonPlace const& place, std::vector<KeyMove>& field);
Result<void> read_field(Json const* value, JsonPlace const& place, std::vector<PendingEnvKeyImport>& field);

// The flat form as a JSON value, and the reader from a parsed value.
OrderedJson flat_json(UserSettings const& settings);
Result<UserSettings> user_settings_from_flat_json(Json const& value, DuplicateKeys const* duplicates = nullptr);

// The nested document as a JSON value (table order), and the reader from a
// parsed value (duplicates already collapsed by the parse).
OrderedJson settings_v2_to_json(SettingsV2 const& document);
Result<SettingsV2> settings_v2_from_json(Json const& value);

} // namespace palavo::config
