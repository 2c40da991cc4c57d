// How the presentation records' fields are read: each error names its field
// in its own text and nothing stands before it ("missing field `kind`",
// "invalid type: integer, expected a string for `text`"), the array form is
// not a record, and unknown keys are passed over. A record is described in
// namespace palavo::json by its unqualified type name, its fields as
// PALAVO_JSON_MEMBERS takes them:
//
//   PALAVO_PRESENTATION_RECORD(Status, code, (kind, object_fields::NamedField<Kind> { kind_names }))
//
// Heavy (json_record.h): include it from source files only.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include <palavo/base/json_record.h>

namespace palavo::presentation::object_fields {

inline constexpr json::FieldPolicy policy { .array_form = false };

// A field-less enumeration by its name: a string for the field, then one of `names` (in the order of E).
template<typename E>
struct NamedField {
    static constexpr bool names_field = true;
    std::span<std::string_view const> names;

    Result<E> read(json::Json const& value, std::string_view field) const
    {
        auto text = TRY(json::text_for(value, field));
        return E(TRY(json::name_index(text, names)));
    }
    void write(auto& out, E value) const { out.string(names[std::size_t(value)]); }
};

// An optional text whose error says null would do: "expected a string or null for `{field}`".
struct TextOrNull {
    static constexpr bool names_field = true;

    Result<std::string> read(json::Json const& value, std::string_view field) const
    {
        if (!value.is_string())
            return json::invalid_type(value, fmt::format("a string or null for `{}`", field));
        return value.get<std::string>();
    }
    void write(auto& out, std::string const& value) const { out.string(value); }
};

// A nested record whose errors stand as its reader gives them, without the
// field or list place before them.
template<typename T>
struct Whole : json::Value<T> {
    static constexpr bool names_field = true;
};

// The description's visitor with each field's codec the one whose error
// names the field, where the field gives none of its own.
template<typename Visit>
struct InOwnText {
    Visit& visit;

    template<typename M>
    void operator()(std::string_view key, M& member)
    {
        visit(key, member, json::FieldValue<std::remove_const_t<M>> {});
    }
    template<typename M>
    void operator()(std::string_view key, M& member, json::Presence presence)
    {
        visit(key, member, json::FieldValue<std::remove_const_t<M>> {}, presence);
    }
    template<typename M, typename C>
    void operator()(std::string_view key, M& member, C const& codec)
    {
        visit(key, member, codec);
    }
    template<typename M, typename C>
    void operator()(std::string_view key, M& member, C const& codec, json::Presence presence)
    {
        visit(key, member, codec, presence);
    }
};

} // namespace palavo::presentation::object_fields

#define PALAVO_PRESENTATION_RECORD(T, ...)                                                                                         \
    template<>                                                                                                                     \
    struct Described<T> {                                                                                                          \
        static constexpr std::string_view name = #T;                                                                               \
        static constexpr FieldPolicy policy = ::palavo::presentation::object_fields::policy;                                       \
        static constexpr auto fields = [](auto& visit, auto& record) {                                                             \
            ::palavo::presentation::object_fields::InOwnText field { visit };                                                      \
            PALAVO_JSON_MEMBERS(__VA_ARGS__)                                                                                       \
        };                                                                                                                         \
    };
