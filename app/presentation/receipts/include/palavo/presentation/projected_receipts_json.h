// The JSON values of the projected receipts, for the rows that embed them.
// Rows written directly take the declared key order (`to_value`); rows
// assembled as a generic JSON object first take sorted keys
// (`to_sorted_value`). Both carry the same keys and values, and `from_value`
// reads either. Heavy: include it from source files only.
#pragma once

#include <nlohmann/json.hpp>

#include <palavo/base/json.h>
#include <palavo/presentation/projected_receipts.h>

namespace palavo::presentation::receipt_json {

using Json = ::palavo::json::Json; // keys in declared order
using SortedJson = nlohmann::json; // keys in ascending byte order

// Defined for the seven records of projected_receipts.h. A value parsed by
// `palavo::json::parse_strict` has no repeated key; one built otherwise is
// checked again.
template<typename T>
Json to_value(T const& value);
template<typename T>
SortedJson to_sorted_value(T const& value);
template<typename T>
Result<T> from_value(Json const& value);

} // namespace palavo::presentation::receipt_json
