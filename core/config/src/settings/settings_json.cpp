/*
 * Converts settings fields to and from JSON and words the errors for values that do not fit. On
 * reading, parse_json builds the tree and the read_field overloads pick a typed reader by the
 * field's C++ type, while a JsonPlace travels along to say where a bad value sits and which keys
 * were repeated. On writing, the put_field overloads fill an ordered object that dump_json prints.
 * Readers treat a missing or null field as unset, and a failed read leaves the target field as it
 * was.
 */
#include "settings/settings_json.h"
#include "text_util.h"

#include <palavo/base/fs.h>
#include <palavo/base/json.h>
#include <palavo/llm/provider_json.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <span>

namespace palavo::config {

namespace {

// The fields of the small records, in the order they are written; the reader
// and the writer both walk these lists.
constexpr std::array<std::string_view, 2> mode_binding_fields { "mode", "binding" };
// Positions matter as well as names: the reader unpacks by index, the writer assigns by index, and
// a record given as an array is matched to this order. Swapping two names here would swap their
// values.
constexpr std::array<std::string_view, 2> key_move_fields { "from", "to" };
constexpr std::array<std::string_view, 3> env_key_import_fields { "env_path", "source", "target" };
// Used here to check a provider's shape and repeated keys; the llm library does the actual
// conversion in both directions.
constexpr std::array<std::string_view, 4> custom_provider_fields { "id", "name", "wire", "endpoint" };

std::string escape_string(std::string const& text)
{
    // The replace handler turns invalid UTF-8 into the replacement character, where the default
    // handler would throw. The `false` leaves non-ASCII text unescaped.
    return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A finite number in the shortest form that reads back, ".0" added to a whole one.
std::string format_double(double value) { return std::isfinite(value) ? text::debug_float(value) : std::string("null"); }

// Recursive printer shared by the sorted and the ordered JSON types. `depth` is the nesting level
// of `value` and only affects indentation. For an object with member a holding [1], compact style
// gives {"a":[1]}; pretty style puts "a": [ at two spaces, 1 at four, the closing bracket at two
// and the closing brace at none.
template<typename J>
void print(J const& value, JsonStyle style, int depth, std::string& out)
{
    bool pretty = style == JsonStyle::pretty;
    // Does nothing in compact style, so the container code below serves both styles.
    auto newline = [&](int level) {
        if (pretty) {
            out += '\n';
            out.append(std::size_t(level) * 2, ' ');
        }
    };
    switch (value.type()) {
    // An object's members and an array's elements alike, one to a line when pretty.
    case J::value_t::object:
    case J::value_t::array: {
        bool object = value.is_object();
        // Returns early so that an empty container stays on one line in pretty style too.
        if (value.empty()) {
            out += object ? "{}" : "[]";
            return;
        }
        out += object ? '{' : '[';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first)
                out += ',';
            first = false;
            newline(depth + 1);
            // Only object iterators have a key; asking an array iterator for one throws.
            if (object) {
                out += escape_string(it.key());
                out += pretty ? ": " : ":";
            }
            print(it.value(), style, depth + 1, out);
        }
        newline(depth);
        out += object ? '}' : ']';
        return;
    }
    case J::value_t::string:
        out += escape_string(value.template get_ref<std::string const&>());
        return;
    // Floats bypass the library's own formatting so that format_double decides their text, with
    // null standing for infinity and NaN.
    case J::value_t::number_float:
        out += format_double(value.template get<double>());
        return;
    // Integers, booleans and null are left to the library.
    default:
        out += value.dump();
        return;
    }
}

Error read_error(JsonPlace const& place, std::string message)
{
    return Error(fmt::format("{}: {}", place.describe(), message), ErrorKind::corrupt);
}

// Reads a non-negative integer that fits T. For u32, 4294967295 is accepted and 4294967296 is
// refused as out of range; -1 is refused as an invalid value, while 1.5 or a string is refused as
// an invalid type.
template<typename T>
Result<std::optional<T>> read_unsigned(Json const* value, JsonPlace const& place, std::string_view type_name)
{
    if (!value || value->is_null())
        return std::optional<T> {};
    if (value->is_number_unsigned()) {
        auto number = value->get<std::uint64_t>();
        // For a 64-bit T this can never be true, as the number is already held in that width.
        if (number > std::numeric_limits<T>::max())
            return std::unexpected(read_error(place, fmt::format("invalid value: integer `{}`, expected {}", number, type_name)));
        return std::optional<T>(static_cast<T>(number));
    }
    // is_number_integer is also true for unsigned values, so this test has to come after the
    // unsigned branch. What is left here is a number stored as signed, which is how the parser
    // keeps negatives.
    if (value->is_number_integer())
        return std::unexpected(read_error(place, fmt::format("invalid value: integer `{}`, expected {}", value->dump(), type_name)));
    return std::unexpected(type_error(place, *value, type_name));
}

// A value of one JSON type taken as it is: `is_type` tells it, `expected` names it in the refusal.
template<typename T>
Result<std::optional<T>> read_as(Json const* value, JsonPlace const& place, bool (Json::*is_type)() const noexcept,
    std::string_view expected)
{
    if (!value || value->is_null())
        return std::optional<T> {};
    if (!((*value).*is_type)())
        return std::unexpected(type_error(place, *value, expected));
    return std::optional<T>(value->get<T>());
}

// Reads an array through `read_one` and stops at the first element that fails, so no partial list
// is returned. A missing or null list gives an empty optional, but [] gives an optional holding an
// empty vector; callers can tell the two apart.
template<typename T, typename ReadOne>
Result<std::optional<std::vector<T>>> read_list(Json const* value, JsonPlace const& place, ReadOne read_one)
{
    if (!value || value->is_null())
        return std::optional<std::vector<T>> {};
    if (!value->is_array())
        return std::unexpected(type_error(place, *value, "a sequence"));
    std::vector<T> out;
    out.reserve(value->size());
    // The indexed place puts the element's position into the error, as in list[2].
    for (std::size_t i = 0; i < value->size(); ++i)
        out.push_back(TRY(read_one((*value)[i], place.index(i))));
    return std::optional<std::vector<T>>(std::move(out));
}

// `place` is the enclosing record, and `key` is added only for a wrong type. A null pointer means
// the key is absent; a JSON null is present and is refused as not being a string.
Result<std::string> required_string(Json const* value, JsonPlace const& place, std::string_view key)
{
    if (!value)
        return std::unexpected(read_error(place, fmt::format("missing field `{}`", key)));
    auto child = place.child(key);
    if (!value->is_string())
        return std::unexpected(type_error(child, *value, "a string"));
    return value->get<std::string>();
}

// A record of required strings, given as an object or an array, read in field order.
template<std::size_t N>
Result<std::array<std::string, N>> required_strings(Json const& value, JsonPlace const& place, std::string_view type_name,
    std::array<std::string_view, N> const& names)
{
    // The result has one pointer per name, null where nothing was given. A short array or a null
    // record is therefore caught below as a missing field.
    auto members = TRY(record_members(&value, place, type_name, names));
    std::array<std::string, N> texts;
    for (std::size_t i = 0; i < N; ++i)
        texts[i] = TRY(required_string(members[i], place, names[i]));
    return texts;
}

Result<ModeBinding> read_mode_binding(Json const& value, JsonPlace const& place)
{
    static constexpr auto const& names = mode_binding_fields;
    auto [mode_text, binding_text] = TRY(required_strings(value, place, "ModeBinding", names));
    // The text must name a known mode, and likewise a known binding below. The error points at the
    // member, so a bad mode in the second entry of a list reads list[1].mode.
    auto mode = work_mode_from_json(mode_text);
    if (!mode)
        return std::unexpected(read_error(place.child(names[0]), unknown_work_mode_message(mode_text)));
    auto binding = shortcut_binding_from_json(binding_text);
    if (!binding)
        return std::unexpected(read_error(place.child(names[1]), unknown_shortcut_binding_message(binding_text)));
    return ModeBinding { *mode, *binding };
}

} // namespace

Result<Json> parse_json(std::string_view text, DuplicateKeys* duplicates)
{
    // Receives the repeated keys when the caller passes no list of its own; they are then dropped.
    DuplicateKeys unread;
    // The printer and the readers recurse, so outside input may not nest without bound.
    return palavo::json::parse_strict_sorted(text,
        { .max_bytes = metadata_read_limit, .max_depth = max_json_depth, .kind = ErrorKind::corrupt },
        duplicates ? duplicates : &unread);
}

std::string dump_json(OrderedJson const& value, JsonStyle style)
{
    std::string out;
    print(value, style, 0, out);
    return out;
}

std::string dump_json(Json const& value, JsonStyle style)
{
    std::string out;
    print(value, style, 0, out);
    return out;
}

// Widens a float to the double whose decimal text is the same. A plain cast turns 0.1f into
// 0.10000000149011612; here the shortest text that identifies the float, 0.1, is parsed again as a
// double and gives 0.1.
double widen_f32(float value)
{
    // Infinity and NaN have no digits to round-trip, so they are passed on unchanged.
    if (!std::isfinite(value))
        return value;
    // The shortest form of a float, with sign and exponent, fits well within 32 characters.
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    double wide = value;
    std::from_chars(buffer, end, wide);
    return wide;
}

// Extends both forms of the location: `path` for messages and `pointer` for looking up repeated
// keys. From an empty root, child("a") gives a and /a, and index(2) on that gives a[2] and /a/2.
// The two must be extended together, or record_members would look in the wrong object.
JsonPlace JsonPlace::child(std::string_view key) const
{
    return JsonPlace { path.empty() ? std::string(key) : fmt::format("{}.{}", path, key), fmt::format("{}/{}", pointer, key), duplicates };
}

JsonPlace JsonPlace::index(std::size_t i) const
{
    return JsonPlace { fmt::format("{}[{}]", path, i), fmt::format("{}/{}", pointer, i), duplicates };
}

Error type_error(JsonPlace const& place, Json const& value, std::string_view expected)
{
    return read_error(place, fmt::format("invalid type: {}, expected {}", llm::json_type_phrase(value), expected));
}

Result<std::optional<bool>> read_bool(Json const* value, JsonPlace const& place)
{
    return read_as<bool>(value, place, &Json::is_boolean, "a boolean");
}

Result<std::optional<std::uint32_t>> read_u32(Json const* value, JsonPlace const& place)
{
    return read_unsigned<std::uint32_t>(value, place, "u32");
}

Result<std::optional<std::uint64_t>> read_u64(Json const* value, JsonPlace const& place)
{
    return read_unsigned<std::uint64_t>(value, place, "u64");
}

// The parser stores non-negative integers as unsigned and negative ones as signed, so each end of
// the range is checked in its own branch. 2147483647 passes and 2147483648 fails in the first;
// -2147483648 passes and -2147483649 fails in the second.
Result<std::optional<std::int32_t>> read_i32(Json const* value, JsonPlace const& place)
{
    if (!value || value->is_null())
        return std::optional<std::int32_t> {};
    if (value->is_number_unsigned()) {
        auto number = value->get<std::uint64_t>();
        // The limit is converted to unsigned 64-bit so that both sides of the comparison have the
        // same type.
        if (number > std::uint64_t(std::numeric_limits<std::int32_t>::max()))
            return std::unexpected(read_error(place, fmt::format("invalid value: integer `{}`, expected i32", number)));
        return std::optional<std::int32_t>(static_cast<std::int32_t>(number));
    }
    if (value->is_number_integer()) {
        auto number = value->get<std::int64_t>();
        if (number < std::numeric_limits<std::int32_t>::min())
            return std::unexpected(read_error(place, fmt::format("invalid value: integer `{}`, expected i32", number)));
        return std::optional<std::int32_t>(static_cast<std::int32_t>(number));
    }
    return std::unexpected(type_error(place, *value, "i32"));
}

Result<std::optional<float>> read_f32(Json const* value, JsonPlace const& place)
{
    if (!value || value->is_null())
        return std::optional<float> {};
    // Whole numbers are accepted too, so 2 reads as 2.0.
    if (!value->is_number())
        return std::unexpected(type_error(place, *value, "f32"));
    // Narrowing can be refused; its message is then reported with the field's location added.
    auto number = palavo::json::narrow_f32(value->get<double>());
    if (!number)
        return std::unexpected(read_error(place, number.error().message()));
    return std::optional<float>(*number);
}

Result<std::optional<double>> read_f64(Json const* value, JsonPlace const& place)
{
    // is_number covers integers as well as floats, so a value written as 3 is accepted.
    return read_as<double>(value, place, &Json::is_number, "f64");
}

Result<std::optional<std::string>> read_string(Json const* value, JsonPlace const& place)
{
    return read_as<std::string>(value, place, &Json::is_string, "a string");
}

Result<std::optional<std::vector<std::string>>> read_string_list(Json const* value, JsonPlace const& place)
{
    return read_list<std::string>(value, place, [](Json const& element, JsonPlace const& at) -> Result<std::string> {
        // A null element is an error here, although a null in place of the whole list just means
        // unset.
        if (!element.is_string())
            return std::unexpected(type_error(at, element, "a string"));
        return element.get<std::string>();
    });
}

namespace {

// A string that names one value of an enumeration exactly; `unknown` words the refusal.
template<typename E>
Result<std::optional<E>> read_named(Json const* value, JsonPlace const& place, std::optional<E> (*named)(std::string_view),
    std::string (*unknown)(std::string_view))
{
    // An unset field passes through as unset; only text that is present has to match a known name.
    auto text = TRY(read_string(value, place));
    if (!text)
        return std::optional<E> {};
    auto found = named(*text);
    if (!found)
        return std::unexpected(read_error(place, unknown(*text)));
    return found;
}

} // namespace

Result<std::optional<PasteMode>> read_paste_mode(Json const* value, JsonPlace const& place)
{
    return read_named<PasteMode>(value, place, paste_mode_from_json, unknown_paste_mode_message);
}

Result<std::optional<AudioRetention>> read_audio_retention(Json const* value, JsonPlace const& place)
{
    return read_named<AudioRetention>(value, place, audio_retention_from_json, unknown_audio_retention_message);
}

Result<std::optional<std::vector<ModeBinding>>> read_mode_bindings(Json const* value, JsonPlace const& place)
{
    return read_list<ModeBinding>(value, place, read_mode_binding);
}

Result<std::optional<std::vector<llm::CustomProvider>>> read_custom_providers(Json const* value, JsonPlace const& place)
{
    return read_list<llm::CustomProvider>(value, place, [](Json const& element, JsonPlace const& at) -> Result<llm::CustomProvider> {
        // Called for its checks alone, and the members are discarded. It refuses a wrong type, too
        // many elements and repeated known keys, but lets absent ones through to the conversion
        // below.
        TRY(record_members(&element, at, "CustomProvider", custom_provider_fields));
        auto provider = llm::custom_provider_from_json(element);
        if (!provider)
            return std::unexpected(read_error(at, provider.error().to_string()));
        return std::move(*provider);
    });
}

Result<std::optional<std::vector<KeyMove>>> read_key_moves(Json const* value, JsonPlace const& place)
{
    return read_list<KeyMove>(value, place, [](Json const& element, JsonPlace const& at) -> Result<KeyMove> {
        // Unpacked in the order of key_move_fields, so the two names here must follow that list.
        auto [from, to] = TRY(required_strings(element, at, "KeyMove", key_move_fields));
        return KeyMove { std::move(from), std::move(to) };
    });
}

Result<std::optional<std::vector<PendingEnvKeyImport>>> read_env_key_imports(Json const* value, JsonPlace const& place)
{
    return read_list<PendingEnvKeyImport>(value, place, [](Json const& element, JsonPlace const& at) -> Result<PendingEnvKeyImport> {
        // As with key moves, these three names must keep the order of env_key_import_fields.
        auto [env_path, source, target] = TRY(required_strings(element, at, "PendingEnvKeyImport", env_key_import_fields));
        return PendingEnvKeyImport { std::move(env_path), std::move(source), std::move(target) };
    });
}

Result<std::optional<JsonBlob>> read_object_blob(Json const* value, JsonPlace const& place)
{
    if (!value || value->is_null())
        return std::optional<JsonBlob> {};
    if (!value->is_object())
        return std::unexpected(type_error(place, *value, "a map"));
    // The blob keeps compact text instead of the tree, and to_json parses it again for writing. An
    // empty object is stored as {} and so still counts as set.
    return std::optional<JsonBlob>(JsonBlobAccess::make(dump_json(*value, JsonStyle::compact)));
}

// Finds the members of a record, returning one pointer per entry of `keys` in the same order, null
// where absent. The pointers refer into `value`, which must outlive them. Objects are matched by
// name and unknown keys are ignored; arrays are matched by position.
Result<std::vector<Json const*>> record_members(Json const* value, JsonPlace const& place, std::string_view type_name,
    std::span<std::string_view const> keys)
{
    std::vector<Json const*> members(keys.size(), nullptr);
    // A missing or null record is not an error at this level; callers that need a member must test
    // for null pointers.
    if (!value || value->is_null())
        return members;
    if (value->is_object()) {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            // A JSON object in memory holds one value per key, so a repeat can be seen only in the
            // list made while parsing. Without that list the check is skipped.
            if (place.duplicates && place.duplicates->contains(place.pointer, keys[i]))
                return std::unexpected(read_error(place, fmt::format("duplicate field `{}`", keys[i])));
            auto it = value->find(std::string(keys[i]));
            if (it != value->end())
                members[i] = &*it;
        }
        return members;
    }
    if (value->is_array()) {
        // For two keys, an array of three is refused, while an array of one is accepted and leaves
        // the second pointer null.
        if (value->size() > keys.size())
            return std::unexpected(read_error(place,
                fmt::format("invalid length {}, expected struct {} with {} elements", value->size(), type_name, keys.size())));
        for (std::size_t i = 0; i < value->size(); ++i)
            members[i] = &(*value)[i];
        return members;
    }
    return std::unexpected(type_error(place, *value, fmt::format("struct {}", type_name)));
}

// The ordered object keeps insertion order, so the order of these assignments is the order in the
// written text. The same holds for the two records below.
OrderedJson to_json(ModeBinding const& binding)
{
    OrderedJson out = OrderedJson::object();
    out[mode_binding_fields[0]] = std::string(as_str(binding.mode));
    out[mode_binding_fields[1]] = std::string(as_str(binding.binding));
    return out;
}

OrderedJson to_json(KeyMove const& move)
{
    OrderedJson out = OrderedJson::object();
    out[key_move_fields[0]] = move.from;
    out[key_move_fields[1]] = move.to;
    return out;
}

OrderedJson to_json(PendingEnvKeyImport const& import)
{
    OrderedJson out = OrderedJson::object();
    out[env_key_import_fields[0]] = import.env_path;
    out[env_key_import_fields[1]] = import.source;
    out[env_key_import_fields[2]] = import.target;
    return out;
}

OrderedJson to_json(JsonBlob const& blob)
{
    // With exceptions turned off, unparsable text yields a discarded value, which is written as an
    // empty object instead of failing the whole save.
    auto value = OrderedJson::parse(blob.text(), nullptr, false);
    return value.is_discarded() ? OrderedJson::object() : value;
}


namespace {

// A field present only when set, written as its JSON value.
template<typename T>
void put_plain(OrderedJson& out, char const* name, std::optional<T> const& value)
{
    // An unset field leaves its key out altogether, and the readers treat that the same as null.
    if (value)
        out[name] = *value;
}

// One field read by `read` into `field`.
template<typename T, typename Read>
Result<void> assign(T& field, Read read, Json const* value, JsonPlace const& place)
{
    // TRY returns before the assignment on failure, so `field` keeps its old value. A successful
    // read of a missing or null value does overwrite it, clearing whatever was set before.
    field = TRY(read(value, place));
    return {};
}

} // namespace

// The overload is chosen by the field's declared type, so changing that type in the record also
// changes how it is written, and through read_field what input is accepted.
void put_field(OrderedJson& out, char const* name, std::optional<bool> const& value) { put_plain(out, name, value); }

void put_field(OrderedJson& out, char const* name, std::optional<std::uint32_t> const& value) { put_plain(out, name, value); }

void put_field(OrderedJson& out, char const* name, std::optional<std::uint64_t> const& value) { put_plain(out, name, value); }

void put_field(OrderedJson& out, char const* name, std::optional<std::int32_t> const& value) { put_plain(out, name, value); }

void put_field(OrderedJson& out, char const* name, std::optional<double> const& value) { put_plain(out, name, value); }

void put_field(OrderedJson& out, char const* name, std::optional<std::string> const& value) { put_plain(out, name, value); }

void put_field(OrderedJson& out, char const* name, std::optional<float> const& value)
{
    // Assigning the float directly would store its plain widening, and the file would show digits
    // such as 0.10000000149011612 for 0.1.
    if (value)
        out[name] = widen_f32(*value);
}

void put_field(OrderedJson& out, char const* name, std::optional<PasteMode> const& value)
{
    if (value)
        out[name] = std::string(as_str(*value));
}

void put_field(OrderedJson& out, char const* name, std::optional<AudioRetention> const& value)
{
    if (value)
        out[name] = std::string(as_str(*value));
}

void put_field(OrderedJson& out, char const* name, std::optional<JsonBlob> const& value)
{
    if (value)
        out[name] = to_json(*value);
}

void put_field(OrderedJson& out, char const* name, std::optional<std::vector<ModeBinding>> const& value)
{
    // Only an unset optional is left out. A list that is set but empty is written as [], so that
    // it reads back as set.
    if (!value)
        return;
    OrderedJson list = OrderedJson::array();
    for (auto const& binding : *value)
        list.push_back(to_json(binding));
    out[name] = std::move(list);
}

void put_field(OrderedJson& out, char const* name, std::optional<std::vector<std::string>> const& value) { put_plain(out, name, value); }

namespace {

// Gives the differently named writers one name that put_list can call for each element type.
OrderedJson element_json(KeyMove const& element) { return to_json(element); }
OrderedJson element_json(PendingEnvKeyImport const& element) { return to_json(element); }
OrderedJson element_json(llm::CustomProvider const& element) { return llm::custom_provider_to_json(element); }

template<typename T>
void put_list(OrderedJson& out, char const* name, std::vector<T> const& value)
{
    // These lists are not optional, so an empty one needs no key: read_field turns a missing key
    // back into an empty list.
    if (value.empty())
        return;
    OrderedJson list = OrderedJson::array();
    for (auto const& element : value)
        list.push_back(element_json(element));
    out[name] = std::move(list);
}

} // namespace

void put_field(OrderedJson& out, char const* name, std::vector<llm::CustomProvider> const& value) { put_list(out, name, value); }
void put_field(OrderedJson& out, char const* name, std::vector<KeyMove> const& value) { put_list(out, name, value); }
void put_field(OrderedJson& out, char const* name, std::vector<PendingEnvKeyImport> const& value) { put_list(out, name, value); }


// From here on each overload pairs a field type with its reader, and a new field type needs both a
// put_field and a read_field.
Result<void> read_field(Json const* value, JsonPlace const& place, std::optional<bool>& field) { return assign(field, read_bool, value, place); }

Result<void> read_field(Json const* value, JsonPlace const& place, std::optional<std::uint32_t>& field) { return assign(field, read_u32, value, place); }

Result<void> read_field(Json const* value, JsonPlace const& place, std::optional<std::uint64_t>& field) { return assign(field, read_u64, value, place); }

Result<void> read_field(Json const* value, JsonPlace const& place, std::optional<std::int32_t>& field) { return assign(field, read_i32, value, place); }

Result<void> read_field(Json const* value, JsonPlace const& place, std::optional<float>& field) { return assign(field, read_f32, value, place); }

Result<void> read_field(Json const* value, JsonPlace const& place, std::optional<double>& field) { return assign(field, read_f64, value, place); }

Result<void> read_field(Json const* value, JsonPlace const& place, std::optional<std::string>& field) { return assign(field, read_string, value, place); }

Result<void> read_field(Json const* value, JsonPlace const& place, std::optional<PasteMode>& field) { return assign(field, read_paste_mode, value, place); }

Result<void> read_field(Json const* value, JsonPlace const& place, std::optional<AudioRetention>& field) { return assign(field, read_audio_retention, value, place); }

Result<void> read_field(Json const* value, JsonPlace const& place, std::optional<JsonBlob>& field) { return assign(field, read_object_blob, value, place); }

Result<void> read_field(Json const* value, JsonPlace const& place, std::optional<std::vector<ModeBinding>>& field) { return assign(field, read_mode_bindings, value, place); }

Result<void> read_field(Json const* value, JsonPlace const& place, std::optional<std::vector<std::string>>& field) { return assign(field, read_string_list, value, place); }

Result<void> read_field(Json const* value, JsonPlace const& place, std::vector<llm::CustomProvider>& field)
{
    // A missing or null list becomes an empty one, replacing anything `field` held; an error
    // returns first and leaves it alone. The two overloads below follow the same rule.
    field = TRY(read_custom_providers(value, place)).value_or(std::vector<llm::CustomProvider> {});
    return {};
}

Result<void> read_field(Json const* value, JsonPlace const& place, std::vector<KeyMove>& field)
{
    field = TRY(read_key_moves(value, place)).value_or(std::vector<KeyMove> {});
    return {};
}

Result<void> read_field(Json const* value, JsonPlace const& place, std::vector<PendingEnvKeyImport>& field)
{
    field = TRY(read_env_key_imports(value, place)).value_or(std::vector<PendingEnvKeyImport> {});
    return {};
}

} // namespace palavo::config
