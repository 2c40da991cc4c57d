// JSON reading shared by the account code: a parse that refuses repeated
// members and deep nesting, and error texts that never quote the input
// (a reply or a stored record may hold a token).
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include <palavo/base/error.h>

namespace palavo::llm::account {

using Json = nlohmann::json;

enum class Duplicates : bool { allow, refuse };

// The parser's message without the "last read" excerpt of the input.
std::string scrub_parser_message(std::string_view what);
Result<Json> parse_json_text(std::string_view text, Duplicates duplicates = Duplicates::allow);

// Member readers: none when absent or null; an error when of another type.
Result<std::optional<std::string>> optional_string(Json const& object, std::string_view key);
Result<std::string> required_string(Json const& object, std::string_view key);
Result<std::optional<std::int64_t>> optional_integer(Json const& object, std::string_view key);

} // namespace palavo::llm::account
