// The action flags as they stand in a bus row, for a row's description
// (json_record.h): six booleans, each one unset when its key is missing.
// Heavy: include it from source files only.
#pragma once

#include <palavo/base/json_record.h>
#include <palavo/presentation/cli_transcript_lane.h>

namespace palavo::presentation {

// `flags` is an `ActionFlags`.
void action_flag_fields(auto& field, auto& flags)
{
    for (auto const& [key, member] : action_flag_keys)
        field(key, flags.*member, json::Presence::defaulted);
}

} // namespace palavo::presentation
