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

// Typed accessors over the base field reader in its index-once mode; the
// errors name the field in their own text ("a string for `status`").
template<std::size_t N>
class RecordFields {
public:
    using Keys = std::array<std::string_view, N>;

    static Result<RecordFields> of(Json const& object, Keys const& keys, UnknownKeys unknown)
    {
        using Policy = ::palavo::json::FieldPolicy;
        auto fields = TRY(::palavo::json::FieldReader::of(object, {}, keys,
            Policy { .unknown = unknown == UnknownKeys::refuse ? Policy::Unknown::refuse : Policy::Unknown::ignore,
                .array_form = false,
                .index_once = true }));
        return RecordFields(std::move(fields));
    }

    Json const* find(std::size_t index) const { return m_fields.find(index); }

    Result<Json const*> required(std::size_t index) const { return m_fields.required(index); }

    Result<std::string> text(std::size_t index) const { return text_of(*TRY(required(index)), index); }
    // Absent (or null) is none.
    Result<std::optional<std::string>> optional_text(std::size_t index) const
    {
        auto const* value = m_fields.present(index);
        if (!value)
            return std::optional<std::string> {};
        return std::optional<std::string>(TRY(text_of(*value, index)));
    }
    // Absent is empty text; null is a wrong type.
    Result<std::string> text_or_empty(std::size_t index) const
    {
        auto const* value = find(index);
        return value ? text_of(*value, index) : std::string {};
    }

    template<typename T>
    Result<T> integer(std::size_t index, std::string_view width) const
    {
        return ::palavo::json::integer_of<T>(*TRY(required(index)), key(index), width);
    }
    template<typename T>
    Result<std::optional<T>> optional_integer(std::size_t index, std::string_view width) const
    {
        auto const* value = m_fields.present(index);
        if (!value)
            return std::optional<T> {};
        return std::optional<T>(TRY(::palavo::json::integer_of<T>(*value, key(index), width)));
    }

    Result<bool> boolean_or_false(std::size_t index) const
    {
        auto const* value = find(index);
        if (!value)
            return false;
        if (!value->is_boolean())
            return ::palavo::json::invalid_type(*value, fmt::format("a boolean for `{}`", key(index)));
        return value->template get<bool>();
    }

    Result<std::vector<std::string>> texts(std::size_t index) const
    {
        auto const& value = *TRY(required(index));
        if (!value.is_array())
            return ::palavo::json::invalid_type(value, fmt::format("a sequence for `{}`", key(index)));
        std::vector<std::string> out;
        out.reserve(value.size());
        for (auto const& element : value)
            out.push_back(TRY(text_of(element, index)));
        return out;
    }

    template<typename T>
    Result<T> record(std::size_t index) const
    {
        return with_context(from_value<T>(*TRY(required(index))), std::string(key(index)));
    }
    template<typename T>
    Result<std::vector<T>> records(std::size_t index) const
    {
        return list_from_value<T>(*TRY(required(index)), key(index));
    }

    std::string_view key(std::size_t index) const { return m_fields.name(index); }

private:
    explicit RecordFields(::palavo::json::FieldReader fields)
        : m_fields(std::move(fields))
    {
    }

    Result<std::string> text_of(Json const& value, std::size_t index) const
    {
        return ::palavo::json::text_for(value, key(index));
    }

    ::palavo::json::FieldReader m_fields;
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
