/*
 * Parses JSON text for the account code and reads typed members from it, reporting a mismatch as
 * an ErrorKind::corrupt error. Parsing comes first, and the member readers expect an object, which
 * parse_json_object makes certain.
 */
#include "json_util.h"

#include <palavo/base/json.h>

#include "oauth_http.h"

namespace palavo::llm::account {

Result<Json> parse_json_text(std::string_view text, Duplicates duplicates)
{
    // The largest text read is a token endpoint's reply. The strict reader's
    // errors never quote the input.
    palavo::json::RepeatedKeys allowed;
    // Passing the set lets repeated members through; a null pointer makes a repeat an error.
    return palavo::json::parse_strict_sorted(text, { .max_bytes = json_reply_limit, .max_depth = 64, .kind = ErrorKind::corrupt },
        duplicates == Duplicates::allow ? &allowed : nullptr);
}

Result<Json> parse_json_object(std::string_view text, std::string_view what, Duplicates duplicates)
{
    auto json = TRY(parse_json_text(text, duplicates));
    if (!json.is_object())
        return err(ErrorKind::corrupt, "invalid type: expected {}", what);
    return json;
}

// An empty string counts as a value, not as none, so a caller that needs text must test for it.
Result<std::optional<std::string>> optional_string(Json const& object, std::string_view key)
{
    auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return std::optional<std::string>();
    if (!found->is_string())
        return err(ErrorKind::corrupt, "invalid type for `{}`: expected a string", key);
    return std::optional<std::string>(found->get<std::string>());
}

// Unlike in the optional readers, null is an error here, reported as a wrong type rather than as
// missing.
Result<std::string> required_string(Json const& object, std::string_view key)
{
    auto found = object.find(key);
    if (found == object.end())
        return err(ErrorKind::corrupt, "missing field `{}`", key);
    if (!found->is_string())
        return err(ErrorKind::corrupt, "invalid type for `{}`: expected a string", key);
    return found->get<std::string>();
}

Result<std::optional<std::int64_t>> optional_integer(Json const& object, std::string_view key)
{
    auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return std::optional<std::int64_t>();
    // An unsigned number past the i64 range is refused, never wrapped to a negative one.
    auto value = palavo::json::integer_of<std::int64_t>(*found, key);
    // The message goes in as an argument, so braces inside it are not read as a format.
    if (!value)
        return err(ErrorKind::corrupt, "{}", value.error().message());
    return std::optional<std::int64_t>(*value);
}

} // namespace palavo::llm::account
