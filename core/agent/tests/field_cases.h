// One field of a stored record's object changed, for the refusal tables of the
// agent's stored records.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace palavo::agent::testing {

// One field of a stored object set to `value` (removed when none), and the
// error reading it back must start with (empty: it reads).
struct FieldCase {
    std::string key;
    std::optional<nlohmann::ordered_json> value;
    std::string error;
};

// `object` with the case's change.
inline nlohmann::ordered_json changed_field(nlohmann::ordered_json object, FieldCase const& c)
{
    if (c.value)
        object[c.key] = *c.value;
    else
        object.erase(c.key);
    return object;
}

} // namespace palavo::agent::testing
