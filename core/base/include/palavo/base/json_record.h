// A record's JSON form described once: each field's key, member, and how it
// is read and written, in the order the format fixes. One writer and one
// reader (the strict `FieldReader`) serve every record so described, so a
// field added to the list is written and read alike. Heavy (nlohmann/json):
// include it from source files only.
//
//   template<>
//   struct json::Described<WordPin> {
//       static constexpr std::string_view name = "WordPin";
//       static constexpr auto fields = [](auto& field, auto& pin) {
//           field("word", pin.word);
//           field("sample_start", pin.sample_start);
//       };
//   };
//   json::Json value = json::write_record(pin);
//   WordPin again = TRY(json::read_record<WordPin>(value));
//
// A value is read and written by its type (text, boolean, integer with a
// range check, f32, f64, a described record, a list, a map keyed by text, an
// optional); a field may name another codec (`named`, `one_of`) and a
// presence rule after it: `field("notes", r.notes, json::Presence::omit_empty)`.
// A codec is
// any object with `read(Json const&, std::string_view field) -> Result<T>`
// and `write(T const&) -> Json`.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <palavo/base/json.h>
#include <palavo/base/panic.h>

namespace palavo::json {

// Specialised for each described record: `name` (the record's name in a wrong
// type's error), `fields` (a function that hands each key and member, in the
// format's order, to the visitor it is given) and, where the default does not
// hold, `policy`. The visitors are instantiated per member type, not per
// field: a description costs little to compile.
template<typename T>
struct Described;

template<typename T>
concept described = requires {
    Described<T>::name;
    Described<T>::fields;
};

// What a field holding nothing looks like. An optional member is always
// written (null when none) and read as none when absent or null.
enum class Presence : unsigned char {
    // Written always; a missing key is refused.
    always,
    // Left out when empty (text, list, optional); a missing key reads as empty.
    omit_empty,
    // Written always; a missing key reads as the member's default.
    defaulted,
};

template<typename T>
struct Value;

template<typename T>
struct Value<std::optional<T>> : Value<T> { };

template<>
struct Value<std::string> {
    Result<std::string> read(Json const& value, std::string_view) const { return text_of(value); }
    Json write(std::string const& value) const { return value; }
};

template<>
struct Value<bool> {
    Result<bool> read(Json const& value, std::string_view) const { return bool_of(value); }
    Json write(bool value) const { return value; }
};

template<typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Value<T> {
    Result<T> read(Json const& value, std::string_view field) const { return integer_of<T>(value, field); }
    Json write(T value) const { return value; }
};

template<>
struct Value<float> {
    Result<float> read(Json const& value, std::string_view) const { return f32_of(value); }
    Json write(float value) const { return value; }
};

template<>
struct Value<double> {
    Result<double> read(Json const& value, std::string_view) const { return f64_of(value); }
    Json write(double value) const { return value; }
};

template<typename T>
Result<T> read_record(Json const& value);
template<typename T>
Json write_record(T const& record);

template<described T>
struct Value<T> {
    Result<T> read(Json const& value, std::string_view) const { return read_record<T>(value); }
    Json write(T const& value) const { return write_record(value); }
};

template<typename T>
struct Value<std::vector<T>> {
    Result<std::vector<T>> read(Json const& value, std::string_view field) const
    {
        return list_of([field](Json const& element) { return Value<T> {}.read(element, field); })(value);
    }
    Json write(std::vector<T> const& values) const
    {
        Json out = Json::array();
        for (auto const& value : values)
            out.push_back(Value<T> {}.write(value));
        return out;
    }
};

// An object whose keys are the map's, in its order; each entry's errors name its key.
template<typename T>
struct Value<std::map<std::string, T>> {
    Result<std::map<std::string, T>> read(Json const& value, std::string_view) const
    {
        if (!value.is_object())
            return invalid_type(value, "a map");
        std::map<std::string, T> out;
        for (auto const& [key, entry] : value.items())
            out[key] = TRY(with_context(Value<T> {}.read(entry, key), key));
        return out;
    }
    Json write(std::map<std::string, T> const& values) const
    {
        Json out = Json::object();
        for (auto const& [key, value] : values)
            out[key] = Value<T> {}.write(value);
        return out;
    }
};

// A field-less enumeration as the name of its value, `names` in the order of E.
template<typename E>
struct Named {
    std::span<std::string_view const> names;
    Result<E> read(Json const& value, std::string_view) const { return variant_of<E>(value, names); }
    Json write(E value) const { return std::string(names[std::size_t(value)]); }
};
template<typename E>
constexpr Named<E> named(std::span<std::string_view const> names)
{
    return { names };
}

// A text that must be one of `names`.
struct OneOf {
    std::span<std::string_view const> names;
    Result<std::string> read(Json const& value, std::string_view) const
    {
        return std::string(names[TRY(variant_index(value, names))]);
    }
    Json write(std::string const& value) const { return value; }
};
constexpr OneOf one_of(std::span<std::string_view const> names) { return { names }; }

namespace record_detail {

template<typename T>
inline constexpr bool is_optional = false;
template<typename T>
inline constexpr bool is_optional<std::optional<T>> = true;

// Keys in the order of the description, collected once.
struct KeyList {
    std::vector<std::string_view> keys;
    template<typename M, typename... Rest>
    void operator()(std::string_view key, M const&, Rest const&...)
    {
        for (auto known : keys)
            if (known == key)
                panic("a described record repeats a key");
        keys.push_back(key);
    }
};

template<typename T>
std::span<std::string_view const> keys_of()
{
    static KeyList const list = [] {
        KeyList out;
        T const record {};
        Described<T>::fields(out, record);
        return out;
    }();
    return list.keys;
}

template<typename T>
constexpr FieldPolicy policy_of()
{
    if constexpr (requires { Described<T>::policy; })
        return Described<T>::policy;
    else
        return {};
}

template<typename M>
bool holds_nothing(M const& value)
{
    if constexpr (is_optional<M>)
        return !value;
    else
        return value.empty();
}

// Instantiated once per member type and codec, not per field: records share
// them, and they stay out of line so a record of many fields is not one long
// function for the optimiser.
template<typename M, typename C>
[[gnu::noinline]] Result<void> read_value(
    FieldReader const& fields, std::size_t index, std::string_view key, C const& codec, Presence presence, M& member)
{
    auto read = [&](Json const& value) { return codec.read(value, key); };
    if constexpr (is_optional<M>) {
        member = TRY(fields.optional(index, read));
    } else if (presence == Presence::always) {
        member = TRY(fields.get(index, read));
    } else if (auto const* value = fields.find(index)) {
        member = TRY(with_context(read(*value), std::string(key)));
    }
    return {};
}

template<typename M, typename C>
[[gnu::noinline]] void write_value(Json::object_t& out, std::string_view key, C const& codec, Presence presence, M const& member)
{
    if constexpr (requires(M const& m) { m.empty(); } || is_optional<M>) {
        if (presence == Presence::omit_empty && holds_nothing(member))
            return;
    }
    // Keys are unique (checked when they are first listed), so each is appended without a search.
    if constexpr (is_optional<M>)
        out.emplace_back(std::string(key), member ? codec.write(*member) : Json(nullptr));
    else
        out.emplace_back(std::string(key), codec.write(member));
}

struct FieldsIn {
    FieldReader const& fields;
    std::size_t index { 0 };
    Result<void> status {};

    template<typename M>
    void operator()(std::string_view key, M& member, Presence presence = Presence::always)
    {
        (*this)(key, member, Value<M> {}, presence);
    }
    template<typename M, typename C>
    void operator()(std::string_view key, M& member, C const& codec, Presence presence = Presence::always)
    {
        if (status)
            status = read_value(fields, index, key, codec, presence, member);
        ++index;
    }
};

struct FieldsOut {
    Json::object_t& out;

    template<typename M>
    void operator()(std::string_view key, M const& member, Presence presence = Presence::always)
    {
        write_value(out, key, Value<M> {}, presence, member);
    }
    template<typename M, typename C>
    void operator()(std::string_view key, M const& member, C const& codec, Presence presence = Presence::always)
    {
        write_value(out, key, codec, presence, member);
    }
};

} // namespace record_detail

// Reads a described record with the strict field reader: "invalid type:
// {type}, expected struct {name}", "missing field `{key}`", and each field's
// own error with its key before it.
template<typename T>
Result<T> read_record(Json const& value)
{
    auto fields = TRY(FieldReader::of(value, Described<T>::name, record_detail::keys_of<T>(), record_detail::policy_of<T>()));
    T out {};
    record_detail::FieldsIn in { fields };
    Described<T>::fields(in, out);
    if (!in.status)
        return std::unexpected(std::move(in.status).error());
    return out;
}

// Writes a described record as an object, its keys in the order of its fields.
template<typename T>
Json write_record(T const& record)
{
    Json out = Json::object();
    auto& object = out.get_ref<Json::object_t&>();
    object.reserve(record_detail::keys_of<T>().size());
    record_detail::FieldsOut visit { object };
    Described<T>::fields(visit, record);
    return out;
}

} // namespace palavo::json
