// The action flags as they stand in a bus row, for a row's description
// (json_record.h): six booleans, each one unset when its key is missing.
// Heavy: include it from source files only.
#pragma once

#include <palavo/base/json_record.h>

namespace palavo::presentation {

// `record` holds the six members (`ActionFlags`, or a record that has them itself).
void action_flag_fields(auto& field, auto& record)
{
    using json::Presence;
    PALAVO_JSON_MEMBERS((can_paste, Presence::defaulted), (can_insert, Presence::defaulted), (can_copy, Presence::defaulted),
        (can_retranscribe, Presence::defaulted), (can_format, Presence::defaulted), (can_send_to_agent, Presence::defaulted))
}

} // namespace palavo::presentation
