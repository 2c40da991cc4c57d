#include <palavo/config/settings/user_settings.h>

#include "settings/settings_json.h"
#include "text_util.h"

#include <palavo/base/enum_names.h>

#include <charconv>
#include <cmath>

namespace palavo::config {

namespace {

#define PALAVO_COUNT_FIELD(type, name) +1
static_assert(0 PALAVO_USER_SETTINGS_FIELDS(PALAVO_COUNT_FIELD) == user_settings_field_count);
#undef PALAVO_COUNT_FIELD

// --- debug text ---

std::string debug_value(bool value) { return value ? "true" : "false"; }
std::string debug_value(std::uint32_t value) { return std::to_string(value); }
std::string debug_value(std::uint64_t value) { return std::to_string(value); }
std::string debug_value(std::int32_t value) { return std::to_string(value); }
std::string debug_value(std::string const& value) { return text::debug_quoted(value); }
std::string debug_value(PasteMode value) { return std::string(debug_name(value)); }
std::string debug_value(AudioRetention value) { return std::string(debug_name(value)); }
std::string debug_value(JsonBlob const& value) { return value.text(); }

std::string debug_value(float value) { return text::debug_float(widen_f32(value)); }
std::string debug_value(double value) { return text::debug_float(value); }

std::string debug_value(ModeBinding const& value)
{
    return fmt::format("ModeBinding {{ mode: {}, binding: {} }}", debug_name(value.mode), debug_name(value.binding));
}

std::string debug_value(llm::CustomProvider const& value)
{
    return fmt::format("CustomProvider {{ id: {}, name: {}, wire: {}, endpoint: {} }}", text::debug_quoted(value.id),
        text::debug_quoted(value.name), llm::debug_name(value.wire), text::debug_quoted(value.endpoint));
}

std::string debug_value(KeyMove const& value)
{
    return fmt::format("KeyMove {{ from: {}, to: {} }}", text::debug_quoted(value.from), text::debug_quoted(value.to));
}

std::string debug_value(PendingEnvKeyImport const& value)
{
    return fmt::format("PendingEnvKeyImport {{ env_path: {}, source: {}, target: {} }}", text::debug_quoted(value.env_path),
        text::debug_quoted(value.source), text::debug_quoted(value.target));
}

template<typename T>
std::string debug_value(std::vector<T> const& values)
{
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += debug_value(values[i]);
    }
    return out + "]";
}

template<typename T>
std::string debug_value(std::optional<T> const& value)
{
    return value ? "Some(" + debug_value(*value) + ")" : std::string("None");
}

// The written names and the variant names, in the order of the values.
constexpr std::string_view policy_names[] = { "off", "correction", "smart", "max" };
constexpr std::string_view policy_debug_names[] = { "Off", "Correction", "Smart", "Vez" };
static_assert(std::size(policy_names) == std::size_t(FormattingPolicy::Vez) + 1);
static_assert(std::size(policy_debug_names) == std::size(policy_names));

} // namespace

std::string_view as_str(FormattingPolicy policy) { return enum_name(policy_names, policy, "correction"); }

std::string_view debug_name(FormattingPolicy policy) { return enum_name(policy_debug_names, policy, "Correction"); }

namespace formatting_policy {

Result<FormattingPolicy> parse(std::string_view text)
{
    auto word = text::trim(text);
    if (word == "off" || word == "raw")
        return FormattingPolicy::Off;
    if (word == "correction" || word == "medium")
        return FormattingPolicy::Correction;
    if (word == "smart")
        return FormattingPolicy::Smart;
    if (word == "max" || word == "creative")
        return FormattingPolicy::Vez;
    return err(ErrorKind::invalid_argument, "unknown FORMATTING_LEVEL {}; expected off, correction, smart, or max", text::debug_quoted(word));
}

Result<FormattingPolicy> resolve(std::optional<std::string_view> primary, std::optional<std::string_view> fallback)
{
    if (primary)
        return parse(*primary);
    if (fallback)
        return parse(*fallback);
    return FormattingPolicy::Correction;
}

} // namespace formatting_policy

Result<JsonBlob> JsonBlob::from_text(std::string_view text)
{
    auto value = TRY_CONTEXT(parse_json(text), "parse JSON object");
    if (!value.is_object())
        return std::unexpected(type_error(JsonPlace {}, value, "a map"));
    return JsonBlobAccess::make(dump_json(value, JsonStyle::compact));
}

OrderedJson flat_json(UserSettings const& settings)
{
    OrderedJson out = OrderedJson::object();
#define PALAVO_PUT_FIELD(type, name) put_field(out, #name, settings.name);
    PALAVO_USER_SETTINGS_FIELDS(PALAVO_PUT_FIELD)
#undef PALAVO_PUT_FIELD
    return out;
}

Result<UserSettings> user_settings_from_flat_json(Json const& value, DuplicateKeys const* duplicates)
{
    JsonPlace root { {}, {}, duplicates };
    if (!value.is_object())
        return std::unexpected(type_error(root, value, "struct UserSettings"));
    UserSettings settings;
    auto member = [&](char const* name) -> Result<Json const*> {
        if (duplicates && duplicates->contains("", name))
            return err(ErrorKind::corrupt, "duplicate field `{}`", name);
        auto it = value.find(name);
        return it == value.end() ? nullptr : &*it;
    };
#define PALAVO_TAKE_FIELD(type, name) TRY(read_field(TRY(member(#name)), root.child(#name), settings.name));
    PALAVO_USER_SETTINGS_FIELDS(PALAVO_TAKE_FIELD)
#undef PALAVO_TAKE_FIELD
    return settings;
}

std::string UserSettings::to_flat_json_text(bool pretty) const
{
    return dump_json(flat_json(*this), pretty ? JsonStyle::pretty : JsonStyle::compact);
}

Result<UserSettings> UserSettings::from_flat_json_text(std::string_view text)
{
    DuplicateKeys duplicates;
    auto value = TRY(parse_json(text, &duplicates));
    return user_settings_from_flat_json(value, &duplicates);
}

std::string UserSettings::debug_text() const
{
    std::string out = "UserSettings {";
    bool first = true;
#define PALAVO_DEBUG_FIELD(type, name)                               \
    out += first ? " " : ", ";                                    \
    first = false;                                                \
    out += #name ": ";                                            \
    out += debug_value(name);
    PALAVO_USER_SETTINGS_FIELDS(PALAVO_DEBUG_FIELD)
#undef PALAVO_DEBUG_FIELD
    return out + " }";
}

std::string_view default_sound_name() { return "Tink"; }
std::string_view default_local_model() { return "whisper-large-v3-turbo"; }

std::string_view default_cloud_refine_endpoint() { return "https://api.corvane.ai/v1/audio/transcriptions"; }

std::string_view default_transcript_tag_template()
{
    return "<palavo mode=\"{mode}\" lang=\"{lang}\">\n{text}\n</palavo>";
}

float normalize_whisper_context_window_sec(float seconds)
{
    if (!std::isfinite(seconds))
        return 8.0f;
    float clamped = std::clamp(seconds, 0.5f, 10.0f);
    float stepped = std::round(clamped * 2.0f) / 2.0f;
    return std::clamp(stepped, 0.5f, 10.0f);
}

std::vector<ModeBinding> mode_bindings_normalized(UserSettings const& settings)
{
    auto defaults = default_mode_bindings();
    std::vector<ModeBinding> out(defaults.begin(), defaults.end());
    if (!settings.mode_bindings)
        return out;
    for (auto const& stored : *settings.mode_bindings) {
        auto it = std::ranges::find(out, stored.mode, &ModeBinding::mode);
        if (it != out.end())
            it->binding = stored.binding;
        else
            out.push_back(stored);
    }
    return out;
}

ShortcutBinding mode_binding_for(UserSettings const& settings, WorkMode mode)
{
    auto bindings = mode_bindings_normalized(settings);
    auto it = std::ranges::find(bindings, mode, &ModeBinding::mode);
    return it == bindings.end() ? ShortcutBinding::Disabled : it->binding;
}

std::string cloud_refine_endpoint_or_default(UserSettings const& settings)
{
    if (settings.stt_cloud_refine_endpoint) {
        auto trimmed = text::trim(*settings.stt_cloud_refine_endpoint);
        if (!trimmed.empty())
            return std::string(trimmed);
    }
    return std::string(default_cloud_refine_endpoint());
}

} // namespace palavo::config

namespace palavo::llm {

ProviderRegistry ProviderRegistry::from_settings(config::UserSettings const& settings)
{
    return ProviderRegistry(settings.llm_custom_providers);
}

} // namespace palavo::llm
