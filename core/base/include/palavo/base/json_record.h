// A record's JSON form described once: each field's key, member, and how it
// is read and written, in the order the format fixes. One writer and one
// reader (the strict `FieldReader`) serve every record so described, so a
// field added to the list is written and read alike. Heavy (nlohmann/json):
// include it from source files only.
//
//   namespace palavo::json {
//   PALAVO_JSON_RECORD(WordPin, {}, word, sample_start, (note, Presence::omit_empty))
//   }
//   json::Json value = json::write_record(pin);
//   WordPin again = TRY(json::read_record<WordPin>(value));
//
// The record's name (in a wrong type's error) is its type's, its field
// policy the second argument, each key its member's name; a member in
// parentheses carries a codec, a presence rule or both after it. A record
// whose keys are not its members' names specialises `Described` itself:
//   template<>
//   struct Described<WordPin> {
//       static constexpr std::string_view name = "WordPin";
//       static constexpr auto fields = [](auto& field, auto& r) { field("word", r.text); };
//   };
//
// A value is read and written by its type (text, boolean, integer with a
// range check, f32, f64, a described record, a list, a map keyed by text, an
// optional, a type given a `Value`, or `FieldValue` for the error styles
// that name a field in its own error); a field may name another codec
// (`named`, `one_of`, `ListOf`). A codec has `read(Json const&,
// std::string_view field) -> Result<T>` and `write(Out&, T const&)`, and may
// say when a value is left out (`omits(T const&)`) and what a missing key
// reads as (`absent()`). Out is a writer: `JsonBuilder` or
// `SortedJsonBuilder` here, or a format's own writer with the same calls
// (begin_object, key, end_object, begin_array, element, end_array, null,
// string, boolean, unsigned_integer, signed_integer, float32, float64; only
// those its records use).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/preprocessor/control/iif.hpp>
#include <boost/preprocessor/punctuation/is_begin_parens.hpp>
#include <boost/preprocessor/seq/for_each.hpp>
#include <boost/preprocessor/variadic/to_seq.hpp>

#include <palavo/base/json.h>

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
    // An optional written always (null when none) whose key must stand: a
    // missing key is refused, null reads as none.
    keyed_null,
};

// Builds a value (for a format nlohmann's dump lays out), its objects' keys
// in the order written (`JsonBuilder`) or sorted (`SortedJsonBuilder`). Out
// of line, so a record's source does not compile nlohmann's constructors
// again.
template<typename J>
class BasicJsonBuilder {
public:
    using value_type = J;

    void begin_object();
    // An object of `members` keys: an ordered object is sized once (growing
    // it copies its keys).
    void begin_object(std::size_t members);
    void begin_array();
    void end_object() { m_open.pop_back(); }
    void end_array() { m_open.pop_back(); }
    void key(std::string_view name) { m_key = name; }
    void element() { }
    void null();
    void string(std::string_view text);
    void boolean(bool value);
    void unsigned_integer(std::uint64_t value);
    void signed_integer(std::int64_t value);
    // A float as its shortest text (0.1f is 0.1), a number not finite as null.
    void float32(float value);
    void float64(double value);
    // A value built elsewhere (a record with a hand-written codec).
    void value(J built);
    J take();

private:
    J& place(J value);

    J m_root;
    // The containers being filled, innermost last (a child is closed before
    // its parent grows, so the pointers stay good).
    std::vector<J*> m_open;
    std::string_view m_key;
};

extern template class BasicJsonBuilder<Json>;
extern template class BasicJsonBuilder<nlohmann::json>;
using JsonBuilder = BasicJsonBuilder<Json>;
using SortedJsonBuilder = BasicJsonBuilder<nlohmann::json>;

template<typename T>
struct Value;

template<typename T>
struct Value<std::optional<T>> : Value<T> { };

template<>
struct Value<std::string> {
    Result<std::string> read(Json const& value, std::string_view) const { return text_of(value); }
    void write(auto& out, std::string const& value) const { out.string(value); }
};

template<>
struct Value<bool> {
    Result<bool> read(Json const& value, std::string_view) const { return bool_of(value); }
    void write(auto& out, bool value) const { out.boolean(value); }
};

template<typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Value<T> {
    Result<T> read(Json const& value, std::string_view field) const { return integer_of<T>(value, field); }
    void write(auto& out, T value) const
    {
        if constexpr (std::is_unsigned_v<T>)
            out.unsigned_integer(value);
        else
            out.signed_integer(value);
    }
};

template<>
struct Value<float> {
    Result<float> read(Json const& value, std::string_view) const { return f32_of(value); }
    void write(auto& out, float value) const { out.float32(value); }
};

template<>
struct Value<double> {
    Result<double> read(Json const& value, std::string_view) const { return f64_of(value); }
    void write(auto& out, double value) const { out.float64(value); }
};

template<typename T>
Result<T> read_record(Json const& value);
template<typename T, typename Out>
void write_record(Out& out, T const& record);

template<described T>
struct Value<T> {
    Result<T> read(Json const& value, std::string_view) const { return read_record<T>(value); }
    void write(auto& out, T const& value) const { write_record(out, value); }
};

// A list whose elements `element` reads and writes: "invalid type: map,
// expected a sequence"; an element's error as it is.
template<typename C>
struct Each {
    using Element = typename decltype(std::declval<C>().read(std::declval<Json const&>(), {}))::value_type;
    C element {};

    Result<std::vector<Element>> read(Json const& value, std::string_view field) const
    {
        return list_of([&](Json const& item) { return element.read(item, field); })(value);
    }
    void write(auto& out, std::vector<Element> const& values) const
    {
        out.begin_array();
        for (auto const& value : values) {
            out.element();
            element.write(out, value);
        }
        out.end_array();
    }
};

template<typename T>
struct Value<std::vector<T>> : Each<Value<T>> { };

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
    void write(auto& out, std::map<std::string, T> const& values) const
    {
        out.begin_object();
        for (auto const& [key, value] : values) {
            out.key(key);
            Value<T> {}.write(out, value);
        }
        out.end_object();
    }
};

// A field-less enumeration as the name of its value, `names` in the order of E.
template<typename E>
struct Named {
    std::span<std::string_view const> names;
    Result<E> read(Json const& value, std::string_view) const { return variant_of<E>(value, names); }
    void write(auto& out, E value) const { out.string(names[std::size_t(value)]); }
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
    void write(auto& out, std::string const& value) const { out.string(value); }
};
constexpr OneOf one_of(std::span<std::string_view const> names) { return { names }; }

// The values of a record whose errors name the field in their own text
// (`FieldPolicy::Errors::in_text`): "invalid type: integer, expected a
// string for `status`", "expected u64 for `start`", "expected f32 for
// `peak`". A codec whose error names its field says so (`names_field`); the
// reader puts the key before the errors of the rest.
template<typename T>
struct FieldValue;

template<typename T>
struct FieldValue<std::optional<T>> : FieldValue<T> { };

template<>
struct FieldValue<std::string> : Value<std::string> {
    static constexpr bool names_field = true;
    Result<std::string> read(Json const& value, std::string_view field) const { return text_for(value, field); }
};

template<>
struct FieldValue<bool> : Value<bool> {
    static constexpr bool names_field = true;
    Result<bool> read(Json const& value, std::string_view field) const { return bool_for(value, field); }
};

template<typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct FieldValue<T> : Value<T> {
    static constexpr bool names_field = true;
    Result<T> read(Json const& value, std::string_view field) const { return integer_of<T>(value, field, integer_word<T>()); }
};

template<>
struct FieldValue<float> : Value<float> {
    static constexpr bool names_field = true;
    Result<float> read(Json const& value, std::string_view field) const { return f32_of(value, field); }
};

template<>
struct FieldValue<double> : Value<double> {
    static constexpr bool names_field = true;
    Result<double> read(Json const& value, std::string_view field) const { return f64_of(value, field); }
};

template<described T>
struct FieldValue<T> : Value<T> { };

// A list whose elements `element` reads and writes: "invalid type: map,
// expected a sequence for `{field}`"; an element's error names its place
// ("{field}[2]: ...") unless it names the field itself.
template<typename C>
struct ListOf : Each<C> {
    using Element = typename Each<C>::Element;
    static constexpr bool names_field = true;

    Result<std::vector<Element>> read(Json const& value, std::string_view field) const
    {
        if (!value.is_array())
            return invalid_type(value, fmt::format("a sequence for `{}`", field));
        std::vector<Element> out;
        out.reserve(value.size());
        for (std::size_t i = 0; i < value.size(); ++i) {
            auto read = this->element.read(value[i], field);
            if (!read) {
                if constexpr (!requires { C::names_field; })
                    return std::unexpected(std::move(read).error().context(fmt::format("{}[{}]", field, i)));
                return std::unexpected(std::move(read).error());
            }
            out.push_back(std::move(*read));
        }
        return out;
    }
};

template<typename T>
struct FieldValue<std::vector<T>> : ListOf<FieldValue<T>> { };

namespace record_detail {

template<typename T>
inline constexpr bool is_optional = false;
template<typename T>
inline constexpr bool is_optional<std::optional<T>> = true;

// Keys in the order of the description, collected once; a repeated key ends
// the process the first time the record is used (a test meets it).
struct KeyList {
    std::vector<std::string_view> keys;
    template<typename M, typename... Rest>
    void operator()(std::string_view key, M const&, Rest const&...)
    {
        add(key);
    }
    void add(std::string_view key);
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
    auto const* value = fields.find(index);
    if constexpr (is_optional<M>) {
        if (!value && presence == Presence::keyed_null)
            return std::unexpected(fields.required(index).error());
        // Absent or null is none.
        if (!value || value->is_null()) {
            member.reset();
            return {};
        }
    } else if (!value) {
        if constexpr (requires { codec.absent(); }) {
            member = codec.absent();
            return {};
        }
        if (presence == Presence::always)
            return std::unexpected(fields.required(index).error());
        return {};
    }
    auto read = codec.read(*value, key);
    if (!read) {
        // A codec whose error names the field needs no key before it.
        if constexpr (requires { C::names_field; })
            return std::unexpected(std::move(read).error());
        return std::unexpected(std::move(read).error().context(std::string(key)));
    }
    member = std::move(*read);
    return {};
}

template<typename Out, typename M, typename C>
[[gnu::noinline]] void write_value(Out& out, std::string_view key, C const& codec, Presence presence, M const& member)
{
    if constexpr (requires(M const& m) { m.empty(); } || is_optional<M>) {
        if (presence == Presence::omit_empty && holds_nothing(member))
            return;
    }
    if constexpr (requires { codec.omits(member); }) {
        if (codec.omits(member))
            return;
    }
    out.key(key);
    if constexpr (is_optional<M>) {
        if (member)
            codec.write(out, *member);
        else
            out.null();
    } else {
        codec.write(out, member);
    }
}

template<typename T>
inline constexpr bool is_integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;
template<typename T>
inline constexpr bool is_integer<std::optional<T>> = is_integer<T>;

// The codec a member's type reads and writes with, in a record's error style.
template<FieldPolicy::Errors errors, typename M>
using ValueOf = std::conditional_t<errors == FieldPolicy::Errors::in_text
        || (errors == FieldPolicy::Errors::integers_in_text && is_integer<M>),
    FieldValue<M>, Value<M>>;

template<FieldPolicy::Errors errors>
struct FieldsIn {
    FieldReader const& fields;
    std::size_t index { 0 };
    Result<void> status {};

    template<typename M>
    void operator()(std::string_view key, M& member, Presence presence = Presence::always)
    {
        (*this)(key, member, ValueOf<errors, M> {}, presence);
    }
    template<typename M, typename C>
    void operator()(std::string_view key, M& member, C const& codec, Presence presence = Presence::always)
    {
        if (status)
            status = read_value(fields, index, key, codec, presence, member);
        ++index;
    }
};

template<FieldPolicy::Errors errors, typename Out>
struct FieldsOut {
    Out& out;

    template<typename M>
    void operator()(std::string_view key, M const& member, Presence presence = Presence::always)
    {
        write_value(out, key, ValueOf<errors, M> {}, presence, member);
    }
    template<typename M, typename C>
    void operator()(std::string_view key, M const& member, C const& codec, Presence presence = Presence::always)
    {
        write_value(out, key, codec, presence, member);
    }
};

template<typename T>
constexpr FieldPolicy::Errors errors_of()
{
    return policy_of<T>().errors;
}

} // namespace record_detail

// Reads a described record with the strict field reader: "invalid type:
// {type}, expected struct {name}", "missing field `{key}`", and each field's
// own error with its key before it, unless the error names the field itself
// (the record's `FieldPolicy::Errors`); with `Errors::in_text`, "struct
// {name}" before every error of its fields.
template<typename T>
Result<T> read_record(Json const& value)
{
    constexpr auto errors = record_detail::errors_of<T>();
    constexpr bool in_text = errors == FieldPolicy::Errors::in_text;
    auto in_record = [&](Error&& error) {
        if (in_text && value.is_object())
            error.context(fmt::format("struct {}", Described<T>::name));
        // A format may note where a refusal happened (the record's own value).
        if constexpr (requires { Described<T>::refused(value); })
            Described<T>::refused(value);
        return std::unexpected(std::move(error));
    };
    auto fields = FieldReader::of(value, Described<T>::name, record_detail::keys_of<T>(), record_detail::policy_of<T>());
    if (!fields)
        return in_record(std::move(fields).error());
    T out {};
    record_detail::FieldsIn<errors> in { *fields };
    Described<T>::fields(in, out);
    if (!in.status)
        return in_record(std::move(in.status).error());
    return out;
}

// Writes a described record as an object, its keys in the order of its fields.
template<typename T, typename Out>
void write_record(Out& out, T const& record)
{
    record_detail::FieldsOut<record_detail::errors_of<T>(), Out> visit { out };
    if constexpr (requires { out.begin_object(std::size_t {}); })
        out.begin_object(record_detail::keys_of<T>().size());
    else
        out.begin_object();
    Described<T>::fields(visit, record);
    out.end_object();
}

// A described record's keys, in the order of its fields.
template<typename T>
std::span<std::string_view const> record_keys()
{
    return record_detail::keys_of<T>();
}

// A described record's fields inside an object that holds keys of its own
// around them: read from the reader's fields from `first` on (its names
// holding the record's keys there), written into the object `out` has open.
template<typename T>
Result<void> read_fields(FieldReader const& fields, std::size_t first, T& record)
{
    record_detail::FieldsIn<record_detail::errors_of<T>()> in { fields, first };
    Described<T>::fields(in, record);
    return std::move(in.status);
}
template<typename T, typename Out>
void write_fields(Out& out, T const& record)
{
    record_detail::FieldsOut<record_detail::errors_of<T>(), Out> visit { out };
    Described<T>::fields(visit, record);
}

template<typename T>
Json write_record(T const& record)
{
    JsonBuilder out;
    write_record(out, record);
    return out.take();
}

// The same value with its objects' keys sorted.
template<typename T>
nlohmann::json write_sorted_record(T const& record)
{
    SortedJsonBuilder out;
    write_record(out, record);
    return out.take();
}

} // namespace palavo::json

// The whole description of a record named by its type (an unqualified name in
// namespace palavo::json), keys its members' names:
//   PALAVO_JSON_RECORD(WordPin, {}, word, sample_start)
#define PALAVO_JSON_RECORD(T, record_policy, ...)                                                                                  \
    template<>                                                                                                                     \
    struct Described<T> {                                                                                                          \
        static constexpr std::string_view name = #T;                                                                               \
        static constexpr FieldPolicy policy = record_policy;                                                                       \
        PALAVO_JSON_FIELDS(__VA_ARGS__)                                                                                            \
    };

// `fields` of a described record from its members' names: `label` is the
// key "label" of member `label`; `(label, codec)`, `(label, presence)` or
// `(label, codec, presence)` add what the field reads and writes with.
#define PALAVO_JSON_FIELDS(...)                                                                                                    \
    static constexpr auto fields = [](auto& field, auto& record) { PALAVO_JSON_MEMBERS(__VA_ARGS__) };

// The same fields as statements, for a `fields` written by hand (its
// parameters named `field` and `record`) that adds fields of its own.
#define PALAVO_JSON_MEMBERS(...) BOOST_PP_SEQ_FOR_EACH(PALAVO_JSON_FIELD_, _, BOOST_PP_VARIADIC_TO_SEQ(__VA_ARGS__))
#define PALAVO_JSON_FIELD_(r, data, entry)                                                                                         \
    BOOST_PP_IIF(BOOST_PP_IS_BEGIN_PARENS(entry), PALAVO_JSON_FIELD_WITH_, PALAVO_JSON_FIELD_PLAIN_)(entry)
#define PALAVO_JSON_FIELD_PLAIN_(member) field(#member, record.member);
#define PALAVO_JSON_FIELD_WITH_(entry) PALAVO_JSON_FIELD_WITH_ARGS_ entry
#define PALAVO_JSON_FIELD_WITH_ARGS_(member, ...) field(#member, record.member, __VA_ARGS__);
