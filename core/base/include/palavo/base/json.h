// Strict JSON reading: the one layer every reader of a record from a file,
// a peer or a child goes through. One pass over the text refuses what a
// lenient parser lets through (a repeated key, text after the value, a NUL
// byte, nesting or size past the caller's bound, a number no double holds),
// and the field readers narrow numbers with range checks and name the field
// in their errors. Heavy (nlohmann/json): include it from source files only,
// never from a public header.
//
//   auto value = TRY(json::parse_strict(text, { .max_bytes = 1 << 20 }));
//   auto start = TRY(json::integer_of<std::uint64_t>(value.at("sample_start"), "sample_start", "u64"));
//   auto gain = TRY(json::f32_of(value.at("gain"), "gain"));
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <palavo/base/error.h>

namespace palavo::json {

// Objects keep their keys in the order of the text (a record read and written
// back keeps its field order).
using Json = nlohmann::ordered_json;

struct ReadBounds {
    // Longest text accepted, in bytes.
    std::size_t max_bytes { std::size_t { 1 } << 20 };
    // Deepest nesting of arrays and objects accepted (the top value is level 1).
    std::size_t max_depth { 64 };
    // Floats rounded from their text straight to the nearest float (and kept
    // widened, exactly), for records whose numbers are all f32 and whose digest
    // covers their text: a decimal rounded to a double first can round again
    // to a different float. A number past the float range stays as read, for
    // `f32_of` to refuse.
    bool f32_numbers { false };
    // The kind of every refusal but the size bound's: a file this process
    // wrote and reads back is `corrupt` when it does not parse.
    ErrorKind kind { ErrorKind::invalid_argument };
};

// Parses exactly one JSON value, in one pass, with errors of `bounds.kind`
// unless said otherwise:
// - a text longer than `max_bytes`: "JSON text of {n} bytes exceeds the {max}-byte bound" (kind too_large);
// - a NUL byte anywhere (nlohmann's lexer would end the text there): "invalid JSON: NUL byte at offset {n}";
// - a syntax error, or anything but white space after the value: "invalid JSON" (the parser's words as cause);
// - a key repeated in one object, at any depth: "duplicate field `{key}`";
// - nesting deeper than `max_depth`: "JSON nesting exceeds {max} levels";
// - a number too large for a double (1e400) is a syntax error.
Result<Json> parse_strict(std::string_view text, ReadBounds bounds = {});

// The compact text of a value, byte for byte `value.dump()` with invalid
// UTF-8 replaced, written in runs where a string is long.
std::string dump_compact(Json const& value);

// Keys repeated in one object, as (JSON pointer of the object, key): "" is
// the top object, "/mode_bindings/0" the first element of its list.
class RepeatedKeys {
public:
    void add(std::string pointer, std::string key) { m_entries.emplace(std::move(pointer), std::move(key)); }
    bool contains(std::string_view pointer, std::string_view key) const
    {
        return m_entries.contains(std::pair<std::string, std::string>(pointer, key));
    }
    bool empty() const { return m_entries.empty(); }

private:
    std::set<std::pair<std::string, std::string>> m_entries;
};

// The same parse into a value whose objects sort their keys, for readers
// built on that type. With `repeated`, a key repeated in one object is
// recorded there instead of refused, and its last value kept: for a format
// whose reader refuses a repeat only in the fields it reads.
Result<nlohmann::json> parse_strict_sorted(std::string_view text, ReadBounds bounds = {}, RepeatedKeys* repeated = nullptr);

// "string", "integer", "floating point", "map", "sequence", "boolean", "null".
std::string_view type_name(Json const& value);

// "invalid type: {type}, expected {expected}".
std::unexpected<Error> invalid_type(Json const& value, std::string_view expected);

// An integer of type T. `field` names it in errors, `type` is the word a wrong
// type is told it expected: "invalid type: string, expected u64 for `start`";
// a value outside T: "invalid value: integer `{v}` out of range for `{field}`".
template<typename T>
Result<T> integer_of(Json const& value, std::string_view field, std::string_view type = "integer")
{
    if (!value.is_number_integer())
        return invalid_type(value, fmt::format("{} for `{}`", type, field));
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v > std::uint64_t(std::numeric_limits<T>::max()))
            return err(ErrorKind::invalid_argument, "invalid value: integer `{}` out of range for `{}`", v, field);
        return T(v);
    }
    auto v = value.get<std::int64_t>();
    if (std::cmp_less(v, std::numeric_limits<T>::min()) || std::cmp_greater(v, std::numeric_limits<T>::max()))
        return err(ErrorKind::invalid_argument, "invalid value: integer `{}` out of range for `{}`", v, field);
    return T(v);
}

// A finite number as a float: "invalid type: string, expected f32" (with
// " for `{field}`" when a field is named); a value past the float range
// (1e39): "invalid value: floating point `{v}` out of range for f32" (likewise).
// Numbers inside the range round to the nearest float.
Result<float> f32_of(Json const& value, std::string_view field = {});
// The range check of f32_of for a number already read as a double (by a
// reader on another JSON type): the same texts.
Result<float> narrow_f32(double number, std::string_view field = {});
// A finite number as a double, with the same texts for "f64".
Result<double> f64_of(Json const& value, std::string_view field = {});

// "`a`, `b`, `c`": the names a wrong key or variant is told were expected.
std::string expected_list(std::span<std::string_view const> names);

// A unit variant given by its name, the index of `names` as E:
// "invalid type: {type}, expected variant identifier";
// "unknown variant `{text}`, expected one of `A`, `B`".
Result<std::size_t> variant_index(Json const& value, std::span<std::string_view const> names);
// The index of `text` in `names`, with the same error for a name not there.
Result<std::size_t> name_index(std::string_view text, std::span<std::string_view const> names);
template<typename E>
Result<E> variant_of(Json const& value, std::span<std::string_view const> names)
{
    return E(TRY(variant_index(value, names)));
}

// How a record's reader treats what its field list does not name.
struct FieldPolicy {
    enum class Unknown : bool { ignore, refuse };
    // A key the list does not name: never looked at, or
    // "unknown field `{key}`, expected one of `a`, `b`".
    Unknown unknown { Unknown::ignore };
    // The array form (the values in list order, every field present) accepted
    // beside the object form.
    bool array_form { true };
    // Every key of an object looked up once, when the reader is made, into a
    // table by field, instead of a scan of the object for each field read:
    // for records read often or with many fields. An object built in process
    // (not parsed) can repeat a key; this mode refuses that too, as
    // "duplicate field `{key}`".
    bool index_once { false };
    // How a described record's errors name a field (json_record.h): `keyed`,
    // the key before the field's own error ("start: invalid type: string,
    // expected integer for `start`"); `integers_in_text`, the same but for
    // integers, whose own error names the field and its width ("invalid
    // type: string, expected u64 for `start`"); `in_text`, every field's own
    // error names it so, a nested record or list element gets its place
    // ("ranges[2]: ..."), and "struct {record}" stands before every error of
    // the record's fields.
    enum class Errors : unsigned char { keyed, integers_in_text, in_text };
    Errors errors { Errors::keyed };
};

// The fields of one record, listed once in the order the file format fixes.
// A repeated key was already refused by `parse_strict`. Each read names its
// field in the error: the reader's own error gets the field as its context,
// an absent required field is "missing field `{name}`".
//
//   static constexpr std::array<std::string_view, 2> names { "word", "sample_start" };
//   auto f = TRY(json::FieldReader::of(value, "WordPin", names));
//   pin.word = TRY(f.get(0, json::text_of));
//   pin.sample_start = TRY(f.get(1, json::integer<std::uint64_t>(names[1])));
class FieldReader {
public:
    // "invalid type: {type}, expected struct {record}"; an array of the wrong
    // length: "invalid length {n}, expected struct {record} with {m} elements".
    static Result<FieldReader> of(Json const& value, std::string_view record, std::span<std::string_view const> names,
        FieldPolicy policy = {});

    // The field, or null when an object lacks it.
    Json const* find(std::size_t index) const
    {
        if (m_value->is_array())
            return &(*m_value)[index];
        if (m_indexed)
            return m_names.size() <= inline_slots ? m_inline[index] : m_slots[index];
        auto it = m_value->find(std::string(m_names[index]));
        return it == m_value->end() ? nullptr : &*it;
    }

    // The field, or null when absent or null.
    Json const* present(std::size_t index) const
    {
        auto const* field = find(index);
        return field && !field->is_null() ? field : nullptr;
    }

    Result<Json const*> required(std::size_t index) const
    {
        if (auto const* field = find(index))
            return field;
        return err(ErrorKind::invalid_argument, "missing field `{}`", m_names[index]);
    }

    std::string_view name(std::size_t index) const { return m_names[index]; }

    // `read` turns the field's JSON into a T.
    template<typename Read>
    auto get(std::size_t index, Read&& read) const -> decltype(read(std::declval<Json const&>()))
    {
        auto const* field = TRY(required(index));
        return with_context(read(*field), std::string(m_names[index]));
    }
    // Absent or null is none.
    template<typename Read>
    auto optional(std::size_t index, Read&& read) const
        -> Result<std::optional<typename decltype(read(std::declval<Json const&>()))::value_type>>
    {
        using T = typename decltype(read(std::declval<Json const&>()))::value_type;
        auto const* field = find(index);
        if (!field || field->is_null())
            return std::optional<T> {};
        auto value = TRY(with_context(read(*field), std::string(m_names[index])));
        return std::optional<T>(std::move(value));
    }
    // A missing list is empty (null is a wrong type).
    template<typename Read>
    auto list_or_empty(std::size_t index, Read&& read) const -> decltype(read(std::declval<Json const&>()))
    {
        using R = decltype(read(std::declval<Json const&>()));
        auto const* field = find(index);
        if (!field)
            return R(typename R::value_type {});
        return with_context(read(*field), std::string(m_names[index]));
    }

private:
    // Field tables up to this size live in the reader itself (no allocation
    // per record read).
    static constexpr std::size_t inline_slots = 32;

    FieldReader(Json const& value, std::span<std::string_view const> names)
        : m_value(&value)
        , m_names(names)
    {
    }
    Result<void> index(FieldPolicy policy);

    Json const* m_value;
    std::span<std::string_view const> m_names;
    bool m_indexed { false };
    std::array<Json const*, inline_slots> m_inline {};
    std::vector<Json const*> m_slots;
};

// Readers for `FieldReader::get`: "invalid type: {type}, expected a string"
// (likewise "a boolean", "a sequence").
Result<std::string> text_of(Json const& value);
Result<bool> bool_of(Json const& value);
// A string whose error names its field, for formats whose texts say so:
// "invalid type: {type}, expected a string for `{field}`".
Result<std::string> text_for(Json const& value, std::string_view field);
// A boolean whose error names its field: "invalid type: {type}, expected a boolean for `{field}`".
Result<bool> bool_for(Json const& value, std::string_view field);
// The word an integer's error names its type by: "u64", "u32", "u16", "u8", "i64", "i32", "i16", "i8".
template<typename T>
constexpr std::string_view integer_word()
{
    constexpr std::string_view words[] = { "u8", "u16", "u32", "u64", "i8", "i16", "i32", "i64" };
    constexpr std::size_t width = sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3;
    return words[(std::is_signed_v<T> ? 4 : 0) + width];
}
// The double a float is written as in JSON: the one whose shortest text is
// the float's shortest text (0.1f is written 0.1, not 0.10000000149011612).
double shortest_double(float value);
// `f32_of` with no field named, to hand to a field reader (which names it).
Result<float> f32_value(Json const& value);
// An integer reader that names its field ("integer for `start`").
template<typename T>
auto integer(std::string_view field)
{
    return [field](Json const& value) { return integer_of<T>(value, field); };
}
// A JSON array read element by element.
template<typename Read>
auto list_of(Read read)
{
    return [read](Json const& value) -> Result<std::vector<typename decltype(read(value))::value_type>> {
        using T = typename decltype(read(value))::value_type;
        if (!value.is_array())
            return invalid_type(value, "a sequence");
        std::vector<T> out;
        out.reserve(value.size());
        for (auto const& element : value)
            out.push_back(TRY(read(element)));
        return out;
    };
}

} // namespace palavo::json
