// Named fields of one JSON object for the presentation records' readers; each
// error names its field ("missing field `kind`", "a string for `text`").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include <palavo/base/json.h>

namespace palavo::presentation::object_fields {

// Hands back a pointer into `object`, so the result is usable only while that object lives
// unchanged. A key that is present with a null value counts as found here; string_field and
// bool_field then turn it down as the wrong type, not as missing.
inline Result<json::Json const*> required(json::Json const& object, std::string_view key)
{
    auto found = object.find(key);
    if (found == object.end())
        return err(ErrorKind::invalid_argument, "missing field `{}`", key);
    return &*found;
}

inline Result<std::string> string_field(json::Json const& object, std::string_view key)
{
    auto value = TRY(required(object, key));
    if (!value->is_string())
        return json::invalid_type(*value, fmt::format("a string for `{}`", key));
    return value->get<std::string>();
}

inline Result<bool> bool_field(json::Json const& object, std::string_view key)
{
    auto value = TRY(required(object, key));
    if (!value->is_boolean())
        return json::invalid_type(*value, fmt::format("a boolean for `{}`", key));
    return value->get<bool>();
}

// Absent or null is none.
inline Result<std::optional<std::string>> optional_string_field(json::Json const& object, std::string_view key)
{
    // Looks the key up itself instead of going through required(), because absence is a valid
    // answer here. An empty string is still a value: `""` gives an engaged optional, while null
    // gives an empty one.
    auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return std::optional<std::string> {};
    if (!found->is_string())
        return json::invalid_type(*found, fmt::format("a string or null for `{}`", key));
    return std::optional<std::string> { found->get<std::string>() };
}

inline Result<std::uint64_t> u64_field(json::Json const& object, std::string_view key)
{
    // Only presence is settled here; json::integer_of converts the number and gets the key and
    // "u64".
    auto value = TRY(required(object, key));
    return json::integer_of<std::uint64_t>(*value, key, "u64");
}

} // namespace palavo::presentation::object_fields
