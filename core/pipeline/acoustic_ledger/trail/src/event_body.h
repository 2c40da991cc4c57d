// The members of one trail event, written by the writer thread.
#pragma once

#include <palavo/acoustic_ledger/json_value.h>
#include <palavo/decision_trail/trail_records.h>

namespace palavo::decision_trail::detail {

struct EventBody {
    virtual ~EventBody() = default;
    // Adds the event's members to the record object, after "kind".
    virtual void write(ledger::json::Json& record) const = 0;
};

} // namespace palavo::decision_trail::detail
