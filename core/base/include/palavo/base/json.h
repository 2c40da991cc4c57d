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

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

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
};

// Parses exactly one JSON value, in one pass, with errors of kind
// invalid_argument unless said otherwise:
// - a text longer than `max_bytes`: "JSON text of {n} bytes exceeds the {max}-byte bound" (kind too_large);
// - a NUL byte anywhere (nlohmann's lexer would end the text there): "invalid JSON: NUL byte at offset {n}";
// - a syntax error, or anything but white space after the value: "invalid JSON" (the parser's words as cause);
// - a key repeated in one object, at any depth: "duplicate field `{key}`";
// - nesting deeper than `max_depth`: "JSON nesting exceeds {max} levels";
// - a number too large for a double (1e400) is a syntax error.
Result<Json> parse_strict(std::string_view text, ReadBounds bounds = {});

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

} // namespace palavo::json
