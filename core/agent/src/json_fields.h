// Field readers for the agent's stored records (thread files, the thread
// index, the run monitors): errors in the JSON reader's words, naming the
// field ("missing field `id`", "invalid type: integer, expected a string for `title`").
// A record whose fields are all of the plain kinds below lists them once,
// `fields(visit, record)`, for `StoredFieldsIn` to read and `StoredFieldsOut`
// to write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <palavo/agent/message_json.h>
#include <palavo/base/error.h>
#include <palavo/base/json.h>
#include <palavo/base/json_or_null.h>

namespace palavo::agent::detail {

template<typename J>
std::string_view json_type_word(J const& value)
{
    if (value.is_string())
        return "string";
    if (value.is_boolean())
        return "boolean";
    if (value.is_number_float())
        return "floating point";
    if (value.is_number())
        return "integer";
    if (value.is_array())
        return "sequence";
    if (value.is_object())
        return "map";
    return "null";
}

template<typename J>
std::unexpected<Error> field_type_error(J const& value, std::string_view expected, std::string_view field)
{
    return err(ErrorKind::invalid_argument, "invalid type: {}, expected {} for `{}`", json_type_word(value), expected, field);
}

template<typename J>
Result<J const*> required(J const& object, std::string_view field)
{
    auto it = object.find(field);
    if (it == object.end())
        return err(ErrorKind::invalid_argument, "missing field `{}`", field);
    return &*it;
}

// Present and not null, or nothing.
template<typename J>
J const* optional_field(J const& object, std::string_view field)
{
    auto it = object.find(field);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

template<typename J>
Result<std::string> string_of(J const& value, std::string_view field)
{
    if (!value.is_string())
        return field_type_error(value, "a string", field);
    return value.template get<std::string>();
}

template<typename J>
Result<bool> bool_of(J const& value, std::string_view field)
{
    if (!value.is_boolean())
        return field_type_error(value, "a boolean", field);
    return value.template get<bool>();
}

template<typename J>
Result<std::uint64_t> u64_of(J const& value, std::string_view field)
{
    if (!value.is_number_integer() || (value.is_number_integer() && !value.is_number_unsigned() && value.template get<std::int64_t>() < 0))
        return field_type_error(value, "u64", field);
    return value.template get<std::uint64_t>();
}

template<typename J>
Result<std::string> required_string(J const& object, std::string_view field)
{
    return string_of(*TRY(required(object, field)), field);
}

template<typename J>
Result<SystemTime> required_time(J const& object, std::string_view field)
{
    auto text = TRY(required_string(object, field));
    return with_context(parse_message_time(text), fmt::format("invalid date-time for `{}`", field));
}

template<typename J>
Result<std::optional<std::string>> optional_string(J const& object, std::string_view field)
{
    if (auto const* value = optional_field(object, field))
        return TRY(string_of(*value, field));
    return std::optional<std::string> {};
}

template<typename J>
Result<std::vector<std::string>> string_list(J const& object, std::string_view field)
{
    auto const& value = *TRY(required(object, field));
    if (!value.is_array())
        return field_type_error(value, "a sequence", field);
    std::vector<std::string> out;
    out.reserve(value.size());
    for (auto const& element : value)
        out.push_back(TRY(string_of(element, field)));
    return out;
}

// What a missing key means. `refused`: "missing field" (an optional reads as
// none and is written as null); `reads_empty`: a text or flag that may be
// absent or null reads as empty or its default, and is always written;
// `left_out`: an optional is not written when none.
enum class Absent : unsigned char { refused, reads_empty, left_out };

template<typename J>
Result<void> read_stored(J const& object, std::string_view field, std::string& member, Absent absent)
{
    if (absent == Absent::refused)
        member = TRY(required_string(object, field));
    else if (auto text = TRY(optional_string(object, field)))
        member = std::move(*text);
    return {};
}
template<typename J>
Result<void> read_stored(J const& object, std::string_view field, SystemTime& member, Absent)
{
    member = TRY(required_time(object, field));
    return {};
}
template<typename J>
Result<void> read_stored(J const& object, std::string_view field, std::uint64_t& member, Absent)
{
    member = TRY(u64_of(*TRY(required(object, field)), field));
    return {};
}
// `reads_empty`: absent or null keeps the member's default.
template<typename J>
Result<void> read_stored(J const& object, std::string_view field, bool& member, Absent absent)
{
    if (absent == Absent::refused)
        member = TRY(bool_of(*TRY(required(object, field)), field));
    else if (auto const* value = optional_field(object, field))
        member = TRY(bool_of(*value, field));
    return {};
}
template<typename J>
Result<void> read_stored(J const& object, std::string_view field, std::vector<std::string>& member, Absent)
{
    member = TRY(string_list(object, field));
    return {};
}
template<typename J>
Result<void> read_stored(J const& object, std::string_view field, std::uint32_t& member, Absent)
{
    member = TRY(json::integer_of<std::uint32_t>(*TRY(required(object, field)), field, "u32"));
    return {};
}
template<typename J>
Result<void> read_stored(J const& object, std::string_view field, std::filesystem::path& member, Absent)
{
    member = TRY(required_string(object, field));
    return {};
}
// Absent or null is none.
template<typename J>
Result<void> read_stored(J const& object, std::string_view field, std::optional<std::filesystem::path>& member, Absent)
{
    if (auto text = TRY(optional_string(object, field)))
        member = std::filesystem::path(*text);
    return {};
}
template<typename J>
Result<void> read_stored(J const& object, std::string_view field, std::optional<std::string>& member, Absent)
{
    member = TRY(optional_string(object, field));
    return {};
}
template<typename J>
Result<void> read_stored(J const& object, std::string_view field, std::optional<std::uint64_t>& member, Absent)
{
    if (auto const* value = optional_field(object, field))
        member = TRY(u64_of(*value, field));
    return {};
}

// Reads the listed fields in order; the first error stops it.
template<typename J>
struct StoredFieldsIn {
    J const& object;
    Result<void> status {};

    template<typename M>
    void operator()(std::string_view field, M& member, Absent absent = Absent::refused)
    {
        if (status)
            status = read_stored(object, field, member, absent);
    }
};

template<typename J, typename M>
void write_stored(J& out, std::string_view field, M const& member, Absent)
{
    out[std::string(field)] = member;
}
template<typename J>
void write_stored(J& out, std::string_view field, SystemTime member, Absent)
{
    out[std::string(field)] = format_message_time(member);
}
template<typename J, typename T>
void write_stored(J& out, std::string_view field, std::optional<T> const& member, Absent absent)
{
    if (member || absent != Absent::left_out)
        out[std::string(field)] = json::or_null<J>(member);
}

// Writes the listed fields in order (an optional as null when none, unless
// left out). A record's source may add `write_stored` and `read_stored` for
// its own member types, in its record's namespace.
template<typename J>
struct StoredFieldsOut {
    J& out;

    template<typename M>
    void operator()(std::string_view field, M const& member, Absent absent = Absent::refused)
    {
        write_stored(out, field, member, absent);
    }
};

// A record read from, or written as, the object its field list describes
// (`fields(visit, record)`); the caller checks that the value is an object.
template<typename T, typename J, typename Fields>
Result<T> read_stored_record(J const& object, Fields const& fields)
{
    T record {};
    StoredFieldsIn<J> in { object };
    fields(in, record);
    if (!in.status)
        return std::unexpected(std::move(in.status).error());
    return record;
}
template<typename J, typename T, typename Fields>
J write_stored_record(T const& record, Fields const& fields)
{
    J out = J::object();
    StoredFieldsOut<J> visit { out };
    fields(visit, record);
    return out;
}

} // namespace palavo::agent::detail
