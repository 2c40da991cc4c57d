// The logical rows of a bus file, across its generations, for the tests that
// look at what was published. `logical_rows` stops quietly at the first row
// that cannot be read; `every_row` expects each one to read and no byte torn.
#pragma once

#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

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

// Every logical row, each of which must read, with no torn bytes left behind.
inline std::vector<row_json::Json> every_row(fs::path const& bus)
{
    std::vector<row_json::Json> rows;
    auto reader = BusRows::open(bus);
    EXPECT_TRUE(reader) << reader.error().to_string();
    if (!reader)
        return rows;
    for (;;) {
        auto row = reader->next();
        EXPECT_TRUE(row) << row.error().to_string();
        if (!row || !*row)
            break;
        rows.push_back(std::move(**row));
    }
    EXPECT_EQ(reader->torn_bytes(), 0u);
    return rows;
}

} // namespace palavo::presentation::testing
