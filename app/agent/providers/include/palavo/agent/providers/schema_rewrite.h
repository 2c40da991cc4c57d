// Tool input schemas rewritten for the Responses endpoints, which refuse
// regular expressions with lookaround: such a `pattern` is removed (the
// well-known e-mail pattern becomes `format` "email"), and `patternProperties`
// keys with lookaround are removed. Every change is recorded with the JSON
// Pointer of the removed member. The walk works on a copy; the registry's
// schemas are never touched.
//
// Heavy header (nlohmann/json): for sources and tests only.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace palavo::agent::providers {

enum class SchemaChangeKind : unsigned char { DroppedPattern, DroppedPatternSetFormatEmail, DroppedPatternPropertiesKey };

// "dropped_pattern", "dropped_pattern_set_format_email", "dropped_pattern_properties_key".
std::string_view as_str(SchemaChangeKind kind);

struct SchemaChange {
    std::string pointer; // RFC 6901
    SchemaChangeKind kind { SchemaChangeKind::DroppedPattern };
    bool operator==(SchemaChange const&) const = default;
};

// The e-mail pattern that is replaced by `format` "email" (compared byte for byte).
inline constexpr std::string_view email_pattern
    = R"(^(?!\.)(?!.*\.\.)([A-Za-z0-9_'+\-\.]*)[A-Za-z0-9_+-]@([A-Za-z0-9][A-Za-z0-9\-]*\.)+[A-Za-z]{2,}$)";

// Keywords whose value is an object of subschemas.
inline constexpr std::array<std::string_view, 5> schema_map_keywords
    = { "properties", "patternProperties", "$defs", "definitions", "dependentSchemas" };
// Keywords whose value is one subschema, `items` last.
inline constexpr std::array<std::string_view, 12> schema_single_keywords = { "additionalProperties", "additionalItems",
    "contains", "not", "if", "then", "else", "propertyNames", "unevaluatedProperties", "unevaluatedItems", "contentSchema",
    "items" };
// Keywords whose value is an array of subschemas.
inline constexpr std::array<std::string_view, 4> schema_array_keywords = { "allOf", "anyOf", "oneOf", "prefixItems" };

// "(?=", "(?!", "(?<=" or "(?<!" anywhere, escapes not interpreted; a named
// group "(?<name>" is not lookaround.
bool regex_has_lookaround(std::string_view pattern);
// "{parent}/{key}" with "~" written "~0" and then "/" written "~1". The root pointer is "".
std::string child_pointer(std::string_view parent, std::string_view key);

// Subschemas nested deeper than this are left as they are.
inline constexpr std::size_t max_schema_walk_depth = 256;

// Rewrites `schema` in place; the changes are appended in walk order (object
// members in key order).
void walk_schema(nlohmann::json& schema, std::string const& pointer, std::vector<SchemaChange>& changes);
void walk_schema_object(nlohmann::json& object, std::string const& pointer, std::vector<SchemaChange>& changes);

} // namespace palavo::agent::providers
