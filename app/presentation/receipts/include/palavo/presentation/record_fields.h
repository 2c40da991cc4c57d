// Reading one record of the bus (a projected receipt, a row) from a JSON object: every key
// looked up once in the record's key table, a repeated key refused, an
// unknown key skipped or (strict records) refused, and the errors every
// reader of these records shares ("missing field `status`"). Heavy: include
// it from source files only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include <palavo/presentation/projected_receipts_json.h>

namespace palavo::presentation::receipt_json {

enum class UnknownKeys : bool { skip, refuse };

template<std::size_t N>
class RecordFields {
public:
    using Keys = std::array<std::string_view, N>;

    static Result<RecordFields> of(Json const& object, Keys const& keys, UnknownKeys unknown)
    {
        RecordFields fields(keys);
        for (auto it = object.begin(); it != object.end(); ++it) {
            std::string_view const name = it.key();
            std::size_t index = 0;
            while (index < N && keys[index] != name)
                ++index;
            if (index == N) {
                if (unknown == UnknownKeys::refuse)
                    return err(ErrorKind::invalid_argument, "unknown field `{}`, expected one of {}", name, expected_list(keys));
                continue;
            }
            if (fields.m_values[index])
                return err(ErrorKind::invalid_argument, "duplicate field `{}`", name);
            fields.m_values[index] = &it.value();
        }
        return fields;
    }

    Json const* find(std::size_t index) const { return m_values[index]; }

    Result<Json const*> required(std::size_t index) const
    {
        if (auto const* value = m_values[index])
            return value;
        return err(ErrorKind::invalid_argument, "missing field `{}`", m_keys[index]);
    }

    Result<std::string> text(std::size_t index) const { return text_of(*TRY(required(index)), index); }
    // Absent (or null) is none.
    Result<std::optional<std::string>> optional_text(std::size_t index) const
    {
        auto const* value = m_values[index];
        if (!value || value->is_null())
            return std::optional<std::string> {};
        return std::optional<std::string>(TRY(text_of(*value, index)));
    }
    // Absent is empty text; null is a wrong type.
    Result<std::string> text_or_empty(std::size_t index) const
    {
        auto const* value = m_values[index];
        return value ? text_of(*value, index) : std::string {};
    }

    template<typename T>
    Result<T> integer(std::size_t index, std::string_view width) const
    {
        return ::palavo::json::integer_of<T>(*TRY(required(index)), m_keys[index], width);
    }
    template<typename T>
    Result<std::optional<T>> optional_integer(std::size_t index, std::string_view width) const
    {
        auto const* value = m_values[index];
        if (!value || value->is_null())
            return std::optional<T> {};
        return std::optional<T>(TRY(::palavo::json::integer_of<T>(*value, m_keys[index], width)));
    }

    Result<bool> boolean_or_false(std::size_t index) const
    {
        auto const* value = m_values[index];
        if (!value)
            return false;
        if (!value->is_boolean())
            return ::palavo::json::invalid_type(*value, fmt::format("a boolean for `{}`", m_keys[index]));
        return value->template get<bool>();
    }

    Result<std::vector<std::string>> texts(std::size_t index) const
    {
        auto const& value = *TRY(required(index));
        if (!value.is_array())
            return ::palavo::json::invalid_type(value, fmt::format("a sequence for `{}`", m_keys[index]));
        std::vector<std::string> out;
        out.reserve(value.size());
        for (auto const& element : value)
            out.push_back(TRY(text_of(element, index)));
        return out;
    }

    template<typename T>
    Result<T> record(std::size_t index) const
    {
        return with_context(from_value<T>(*TRY(required(index))), std::string(m_keys[index]));
    }
    template<typename T>
    Result<std::vector<T>> records(std::size_t index) const
    {
        return list_from_value<T>(*TRY(required(index)), m_keys[index]);
    }

    std::string_view key(std::size_t index) const { return m_keys[index]; }

private:
    explicit RecordFields(Keys const& keys)
        : m_keys(keys)
    {
    }

    Result<std::string> text_of(Json const& value, std::size_t index) const
    {
        if (!value.is_string())
            return ::palavo::json::invalid_type(value, fmt::format("a string for `{}`", m_keys[index]));
        return value.template get<std::string>();
    }

    static std::string expected_list(Keys const& keys)
    {
        std::string list;
        for (auto const& key : keys) {
            if (!list.empty())
                list += ", ";
            fmt::format_to(std::back_inserter(list), "`{}`", key);
        }
        return list;
    }

    Keys const& m_keys;
    std::array<Json const*, N> m_values {};
};

// Reads one record: refuses anything but an object as "struct {record}" and
// puts the record's name before every error of its fields.
template<typename T, std::size_t N, typename Read>
Result<T> read_record(Json const& value, std::string_view record, std::array<std::string_view, N> const& keys,
    UnknownKeys unknown, Read read)
{
    if (!value.is_object())
        return ::palavo::json::invalid_type(value, fmt::format("struct {}", record));
    auto fields = RecordFields<N>::of(value, keys, unknown);
    if (!fields)
        return std::unexpected(std::move(fields).error().context(fmt::format("struct {}", record)));
    return with_context(read(*fields), fmt::format("struct {}", record));
}

} // namespace palavo::presentation::receipt_json
