// The reader of a `Config` written by `Config::to_json_text` (a recording's
// captured inputs): an object of its keys or an array of its values in
// declaration order, strict about types, repeats and variant names.
#include <palavo/config/runtime/config.h>

#include "runtime/config_fields.h"
#include "settings/settings_json.h"

#include <algorithm>
#include <array>
#include <type_traits>

#include <fmt/format.h>

namespace palavo::config {

namespace {

// The keys in declaration order, the order `to_json_text` writes them.
std::vector<std::string_view> const& config_keys()
{
    static auto const keys = [] {
        std::vector<std::string_view> out;
        Config const c;
        each_config_field(c, [&](std::string_view key, auto const&, ConfigFieldKind) { out.push_back(key); });
        return out;
    }();
    return keys;
}

// An array must reach `stt_live_api_key`: the five optional texts before it have no default.
std::size_t array_required()
{
    auto const& keys = config_keys();
    return std::size_t(std::find(keys.begin(), keys.end(), "stt_live_api_key") - keys.begin()) + 1;
}

Error reader_error(std::string message) { return Error(std::move(message), ErrorKind::corrupt); }

// A variant by its text form among the `count` values of E.
template<typename E>
Result<std::optional<E>> read_variant(Json const* value, JsonPlace const& place, std::size_t count)
{
    if (!value)
        return std::optional<E> {};
    if (!value->is_string())
        return std::unexpected(type_error(place, *value, "variant identifier"));
    auto const& text = value->get_ref<std::string const&>();
    std::vector<std::string_view> names;
    for (std::size_t i = 0; i < count; ++i) {
        auto const name = as_str(E(i));
        if (name == text)
            return std::optional<E>(E(i));
        names.push_back(name);
    }
    return std::unexpected(reader_error(fmt::format("{}: unknown variant `{}`, expected one of {}", place.describe(), text,
        palavo::json::expected_list(names))));
}

Result<std::optional<Language>> read_language(Json const* value, JsonPlace const& place)
{
    if (!value)
        return std::optional<Language> {};
    if (!value->is_string())
        return std::unexpected(type_error(place, *value, "variant identifier"));
    constexpr std::array<Language, 3> all { Language::Auto, Language::Polish, Language::English };
    std::vector<std::string_view> names;
    for (auto language : all) {
        if (json_text(language) == value->get_ref<std::string const&>())
            return std::optional<Language>(language);
        names.push_back(json_text(language));
    }
    return std::unexpected(reader_error(fmt::format("{}: unknown variant `{}`, expected one of {}", place.describe(),
        value->get<std::string>(), palavo::json::expected_list(names))));
}

template<typename T>
void set(std::optional<T>&& read, T& field)
{
    if (read)
        field = std::move(*read);
}


constexpr std::size_t value_count(HoldArmModifier) { return std::size_t(HoldArmModifier::Cmd) + 1; }
constexpr std::size_t value_count(DeferredInsertShortcut) { return std::size_t(DeferredInsertShortcut::CommandControlV) + 1; }
constexpr std::size_t value_count(ChannelModifier) { return std::size_t(ChannelModifier::Off) + 1; }
constexpr std::size_t value_count(PasteMode) { return std::size_t(PasteMode::Off) + 1; }
constexpr std::size_t value_count(TranscriptSendMode) { return std::size_t(TranscriptSendMode::Streaming) + 1; }
constexpr std::size_t value_count(OverlayPositionMode) { return std::size_t(OverlayPositionMode::Custom) + 1; }
constexpr std::size_t value_count(AudioRetention) { return std::size_t(AudioRetention::Forever) + 1; }

// The reader of a plain field's type: none for an absent value or null.
auto read_plain(bool const&, Json const* value, JsonPlace const& place) { return read_bool(value, place); }
auto read_plain(std::uint64_t const&, Json const* value, JsonPlace const& place) { return read_u64(value, place); }
auto read_plain(std::uint32_t const&, Json const* value, JsonPlace const& place) { return read_u32(value, place); }
auto read_plain(std::int32_t const&, Json const* value, JsonPlace const& place) { return read_i32(value, place); }
auto read_plain(float const&, Json const* value, JsonPlace const& place) { return read_f32(value, place); }
auto read_plain(std::string const&, Json const* value, JsonPlace const& place) { return read_string(value, place); }
auto read_plain(std::vector<ModeBinding> const&, Json const* value, JsonPlace const& place) { return read_mode_bindings(value, place); }
auto read_plain(Language const&, Json const* value, JsonPlace const& place) { return read_language(value, place); }
template<typename E>
    requires std::is_enum_v<E>
auto read_plain(E const&, Json const* value, JsonPlace const& place)
{
    return read_variant<E>(value, place, value_count(E {}));
}

// One field from its value: a plain field keeps its default when the value is
// absent or null, an optional one is left unset.
template<typename T>
Result<void> read_into(T& field, Json const* value, JsonPlace const& place)
{
    if constexpr (std::is_same_v<T, std::optional<std::string>>) {
        field = TRY(read_string(value, place));
    } else if constexpr (std::is_same_v<T, std::optional<double>>) {
        field = TRY(read_f64(value, place));
    } else if constexpr (std::is_same_v<T, WidgetShortcut>) {
        if (auto shortcut = TRY(read_string(value, place))) {
            auto parsed = WidgetShortcut::parse(*shortcut);
            if (!parsed)
                return std::unexpected(reader_error(fmt::format("{}: {}", place.describe(), parsed.error().to_string())));
            field = *parsed;
        }
    } else {
        set(TRY(read_plain(field, value, place)), field);
    }
    return {};
}

} // namespace

Result<Config> Config::from_json_text(std::string_view text)
{
    DuplicateKeys duplicates;
    auto value = TRY(parse_json(text, &duplicates));
    JsonPlace const root { "", "", &duplicates };
    if (!value.is_object() && !value.is_array())
        return std::unexpected(type_error(root, value, "struct Config"));
    auto const& keys = config_keys();
    if (value.is_array() && value.size() < array_required())
        return std::unexpected(reader_error(
            fmt::format("invalid length {}, expected struct Config with {} elements", value.size(), keys.size())));
    auto m = TRY(record_members(&value, root, "Config", keys));

    Config c;
    // Missing keys of a captured record read as the record's defaults, which
    // differ from a fresh configuration's only here.
    c.use_local_stt = false;
    std::size_t i = 0;
    Result<void> read;
    each_config_field(c, [&](std::string_view key, auto& member, ConfigFieldKind) {
        if (read)
            read = read_into(member, m[i], root.child(key));
        ++i;
    });
    TRY(read);
    return c;
}

} // namespace palavo::config
