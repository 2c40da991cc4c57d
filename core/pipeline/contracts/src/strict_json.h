// JSON reading helpers shared by the contract records: parsing that refuses a
// repeated key in any object, and serde-like error texts.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <palavo/base/error.h>

namespace palavo::pipeline::json_detail {

using Json = nlohmann::ordered_json;

// Parses `text`; a syntax error or an object with a repeated key is an error
// ("duplicate field `text`").
Result<Json> parse_strict(std::string_view text);

// "string", "integer", "floating point", "map", "sequence", "boolean", "null".
std::string_view type_name(Json const& value);

// A float written with the shortest decimal form that reads back as the same
// float (0.1f is written 0.1, not 0.10000000149011612).
Json float_value(float value);

} // namespace palavo::pipeline::json_detail
