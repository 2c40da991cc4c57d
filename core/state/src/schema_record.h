// A line that names its "schema" first and then holds a described record's
// fields (a revision row, a retention receipt): one compact JSON object.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/base/json_record.h>

namespace palavo::state {

template<typename T>
std::span<std::string_view const> schema_record_keys()
{
    static auto const keys = [] {
        std::vector<std::string_view> all { "schema" };
        auto const fields = json::record_keys<T>();
        all.insert(all.end(), fields.begin(), fields.end());
        return all;
    }();
    return keys;
}

// Text that is not UTF-8 is written with U+FFFD in place of the bad bytes.
template<typename T>
std::string write_schema_record(std::string_view schema, T const& record)
{
    json::JsonBuilder out;
    out.begin_object();
    out.key("schema");
    out.string(schema);
    json::write_fields(out, record);
    out.end_object();
    return out.take().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Another schema is refused as unsupported ("schema"), before any field is read.
template<typename T>
Result<T> read_schema_record(json::Json const& value, std::string_view schema)
{
    auto fields = TRY(json::FieldReader::of(value, json::Described<T>::name, schema_record_keys<T>(), { .array_form = false }));
    if (TRY(fields.get(0, json::text_of)) != schema)
        return err(ErrorKind::unsupported, "schema");
    T record;
    TRY(json::read_fields(fields, 1, record));
    return record;
}

} // namespace palavo::state
