// The logical rows of a bus file, across its generations, for the tests that
// look at what was published. Reading stops at the first row that cannot be
// read: a test that cares about a torn or bad row reads the bus itself.
#pragma once

#include <type_traits>
#include <vector>

#include <palavo/base/fs.h>
#include <palavo/presentation/bus_chunks_json.h>

namespace palavo::presentation::testing {

// J: the row form the test compares with (the bus's own ordered form, or a
// sorted one, parsed again from the row's text).
template<typename J = row_json::Json>
std::vector<J> logical_rows(fs::path const& bus)
{
    std::vector<J> rows;
    auto reader = BusRows::open(bus);
    if (!reader)
        return rows;
    for (;;) {
        auto row = reader->next();
        if (!row || !*row)
            break;
        if constexpr (std::is_same_v<J, row_json::Json>)
            rows.push_back(std::move(**row));
        else
            rows.push_back(J::parse((**row).dump()));
    }
    return rows;
}

} // namespace palavo::presentation::testing
