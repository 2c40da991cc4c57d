// JSON reading shared by the account code: the strict reader of base (deep
// nesting, text after the value or a NUL byte refused; repeated members
// refused or, where allowed, the last kept), and error texts that never quote
// the input (a reply or a stored record may hold a token).
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include <palavo/base/error.h>

namespace palavo::llm::account {

using Json = nlohmann::json;

enum class Duplicates : bool { allow, refuse };

Result<Json> parse_json_text(std::string_view text, Duplicates duplicates = Duplicates::allow);
// The same, refusing any other value than an object as "invalid type: expected {what}".
Result<Json> parse_json_object(std::string_view text, std::string_view what, Duplicates duplicates = Duplicates::allow);

// Member readers: none when absent or null; an error when of another type.
Result<std::optional<std::string>> optional_string(Json const& object, std::string_view key);
Result<std::string> required_string(Json const& object, std::string_view key);
Result<std::optional<std::int64_t>> optional_integer(Json const& object, std::string_view key);

} // namespace palavo::llm::account
