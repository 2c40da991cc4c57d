// Reading a record of the bus that is not described once (a history row)
// from a JSON object: every key looked up once in the record's key table, a
// repeated key refused, an unknown key skipped or (strict records) refused,
// and the errors the described rows share ("missing field `status`",
// "invalid type: integer, expected a string for `schema`"). Heavy: include it
// from source files only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

    template<typename T>
    Result<T> integer(std::size_t index, std::string_view width) const
    {
        return ::palavo::json::integer_of<T>(*TRY(required(index)), key(index), width);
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

} // namespace palavo::presentation::receipt_json
