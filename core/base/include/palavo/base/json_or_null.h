// An optional member as a JSON value for writers that build nlohmann values:
// the value when present, null when not. `J` is the value type the writer
// builds (its header is the caller's), so this header stays light.
//
//   out["summary"] = json::or_null<OJson>(row.summary);
#pragma once

#include <optional>

namespace palavo::json {

template<typename J, typename T>
J or_null(std::optional<T> const& value)
{
    return value ? J(*value) : J(nullptr);
}

} // namespace palavo::json
