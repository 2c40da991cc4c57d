// The agent stores' reading of JSON files: one document, no duplicate key at
// any depth, no text after it and no nesting past a bound. Errors name what
// was wrong; callers add which file.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include <palavo/base/error.h>

namespace palavo::agent::detail {

inline constexpr std::size_t default_json_depth = 64;

Result<nlohmann::json> parse_json_strict(std::string_view text, std::size_t max_depth = default_json_depth);

} // namespace palavo::agent::detail
