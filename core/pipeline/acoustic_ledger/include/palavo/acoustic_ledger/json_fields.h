// Reading ledger documents field by field: a record given as an object (by
// key) or as an array of its values in key order, with the error texts every
// reader of this area shares ("missing field `source`"). Heavy: include it
// from source files only.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <palavo/acoustic_ledger/json_value.h>

namespace palavo::ledger::json {

// An unsigned or signed integer of type T; `field` names it in errors, `type`
// is the word a wrong type is told it expected ("integer for `start`", "u64 for `start`").
using ::palavo::json::integer_of;

// The fields of one record. Unknown keys are never looked at; a repeated key
// was already refused by `parse_strict`.
class FieldReader {
public:
    static Result<FieldReader> of(Json const& value, std::string_view record, std::span<std::string_view const> names)
    {
        if (value.is_array()) {
            if (value.size() != names.size())
                return err(ErrorKind::invalid_argument, "invalid length {}, expected struct {} with {} elements", value.size(),
                    record, names.size());
        } else if (!value.is_object()) {
            return invalid_type(value, fmt::format("struct {}", record));
        }
        return FieldReader(value, names);
    }

    // The field, or null when an object lacks it.
    Json const* find(std::size_t index) const
    {
        if (m_value->is_array())
            return &(*m_value)[index];
        auto it = m_value->find(std::string(m_names[index]));
        return it == m_value->end() ? nullptr : &*it;
    }

    Result<Json const*> required(std::size_t index) const
    {
        if (auto const* field = find(index))
            return field;
        return err(ErrorKind::invalid_argument, "missing field `{}`", m_names[index]);
    }

    std::string_view name(std::size_t index) const { return m_names[index]; }

    // `read` turns the field's JSON into a T.
    template<typename Read>
    auto get(std::size_t index, Read&& read) const -> decltype(read(std::declval<Json const&>()))
    {
        auto const* field = TRY(required(index));
        return with_context(read(*field), std::string(m_names[index]));
    }
    // Absent or null is none.
    template<typename Read>
    auto optional(std::size_t index, Read&& read) const
        -> Result<std::optional<typename decltype(read(std::declval<Json const&>()))::value_type>>
    {
        using T = typename decltype(read(std::declval<Json const&>()))::value_type;
        auto const* field = find(index);
        if (!field || field->is_null())
            return std::optional<T> {};
        auto value = TRY(with_context(read(*field), std::string(m_names[index])));
        return std::optional<T>(std::move(value));
    }
    // A missing list is empty (null is a wrong type).
    template<typename Read>
    auto list_or_empty(std::size_t index, Read&& read) const -> decltype(read(std::declval<Json const&>()))
    {
        using R = decltype(read(std::declval<Json const&>()));
        auto const* field = find(index);
        if (!field)
            return R(typename R::value_type {});
        return with_context(read(*field), std::string(m_names[index]));
    }

private:
    FieldReader(Json const& value, std::span<std::string_view const> names)
        : m_value(&value)
        , m_names(names)
    {
    }
    Json const* m_value;
    std::span<std::string_view const> m_names;
};

// Readers for `FieldReader::get`.
inline Result<std::string> text_of(Json const& value)
{
    if (!value.is_string())
        return invalid_type(value, "a string");
    return value.get<std::string>();
}
inline Result<bool> bool_of(Json const& value)
{
    if (!value.is_boolean())
        return invalid_type(value, "a boolean");
    return value.get<bool>();
}
// A number past the float range (1e39) is refused, never read as infinity.
inline Result<float> f32_of(Json const& value)
{
    return ::palavo::json::f32_of(value);
}
template<typename T>
auto integer(std::string_view field)
{
    return [field](Json const& value) { return integer_of<T>(value, field); };
}
// A JSON array read element by element.
template<typename Read>
auto list_of(Read read)
{
    return [read](Json const& value) -> Result<std::vector<typename decltype(read(value))::value_type>> {
        using T = typename decltype(read(value))::value_type;
        if (!value.is_array())
            return invalid_type(value, "a sequence");
        std::vector<T> out;
        out.reserve(value.size());
        for (auto const& element : value)
            out.push_back(TRY(read(element)));
        return out;
    };
}
template<typename T>
Result<T> value_of(Json const& value)
{
    return from_value<T>(value);
}

} // namespace palavo::ledger::json
