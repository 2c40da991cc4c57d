// JSON values of the provider types, for sources that already work with
// nlohmann::json (the settings document). Include only from .cpp files.
#pragma once

#include <nlohmann/json.hpp>

#include <palavo/base/error.h>
#include <palavo/llm/provider_registry.h>

namespace palavo::llm {

nlohmann::ordered_json custom_provider_to_json(CustomProvider const& provider);
// An object with the keys "id", "name", "wire", "endpoint" (all required, other
// keys ignored) or an array of the four values in that order.
Result<CustomProvider> custom_provider_from_json(nlohmann::json const& value);

// "a string", "a boolean", "null", ... for type errors in the readers' style.
std::string json_type_phrase(nlohmann::json const& value);

} // namespace palavo::llm
