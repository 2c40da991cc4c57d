// The action flags as they stand in a bus row, for a row's description
// (json_record.h): six booleans, each one unset when its key is missing.
// Heavy: include it from source files only.
#pragma once

#include <palavo/base/json_record.h>

namespace palavo::presentation {

// `flags` holds the six members (`ActionFlags`, or a record that has them itself).
void action_flag_fields(auto& field, auto& flags)
{
    using json::Presence;
    field("can_paste", flags.can_paste, Presence::defaulted);
    field("can_insert", flags.can_insert, Presence::defaulted);
    field("can_copy", flags.can_copy, Presence::defaulted);
    field("can_retranscribe", flags.can_retranscribe, Presence::defaulted);
    field("can_format", flags.can_format, Presence::defaulted);
    field("can_send_to_agent", flags.can_send_to_agent, Presence::defaulted);
}

} // namespace palavo::presentation
