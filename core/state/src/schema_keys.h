// The keys of a line that names its "schema" first and then holds a
// described record's fields (a revision row, a retention receipt).
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include <palavo/base/json_record.h>

namespace palavo::state {

template<typename T>
std::span<std::string_view const> schema_then_fields()
{
    static auto const keys = [] {
        std::vector<std::string_view> all { "schema" };
        auto const fields = json::record_keys<T>();
        all.insert(all.end(), fields.begin(), fields.end());
        return all;
    }();
    return keys;
}

} // namespace palavo::state
